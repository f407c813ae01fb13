/*
 * Runs the database layer against real SQLite files in temporary folders, from building and
 * checking the schema to setting damaged files aside, choosing the file's path, and the
 * connection, transaction and statement wrappers. The schema tests share a pattern: bring a file
 * into a known state, close the connection that did it, call the check, then reopen the file and
 * look at rows, version and neighbouring files. Log text is captured around the call under test
 * and often compared whole, so wording and order of log lines are part of what is fixed here.
 * Small helpers turn failed results into exceptions or test failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "db/db.h"
#include "db/schema.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Throws instead of asserting, because the fatal ASSERT macros only compile in functions that
// return void. It asks for no schema set-up, so tests can also use it to look at a backup without
// triggering an upgrade or rebuild.
db::Connection open_db(const fs::path& path) {
  auto conn = db::Connection::open(path);
  if (!conn) throw std::runtime_error(conn.error());
  return std::move(*conn);
}

// A failed ASSERT returns from this helper only; the calling test records the failure and carries
// on. Callers may pass several statements separated by semicolons.
void exec(db::Connection& conn, std::string_view sql) {
  auto done = conn.exec(sql);
  ASSERT_TRUE(done) << done.error();
}

std::int64_t count(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.query(sql);
  if (!stmt) throw std::runtime_error(stmt.error());
  auto row = stmt->step();
  if (!row || !*row) throw std::runtime_error("no row: " + sql);
  return stmt->int64(0);
}

// In LIKE the underscore matches any one character, so the pattern drops names made of "sqlite"
// plus at least one more character. That removes SQLite's internal objects, such as the automatic
// indexes behind primary keys, and leaves the names the schema chose.
std::set<std::string> schema_names(db::Connection& conn, std::string_view type) {
  auto stmt = conn.query("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'", type);
  std::set<std::string> names;
  while (*stmt->step()) names.insert(stmt->text(0));
  return names;
}

// Asks the sqlite3 command-line shell, an independent reader of the file.
std::string sqlite3_cli(const fs::path& path, const std::string& sql) {
  // The output comes back untrimmed, which is why callers compare with a trailing newline, as in
  // "6\n".
  auto out = process::run({.program = "sqlite3", .args = {path.string(), sql}});
  if (!out || !out->success()) throw std::runtime_error("sqlite3 failed");
  return out->out;
}

// Ends in a newline because tests compare it with the complete captured log, alone or as the last
// line after the backup messages.
const std::string kFreshLine = "[db] fresh schema v6 created\n";

TEST(SchemaInit, FreshFolderGetsTheWholeSchemaAndOneLine) {
  testkit::TempDir dir;
  // Neither "nested" nor "data" exists yet, so init_file has to create the parent folders itself.
  const fs::path path = dir / "nested/data/korvanth.db";
  CaptureStderr();
  auto ready = db::schema::init_file(path);
  const std::string log = GetCapturedStderr();
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(log, kFreshLine);

  EXPECT_EQ(sqlite3_cli(path, "pragma user_version"), "6\n");
  // WAL mode is stored in the database file, so a separate process sees it too.
  EXPECT_EQ(sqlite3_cli(path, "pragma journal_mode"), "wal\n");
  db::Connection conn = open_db(path);
  // The sets are compared for equality: an extra table or index fails just like a missing one, so
  // a schema change has to be repeated here.
  EXPECT_EQ(schema_names(conn, "table"),
            (std::set<std::string>{"repos", "branches", "tasks", "task_repos", "sessions", "session_messages",
                                   "branch_file_changes", "users"}));
  EXPECT_EQ(schema_names(conn, "index"),
            (std::set<std::string>{"idx_branches_repo", "idx_branches_workspace_id", "idx_sessions_branch_updated",
                                   "idx_sessions_task", "idx_task_repos_repo",
                                   "idx_task_repos_workspace", "idx_task_repos_session",
                                   "idx_branch_file_changes_branch"}));
  // sqlite_master keeps the text of each CREATE statement, so this finds UNIQUE constraints and
  // unique indexes alike. Automatic indexes have a null sql column and do not match.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%UNIQUE%'"), 0);
}

TEST(SchemaInit, ColumnDefaultsAndKeys) {
  testkit::TestDb test_db;
  db::Connection conn = test_db.connect();
  // Leaves out the four columns read below, so what comes back are the defaults of the table
  // itself.
  exec(conn, "INSERT INTO branches (id, repo_id, created_at, updated_at) VALUES ('br_1', 'repo_1', 't', 't')");
  auto row = conn.query("SELECT root_path, kind, is_deleted, active_session_id FROM branches");
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(row->text(0), "");
  EXPECT_EQ(row->text(1), "main");
  EXPECT_EQ(row->int64(2), 0);
  EXPECT_EQ(row->text(3), "");

  exec(conn, "INSERT INTO branch_file_changes (branch_id, path, section, updated_at) VALUES ('b', 'p', 'staged', 't')");
  EXPECT_EQ(count(conn, "SELECT additions + deletions FROM branch_file_changes"), 0);
  // The section is part of the key: one path may have a row per section, but not two in one.
  exec(conn, "INSERT INTO branch_file_changes (branch_id, path, section, updated_at) VALUES ('b', 'p', 'pushed', 't')");
  EXPECT_FALSE(conn.execute("INSERT INTO branch_file_changes (branch_id, path, section, updated_at) "
                            "VALUES ('b', 'p', 'pushed', 't')"));
  // Counters are text columns: a number written to them reads back as decimal text.
  exec(conn, "INSERT INTO sessions (id, in_tokens, created_at, updated_at) VALUES ('s', 12, 't', 't')");
  // The comparison yields 1 or 0, which lets count read a type check as a number.
  EXPECT_EQ(count(conn, "SELECT typeof(in_tokens) = 'text' FROM sessions"), 1);
}

TEST(SchemaInit, CurrentFileIsLeftAloneAndQuiet) {
  testkit::TestDb test_db;
  {
    // The block closes this connection before init_file looks at the file.
    db::Connection conn = test_db.connect();
    exec(conn, "INSERT INTO users (user_id) VALUES ('u1')");
    // A current file may lack the tables outside the check; it still counts as current.
    exec(conn, "DROP TABLE branch_file_changes");
  }
  CaptureStderr();
  auto again = db::schema::init_file(test_db.path());
  // The capture is ended before any ASSERT can leave the test, since Google Test allows only one
  // stderr capture at a time and an open one would break the next test that starts one.
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_TRUE(again) << again.error();
  db::Connection conn = test_db.connect();
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM users"), 1);
  // The dropped table must still be absent: had init_file rebuilt or repaired the file, this
  // statement would succeed.
  auto missing = conn.exec("SELECT * FROM branch_file_changes");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such table: branch_file_changes");
  // Makes sure the folder has entries, as the loop below would pass without checking anything on
  // an empty one.
  EXPECT_TRUE(fs::directory_iterator(test_db.dir()) != fs::directory_iterator());
  for (const auto& entry : fs::directory_iterator(test_db.dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".bak-"), std::string::npos);
  }
}

// Every case starts from a current file holding one marker row and spoils it in one way.
// Afterwards the live file must be empty and at version 6, while the marker row survives in the
// backup.
TEST(SchemaInit, OutdatedFilesAreBackedUpThenRebuilt) {
  struct Case {
    std::string name;
    std::string setup;  // run on a current file
    // The user_version the file carries when init_file runs. It stays 6 where the setup changes
    // only tables: the stray table case logs "user_version=6 → fresh v6" and its backup name
    // starts with "korvanth.db.bak-v6-".
    int old_version;
  };
  const std::vector<Case> cases = {
      {"older version", "PRAGMA user_version = 4", 4},
      {"newer version", "PRAGMA user_version = 7", 7},
      {"stray table of an earlier schema", "CREATE TABLE projects (id TEXT)", 6},
      {"core table missing", "DROP TABLE task_repos", 6},
      // Version 5 is upgraded in place, but not without its core tables.
      {"version 5 without a core table", "PRAGMA user_version = 5; DROP TABLE sessions", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestDb test_db;
    {
      db::Connection conn = test_db.connect();
      exec(conn, "INSERT INTO users (user_id) VALUES ('kept-in-backup')");
      exec(conn, c.setup);
    }
    CaptureStderr();
    auto rebuilt = db::schema::init_file(test_db.path());
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(rebuilt) << rebuilt.error();

    db::Connection conn = test_db.connect();
    EXPECT_EQ(count(conn, "PRAGMA user_version"), 6);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM users"), 0);
    // Matters for the stray table case: the rebuild must drop tables that the current schema does
    // not know, not just recreate its own.
    EXPECT_FALSE(*db::schema::table_exists(conn, "projects"));

    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(test_db.dir())) {
      if (entry.path().filename().string().starts_with("korvanth.db.bak-v")) backups.push_back(entry.path());
    }
    ASSERT_EQ(backups.size(), 1u);
    const std::string backup_name = backups[0].filename().string();
    const std::string stem = "korvanth.db.bak-v" + std::to_string(c.old_version) + "-";
    // Has to be fatal, because substr below throws when the stem is longer than the name. For
    // version 4 the stem is "korvanth.db.bak-v4-", 19 characters, and the rest must be exactly 14
    // digits.
    ASSERT_TRUE(backup_name.starts_with(stem)) << backup_name;
    const std::string stamp = backup_name.substr(stem.size());
    EXPECT_EQ(stamp.size(), 14u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    // Comparing the whole log fixes the order too: the wipe notice, then the copy, then the fresh
    // schema.
    EXPECT_EQ(log, "[db] wiping schema user_version=" + std::to_string(c.old_version) + " → fresh v6\n" +
                       "[db] copied " + test_db.path().string() + " → " + backups[0].string() +
                       " before the rebuild\n" + kFreshLine);
    // Opened without the schema check, which would itself rebuild this outdated file and hide the
    // version and row being tested.
    db::Connection backup = open_db(backups[0]);
    EXPECT_EQ(count(backup, "SELECT COUNT(*) FROM users WHERE user_id = 'kept-in-backup'"), 1);
    EXPECT_EQ(count(backup, "PRAGMA user_version"), c.old_version);
  }
}

// Version 5 files: the index that repeated the history's primary key is dropped in place; every row stays,
// and a copy of the file is kept first, as before a rebuild.
TEST(SchemaInit, Version5IsUpgradedInPlaceAfterABackup) {
  testkit::TestDb test_db;
  {
    db::Connection conn = test_db.connect();
    // Turns a current file into a version 5 one by adding the old index and rows and setting the
    // version last. The core tables stay, which is what separates this case from the version 5
    // case that is rebuilt.
    exec(conn, "CREATE INDEX idx_session_messages_sort ON session_messages(session_id, created_at);"
               "INSERT INTO users (user_id) VALUES ('u1');"
               "INSERT INTO session_messages (session_id, role, content, created_at, full_message) VALUES "
               "('s1', 'user', 'c', '2024-01-01 00:00:00', '{\"itemId\":\"a\",\"kind\":\"k\",\"payloadJson\":\"x\"}');"
               "PRAGMA user_version = 5");
  }
  CaptureStderr();
  auto upgraded = db::schema::init_file(test_db.path());
  const std::string log = GetCapturedStderr();
  ASSERT_TRUE(upgraded) << upgraded.error();

  db::Connection conn = test_db.connect();
  EXPECT_EQ(count(conn, "PRAGMA user_version"), 6);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM users WHERE user_id = 'u1'"), 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM session_messages WHERE session_id = 's1'"), 1);
  EXPECT_EQ(schema_names(conn, "index").count("idx_session_messages_sort"), 0u);

  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(test_db.dir())) {
    if (entry.path().filename().string().starts_with("korvanth.db.bak-v5-")) backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  // Neither the wiping line nor the fresh schema line may appear, so the log alone tells an
  // upgrade from a rebuild.
  EXPECT_EQ(log, "[db] copied " + test_db.path().string() + " → " + backups[0].string() + " before the upgrade\n" +
                     "[db] upgraded schema v5 → v6\n");
  db::Connection backup = open_db(backups[0]);
  EXPECT_EQ(count(backup, "PRAGMA user_version"), 5);
  EXPECT_EQ(count(backup, "SELECT COUNT(*) FROM session_messages"), 1);
  // The index and version 5 are both still in the copy, so it was taken before the first change to
  // the live file.
  EXPECT_EQ(schema_names(backup, "index").count("idx_session_messages_sort"), 1u);

  // Once upgraded, the file is current: a second check changes nothing and says nothing.
  CaptureStderr();
  ASSERT_TRUE(db::schema::init_file(test_db.path()));
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(SchemaInit, EmptyFileOfVersionZeroIsBuiltWithoutBackup) {
  testkit::TempDir dir;
  const fs::path path = dir / "korvanth.db";
  { db::Connection conn = open_db(path); }
  CaptureStderr();
  ASSERT_TRUE(db::schema::init_file(path));
  // The file exists but has no tables, and a new SQLite database has user_version 0. Only the
  // fresh line is expected: with nothing to lose, there is no wiping notice and no copy.
  EXPECT_EQ(GetCapturedStderr(), kFreshLine);
  std::size_t files = 0;
  // Adds the comparison as 0 or 1 per entry, which counts the names containing ".bak-".
  for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.path().string().find(".bak-") != std::string::npos;
  EXPECT_EQ(files, 0u);
}

TEST(SchemaInit, FailuresNameTheStep) {
  testkit::TempDir dir;
  testkit::write_file(dir / "a-file", "x");
  fs::create_directories(dir / "a-folder.db");
  testkit::write_file(dir / "garbage.db", std::string(4096, 'g'));
  struct Case {
    fs::path path;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {dir / "a-file/sub/korvanth.db", "db: create_dir_all: "},
           {dir / "a-folder.db", "db: open: "},
           {dir / "garbage.db", "db: pragma: file is not a database"},
       }) {
    // Plain init_file just reports such a file; moving it out of the way is left to
    // init_file_or_set_aside, tested below.
    auto result = db::schema::init_file(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
  }
  // A failed check never rebuilds: the garbage file is still there, byte for byte.
  EXPECT_EQ(testkit::read_file(dir / "garbage.db"), std::string(4096, 'g'));
}

// A sound database with rows in it, closed, its write-ahead log folded in: the file alone holds everything.
fs::path database_with_rows(const fs::path& dir) {
  const fs::path path = dir / "korvanth.db";
  // Non-fatal checks are used because this function returns a value. The file name is fixed, and
  // the damage cases below rely on it.
  EXPECT_TRUE(db::schema::init_file(path));
  auto conn = open_db(path);
  // 400 ids of 201 to 203 characters make about 81,000 bytes of text, so the file reaches far
  // beyond its first 4096 bytes and the cuts below hit real data. The number at the end keeps the
  // ids distinct.
  for (int i = 0; i < 400; ++i) {
    auto added = conn.execute("INSERT INTO users (user_id) VALUES (?1)", std::string(200, 'a') + std::to_string(i));
    EXPECT_TRUE(added) << added.error();
  }
  // TRUNCATE copies the log into the database and cuts the log to zero length. Otherwise rows
  // could sit outside the file that the damage cases alter and compare.
  exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

TEST(DamagedDatabase, IsMovedAsideWholeAndReplacedByAFreshOne) {
  struct Case {
    std::string name;
    // Receives the folder and must leave the damaged item there as korvanth.db. The returned bytes
    // are later compared with what was set aside.
    std::function<std::string(const fs::path& dir)> damage;  // answers the bytes the file holds then
    std::string inner = {};  // for a folder in the file's place: the file in it that holds those bytes
  };
  for (const auto& c : std::vector<Case>{
           {"garbage", [](const fs::path& dir) {
              const std::string bytes(8192, 'g');
              testkit::write_file(dir / "korvanth.db", bytes);
              return bytes;
            }},
           {"cut to half", [](const fs::path& dir) {
              const fs::path path = database_with_rows(dir);
              const auto size = fs::file_size(path);
              fs::resize_file(path, size / 2);
              return testkit::read_file(path);
            }},
           {"header only", [](const fs::path& dir) {
              const fs::path path = database_with_rows(dir);
              // SQLite's file header is exactly 100 bytes, so it stays intact while everything
              // after it is gone.
              fs::resize_file(path, 100);
              return testkit::read_file(path);
            }},
           // The header and the schema are sound: only SQLite's own check of the pages finds it.
           {"zeroed pages after the first", [](const fs::path& dir) {
              const fs::path path = database_with_rows(dir);
              std::string bytes = testkit::read_file(path);
              // The first 4096 bytes keep the header and the start of the schema. The file also
              // keeps its length, so its size gives no hint.
              std::fill(bytes.begin() + 4096, bytes.end(), '\0');
              testkit::write_file(path, bytes);
              return bytes;
            }},
           {"a table with other columns", [](const fs::path& dir) {
              const fs::path path = database_with_rows(dir);
              {
                auto conn = open_db(path);
                // SQLite finds nothing wrong with such a file; it is only that users no longer has
                // its user_id column. The checkpoint puts the change into the main file, whose
                // bytes are read after the connection closes.
                exec(conn, "ALTER TABLE users RENAME COLUMN user_id TO id; PRAGMA wal_checkpoint(TRUNCATE);");
              }
              return testkit::read_file(path);
            }},
           {"a folder", [](const fs::path& dir) {
              fs::create_directories(dir / "korvanth.db");
              testkit::write_file(dir / "korvanth.db/inside", "kept");
              return std::string("kept");
            }, "inside"},
       }) {
    testkit::TempDir dir;
    // Runs before the capture starts, so the log lines of the init_file call inside
    // database_with_rows do not mix with those under test.
    const std::string damaged = c.damage(dir.path());
    CaptureStderr();
    // The outcome has two layers: an error if the call failed, otherwise an optional path. An
    // empty optional means the file stayed in place; a path says where the damaged one went.
    auto outcome = db::schema::init_file_or_set_aside(dir / "korvanth.db");
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    ASSERT_TRUE(outcome->has_value()) << c.name << ": the damaged file was kept in place";
    const fs::path aside = **outcome;
    EXPECT_TRUE(aside.filename().string().starts_with("korvanth.db.corrupt-")) << aside;
    EXPECT_EQ(testkit::read_file(c.inner.empty() ? aside : aside / c.inner), damaged)
        << c.name << ": the copy is not the file byte for byte";
    EXPECT_NE(log.find(aside.string()), std::string::npos) << log;
    // The fresh file works: a write and a read through the program's own opener.
    auto conn = db::schema::open_initialized(dir / "korvanth.db");
    ASSERT_TRUE(conn) << c.name << ": " << conn.error();
    exec(*conn, "INSERT INTO users (user_id) VALUES ('fresh')");
    // Exactly one row: none of the 400 old ones were carried over into the replacement.
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM users"), 1) << c.name;
  }
}

// A file the program may not write is the user's to fix: it is named in the error and never moved.
TEST(DamagedDatabase, AFileThatCannotBeWrittenIsToldNotMoved) {
  testkit::TempDir dir;
  const fs::path path = database_with_rows(dir.path());
  const std::string before = testkit::read_file(path);
  // Immutable: not even root may open it for writing, rename it or remove it.
  auto made = process::run({.program = "chattr", .args = {"+i", path.string()}});
  // chattr may be absent, refused for lack of rights or unsupported by the file system. The test
  // is then skipped, since its condition cannot be set up.
  if (!made || made->exit_code != 0) {
    GTEST_SKIP() << "this file system has no immutable files";
  }
  // The result is only stored here and judged after the flag is cleared. An assertion leaving the
  // test earlier would strand an immutable file that cannot be deleted with its folder.
  auto outcome = db::schema::init_file_or_set_aside(path);
  (void)process::run({.program = "chattr", .args = {"-i", path.string()}});
  ASSERT_FALSE(outcome) << "an unwritable file passed";
  EXPECT_TRUE(outcome.error().starts_with("db: ")) << outcome.error();
  EXPECT_EQ(testkit::read_file(path), before);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("korvanth.db.corrupt-")) << entry.path();
  }
}

TEST(DamagedDatabase, SoundFilesAreLeftWhereTheyAre) {
  testkit::TempDir dir;
  const fs::path path = database_with_rows(dir.path());
  auto outcome = db::schema::init_file_or_set_aside(path);
  ASSERT_TRUE(outcome) << outcome.error();
  // Success with an empty optional: nothing was moved. The 400 rows counted next show that the
  // file was not replaced either.
  EXPECT_FALSE(outcome->has_value());
  auto conn = open_db(path);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM users"), 400);
  // A missing file is no damage either: it is made.
  EXPECT_FALSE(db::schema::is_damaged_on_disk(dir / "missing.db"));
  auto made = db::schema::init_file_or_set_aside(dir / "missing.db");
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(made->has_value());
}

TEST(DamagedDatabase, ALogWithFramesIsLeftToSqlite) {
  testkit::TempDir dir;
  const fs::path path = database_with_rows(dir.path());
  // A reader keeps the log from being folded in at close, so rows written now live only in the log.
  auto reader = open_db(path);
  // A plain BEGIN takes no lock; the SELECT starts the read snapshot that holds the log in place.
  exec(reader, "BEGIN; SELECT COUNT(*) FROM users;");
  {
    auto writer = open_db(path);
    exec(writer, "INSERT INTO users (user_id) VALUES ('in the log')");
  }
  // SQLite names the log by adding "-wal" to the full file name. The += operator appends the text
  // as it is, where /= would make it an entry in a folder.
  fs::path wal = path;
  wal += "-wal";
  // Guards the setup: with an empty log the check below would pass without testing the case.
  ASSERT_GT(fs::file_size(wal), 0u);
  EXPECT_FALSE(db::schema::is_damaged_on_disk(path));
  exec(reader, "COMMIT");
}

TEST(TableExists, OnlyTablesOfExactlyThatName) {
  testkit::TestDb test_db;
  db::Connection conn = test_db.connect();
  exec(conn, "CREATE VIEW a_view AS SELECT 1");
  struct Case {
    std::string name;
    bool exists;
  };
  // "REPOS" shows that case counts here, although SQL itself ignores it in table names. The index
  // and the view are in sqlite_master but are not tables, and the quotes in the last name must be
  // compared as ordinary characters.
  for (const auto& [name, exists] : std::initializer_list<Case>{
           {"repos", true}, {"REPOS", false}, {"repo", false}, {"idx_branches_repo", false},
           {"a_view", false}, {"repos' OR '1'='1", false}}) {
    auto answer = db::schema::table_exists(conn, name);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, exists) << name;
  }
}

TEST(ResolveDbPath, PrefersCurrentFileAndMovesTheLegacyOneOnce) {
  struct Case {
    std::string name;
    bool current;
    bool legacy;
    std::string expected_file;
    bool expect_move_line;
  };
  for (const Case& c : std::vector<Case>{
           {"neither", false, false, "korvanth.db", false},
           {"only legacy", false, true, "korvanth.db", true},
           {"both", true, true, "korvanth.db", false},
       }) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // The contents are plain words, so the test can tell which file ended up where. It also means
    // the move has to work when the legacy file is not a valid database.
    if (c.current) testkit::write_file(dir / "korvanth.db", "current");
    if (c.legacy) testkit::write_file(dir / "draxlin.db", "legacy");
    CaptureStderr();
    const fs::path answer = db::resolve_db_path(dir.path());
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(answer, dir / c.expected_file);
    if (c.expect_move_line) {
      EXPECT_EQ(log, "[db] renamed " + (dir / "draxlin.db").string() + " → " + (dir / "korvanth.db").string() + "\n");
      EXPECT_EQ(testkit::read_file(answer), "legacy");
      EXPECT_FALSE(fs::exists(dir / "draxlin.db"));
    } else {
      EXPECT_EQ(log, "");
    }
    // With both files present the current one wins, and the legacy one must stay untouched rather
    // than be deleted or moved over it.
    if (c.current && c.legacy) {
      EXPECT_EQ(testkit::read_file(dir / "draxlin.db"), "legacy");
    }
  }
}

TEST(ResolveDbPath, LegacyWriteAheadLogIsFoldedInBeforeTheMove) {
  testkit::TempDir dir;
  const fs::path source = dir / "source.db";
  // Has to stay open until the copies are made: closing the last connection would fold the log
  // into the file and remove it.
  db::Connection writer = open_db(source);
  // Turning automatic checkpoints off keeps the new table and its row in the log.
  exec(writer, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
  exec(writer, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('only in the log')");
  // Copy the file and its log while the writer is still open, as after a crash of the old program.
  fs::copy_file(source, dir / "draxlin.db");
  // The copied log needs the matching name, or SQLite would not pair it with draxlin.db.
  fs::copy_file(dir / "source.db-wal", dir / "draxlin.db-wal");

  CaptureStderr();
  const fs::path answer = db::resolve_db_path(dir.path());
  GetCapturedStderr();
  ASSERT_EQ(answer, dir / "korvanth.db");
  // The log may be gone or empty, but not left behind with content: after the move it would no
  // longer belong to any database, and its rows would be lost.
  EXPECT_FALSE(fs::exists(dir / "draxlin.db-wal") && fs::file_size(dir / "draxlin.db-wal") > 0);
  db::Connection moved = open_db(answer);
  EXPECT_EQ(count(moved, "SELECT COUNT(*) FROM t WHERE v = 'only in the log'"), 1);
}

TEST(ResolveDbPath, FailedMoveKeepsUsingTheLegacyPath) {
  testkit::TempDir dir;
  // A folder cannot replace the dangling link left at the current name, so the rename fails.
  fs::create_directories(dir / "draxlin.db");
  // The link points nowhere, so a check that follows links finds no current file, yet the name is
  // taken.
  fs::create_symlink(dir / "nowhere", dir / "korvanth.db");
  CaptureStderr();
  const fs::path answer = db::resolve_db_path(dir.path());
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(answer, dir / "draxlin.db");
  const std::string head =
      "[db] failed to rename " + (dir / "draxlin.db").string() + " → " + (dir / "korvanth.db").string() + ": ";
  // Only the start and the end of the line are compared, which leaves the reason given between
  // them open.
  EXPECT_TRUE(log.starts_with(head)) << log;
  EXPECT_TRUE(log.ends_with("; using legacy path\n")) << log;
}

TEST(Connection, SecondWriterWaitsForTheLockInsteadOfFailing) {
  testkit::TestDb test_db;
  db::Connection holder = test_db.connect();
  db::Connection waiter = test_db.connect();
  // BEGIN IMMEDIATE takes the write lock at once, so the lock is held before the second writer
  // starts.
  exec(holder, "BEGIN IMMEDIATE; INSERT INTO users (user_id) VALUES ('first')");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)holder.exec("COMMIT");
  });
  // The clock starts after the thread does, so the measured wait can fall short of the full 300
  // ms; the check below therefore asks for only 200.
  const auto start = std::chrono::steady_clock::now();
  auto written = waiter.execute("INSERT INTO users (user_id) VALUES ('second')");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before any ASSERT, because leaving the test with a joinable std::thread ends the whole
  // program.
  release.join();
  ASSERT_TRUE(written) << written.error();
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_EQ(count(waiter, "SELECT COUNT(*) FROM users"), 2);
}

TEST(Transaction, NestsAsSavepointAndRollsBackUnlessCommitted) {
  testkit::TestDb test_db;
  db::Connection conn = test_db.connect();
  {
    auto outer = db::Transaction::begin(conn);
    ASSERT_TRUE(outer);
    {
      auto inner = db::Transaction::begin(conn);
      ASSERT_TRUE(inner);
      exec(conn, "INSERT INTO users (user_id) VALUES ('inner-committed')");
      // Committing a nested transaction only merges it into the outer one; the row becomes
      // permanent with the outer commit below.
      ASSERT_TRUE(inner->commit());
    }
    {
      auto inner = db::Transaction::begin(conn);
      ASSERT_TRUE(inner);
      // The inner transaction leaves scope uncommitted, which undoes this insert alone. The outer
      // one stays open and keeps the row committed before it.
      exec(conn, "INSERT INTO users (user_id) VALUES ('inner-dropped')");
    }
    EXPECT_TRUE(conn.in_transaction());
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM users WHERE user_id = 'inner-committed'"), 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM users WHERE user_id = 'inner-dropped'"), 0);
  {
    auto dropped = db::Transaction::begin(conn);
    exec(conn, "INSERT INTO users (user_id) VALUES ('never')");
  }
  // The one row is 'inner-committed'; the insert under the dropped outermost transaction is gone
  // as well.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM users"), 1);
}

TEST(Statement, BindsEmptyTextAsTextAndNulloptAsNull) {
  testkit::TestDb test_db;
  db::Connection conn = test_db.connect();
  // A default string_view has a null data pointer, which SQLite's text binding turns into NULL
  // unless it is handled, hence the first case. The last string is built with its length, as the
  // literal alone would end at the zero byte.
  auto stmt = conn.query("SELECT typeof(?1), typeof(?2), typeof(?3), ?4", std::string_view(),
                         std::optional<std::string_view>(), std::optional<std::int64_t>(7), std::string("a\0b", 3));
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), "text");
  EXPECT_EQ(stmt->text(1), "null");
  EXPECT_EQ(stmt->text(2), "integer");
  EXPECT_EQ(stmt->text(3), std::string("a\0b", 3));
}

}  // namespace
