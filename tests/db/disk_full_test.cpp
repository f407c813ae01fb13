// A full disk: the database and the JSON stores say so in one clear text, never "disk I/O error", and work again
// once there is room. The disk is a small tmpfs mounted for the test (root only; skipped where mounting is not
// allowed).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>

#include "core/disk_full.h"
#include "core/storage.h"
#include "db/db.h"
#include "db/schema.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace {

namespace fs = std::filesystem;

class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=512k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Fills the disk with a file of its own, which freeing removes.
void fill(const fs::path& filler) {
  const std::string block(4096, 'f');
  std::FILE* file = std::fopen(filler.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
  }
  std::fclose(file);
}

TEST(DiskFull, EveryStoreSaysTheDiskIsFullAndWorksOnceThereIsRoom) {
  testkit::TempDir dir;
  SmallDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const fs::path db_path = dir / "disk/korvanth.db", settings = dir / "disk/settings.json";
  ASSERT_TRUE(db::schema::init_file(db_path));
  ASSERT_TRUE(storage::write_settings(settings, {}));
  fill(dir / "disk/filler");

  // Rows large enough that the log must grow.
  const std::string big(64 * 1024, 'r');
  auto written = [&]() -> Result<void> {
    auto conn = db::schema::open_initialized(db_path);
    if (!conn) return fail(conn.error());
    for (int i = 0; i < 20; ++i) {
      if (auto added = conn->execute("INSERT INTO users (user_id) VALUES (?1)", big + std::to_string(i)); !added) {
        return added;
      }
    }
    return {};
  }();
  ASSERT_FALSE(written) << "the rows fit on a full disk";
  EXPECT_NE(written.error().find(disk_full::kText), std::string::npos) << written.error();
  EXPECT_EQ(written.error().find("disk I/O error"), std::string::npos) << written.error();

  types::AppSettings changed;
  changed.theme = "dark";
  auto stored = storage::write_settings(settings, changed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), disk_full::kText);

  // Once there is room again, both work.
  fs::remove(dir / "disk/filler");
  auto conn = db::schema::open_initialized(db_path);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_TRUE(conn->execute("INSERT INTO users (user_id) VALUES ('after')"));
  EXPECT_TRUE(storage::write_settings(settings, changed));
  EXPECT_EQ(storage::read_settings(settings)->theme, "dark");
}

}  // namespace
