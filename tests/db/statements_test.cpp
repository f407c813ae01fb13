// Statements a connection keeps for reuse: what a statement held in its last use is gone in the next.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/db.h"
#include "support/temp_dir.h"

namespace {

db::Connection open(const std::filesystem::path& path) {
  auto conn = db::Connection::open(path);
  EXPECT_TRUE(conn.has_value()) << conn.error();
  return std::move(*conn);
}

void run(db::Connection& conn, const std::string& sql) {
  auto done = conn.exec(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
}

std::string row_count(db::Connection& conn) {
  auto count = conn.query_text("SELECT count(*) FROM t");
  EXPECT_TRUE(count.has_value()) << count.error();
  return count ? count->value_or("") : "";
}

// A statement used again answers for its new binding only: a text bound in place in its last use (now freed)
// is not read, and a parameter left unbound reads as NULL.
TEST(KeptStatements, ABindingDoesNotOutliveItsUse) {
  testkit::TempDir dir;
  auto conn = open(dir / "a.db");
  const char* sql = "SELECT ?1, ?2";
  {
    std::string held(64, 'x');
    auto stmt = conn.query(sql, "first");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_in_place(2, held));
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->text(1), held);
  }
  auto again = conn.query(sql, "second");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(again->text(0), "second");
  EXPECT_TRUE(again->is_null(1));
}

// A statement that ends halfway through its rows ends its read: another connection can then fold the whole log
// into the file, which a reader still holding its snapshot would prevent.
TEST(KeptStatements, AStatementEndedMidwayReleasesItsRead) {
  testkit::TempDir dir;
  auto reader = open(dir / "a.db");
  run(reader, "PRAGMA journal_mode = WAL; CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3)");
  {
    auto stmt = reader.query("SELECT v FROM t");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(*stmt->step());
  }
  auto writer = open(dir / "a.db");
  run(writer, "INSERT INTO t VALUES (4)");
  auto checkpoint = writer.query("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.has_value());
  ASSERT_TRUE(*checkpoint->step());
  EXPECT_EQ(checkpoint->int64(0), 0) << "the checkpoint was blocked by a reader";
  // And the kept statement reads the table as it is now.
  EXPECT_EQ(row_count(reader), "4");
}

// A kept statement follows the schema (a column added, a table dropped and made again), and one that outlives
// its connection ends with it without harm.
TEST(KeptStatements, FollowTheSchemaAndOutliveTheirConnection) {
  testkit::TempDir dir;
  std::optional<db::Statement> outliving;
  {
    auto conn = open(dir / "a.db");
    run(conn, "CREATE TABLE t (a); INSERT INTO t VALUES (1)");
    const char* sql = "SELECT * FROM t";
    auto column = [&](int index) {
      auto stmt = conn.query(sql);
      EXPECT_TRUE(stmt.has_value() && *stmt->step());
      return stmt->text(index);
    };
    EXPECT_EQ(column(0), "1");
    run(conn, "ALTER TABLE t ADD COLUMN b DEFAULT 'two'");
    EXPECT_EQ(column(1), "two");
    run(conn, "DROP TABLE t; CREATE TABLE t (a); INSERT INTO t VALUES ('again')");
    EXPECT_EQ(column(0), "again");
    outliving = conn.query(sql).value();
  }
  outliving.reset();
}

// A batch of statements runs whole, each in turn, and an error in it is the library's text.
TEST(KeptStatements, ABatchRunsEveryStatement) {
  testkit::TempDir dir;
  auto conn = open(dir / "a.db");
  run(conn, "CREATE TABLE t (v); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  EXPECT_EQ(row_count(conn), "2");
  auto failed = conn.exec("INSERT INTO t VALUES (3); INSERT INTO missing VALUES (4)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no such table: missing");
}

}  // namespace
