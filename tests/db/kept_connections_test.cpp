#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "db/kept_connections.h"
#include "db/schema.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The users row's id through a kept connection; empty when there is none.
std::string user_id(const fs::path& path) {
  auto conn = db::kept_connections::lease(path);
  EXPECT_TRUE(conn.has_value()) << conn.error();
  auto id = (*conn)->query_text("SELECT user_id FROM users");
  EXPECT_TRUE(id.has_value()) << id.error();
  return id->value_or("");
}

// The same through a connection of its own, as every other command reads.
std::string user_id_own_connection(const fs::path& path) {
  auto conn = db::schema::open_initialized(path);
  EXPECT_TRUE(conn.has_value()) << conn.error();
  auto id = conn->query_text("SELECT user_id FROM users");
  EXPECT_TRUE(id.has_value()) << id.error();
  return id->value_or("");
}

void set_user(const fs::path& path, const std::string& id) {
  auto conn = db::kept_connections::lease(path);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_TRUE((*conn)->execute("DELETE FROM users").has_value());
  ASSERT_TRUE((*conn)->execute("INSERT INTO users (user_id) VALUES (?1)", id).has_value());
}

fs::path with_suffix(fs::path path, const char* suffix) { return path += suffix; }

// After the file at the path changes under an idle kept connection, the next reader sees the file now there,
// whether it reads through a lease or a connection of its own; the kept connection's writes stay in the old file.
TEST(KeptConnections, TheFileNowAtThePathIsReadAsItIs) {
  struct Case {
    const char* name;
    // Changes the file at `path`, whose kept connection wrote "first"; answers what `path` should now read.
    std::function<std::string(const fs::path& dir, const fs::path& path)> change;
  };
  const Case cases[] = {
      {"removed", [](const fs::path&, const fs::path& path) {
         fs::remove(path);
         return std::string();
       }},
      {"replaced by another database moved over it", [](const fs::path& dir, const fs::path& path) {
         const fs::path other = dir / "other.db";
         {
           auto conn = db::schema::open_initialized(other);
           EXPECT_TRUE(conn && conn->execute("INSERT INTO users (user_id) VALUES ('other')"));
         }  // the last connection closes: its log is folded into it, as a restored backup's is
         fs::rename(other, path);
         return std::string("other");
       }},
      {"moved aside without its log", [](const fs::path& dir, const fs::path& path) {
         fs::rename(path, dir / "aside.db");
         return std::string();
       }},
      {"moved aside with its log (as a damaged file is)", [](const fs::path& dir, const fs::path& path) {
         fs::rename(path, dir / "aside.db");
         fs::rename(with_suffix(path, "-wal"), dir / "aside.db-wal");
         fs::remove(with_suffix(path, "-shm"));
         return std::string();
       }},
  };
  for (const auto& [name, change] : cases) {
    for (const bool through_lease : {true, false}) {
      testkit::TempDir dir;
      const fs::path path = dir.path() / "korvanth.db";
      set_user(path, "first");
      ASSERT_TRUE(fs::exists(with_suffix(path, "-wal"))) << name << ": the kept connection keeps its log";
      const std::string expected = change(dir.path(), path);
      EXPECT_EQ(through_lease ? user_id(path) : user_id_own_connection(path), expected) << name;
      set_user(path, "second");
      EXPECT_EQ(user_id_own_connection(path), "second") << name;
      if (fs::exists(dir.path() / "aside.db")) EXPECT_EQ(user_id_own_connection(dir.path() / "aside.db"), "first");
      db::kept_connections::close_all();
    }
  }
}

TEST(KeptConnections, AnOpenTransactionIsRolledBackBeforeTheConnectionIsKept) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "korvanth.db";
  set_user(path, "kept");
  {
    auto conn = db::kept_connections::lease(path);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->exec("BEGIN IMMEDIATE; DELETE FROM users;").has_value());
  }  // a failed write leaves its transaction open
  EXPECT_EQ(user_id(path), "kept");
  set_user(path, "next");  // the connection takes writes again
  EXPECT_EQ(user_id(path), "next");
  db::kept_connections::close_all();
}

}  // namespace
