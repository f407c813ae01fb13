#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/kept_connections.h"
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

void set_user(const fs::path& path, const std::string& id) {
  auto conn = db::kept_connections::lease(path);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_TRUE((*conn)->execute("DELETE FROM users").has_value());
  ASSERT_TRUE((*conn)->execute("INSERT INTO users (user_id) VALUES (?1)", id).has_value());
}

TEST(KeptConnections, AFileReplacedOrRemovedIsNeverWrittenThroughTheOldConnection) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "korvanth.db";
  set_user(path, "first");
  EXPECT_EQ(user_id(path), "first");

  // Moved aside with its log (as a damaged file is) and a fresh one made: the kept connection would still write
  // the old one.
  fs::rename(path, dir.path() / "aside.db");
  fs::rename(dir.path() / "korvanth.db-wal", dir.path() / "aside.db-wal");
  fs::remove(dir.path() / "korvanth.db-shm");
  EXPECT_EQ(user_id(path), "");
  set_user(path, "second");
  EXPECT_EQ(user_id(path), "second");
  EXPECT_EQ(user_id(dir.path() / "aside.db"), "first");

  fs::remove(path);
  EXPECT_EQ(user_id(path), "");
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
}

}  // namespace
