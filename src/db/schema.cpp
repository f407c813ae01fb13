#include "db/schema.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>


#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <optional>
#include <system_error>
#include <utility>

#include "core/storage.h"

namespace db::schema {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPragmas = "PRAGMA foreign_keys = OFF; PRAGMA journal_mode = WAL;";

// Tables of this and earlier schemas, in the order they are dropped, then stray indexes of earlier ones.
constexpr std::string_view kDropAll = R"sql(
DROP TABLE IF EXISTS session_messages;
DROP TABLE IF EXISTS sessions;
DROP TABLE IF EXISTS task_repos;
DROP TABLE IF EXISTS task_branches;
DROP TABLE IF EXISTS tasks;
DROP TABLE IF EXISTS branch_file_changes;
DROP TABLE IF EXISTS session_summary;
DROP TABLE IF EXISTS branches;
DROP TABLE IF EXISTS repos;
DROP TABLE IF EXISTS projects;
DROP TABLE IF EXISTS users;
DROP TABLE IF EXISTS workspaces;
DROP TABLE IF EXISTS messages;
DROP TABLE IF EXISTS threads;
DROP INDEX IF EXISTS idx_messages_thread_sort;
DROP INDEX IF EXISTS idx_threads_workspace_updated;
)sql";

// In-place upgrades, by the version they start from: each takes a file of that version, with its rows,
// to the next one. Version 6 drops the history index that repeated the primary key of session_messages.
struct Upgrade {
  int from;
  std::string_view sql;
};
constexpr Upgrade kUpgrades[] = {
    {5, "DROP INDEX IF EXISTS idx_session_messages_sort;"},
};

// Schema version 6. Relations between tables are kept by the code that writes the rows: no foreign
// keys. Timestamps are display text; token counters and durations are decimal text.
constexpr std::string_view kCreateAll = R"sql(
CREATE TABLE repos (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  remote_url TEXT NOT NULL,
  default_branch TEXT NOT NULL,
  root_path TEXT NOT NULL,
  remote_url_norm TEXT,
  canonical_root_path TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  metadata_json TEXT
);
CREATE TABLE branches (
  id TEXT PRIMARY KEY,
  repo_id TEXT NOT NULL,
  workspace_id TEXT,
  branch_name TEXT,
  root_path TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'main',
  parent_workspace_id TEXT,
  is_deleted BOOLEAN NOT NULL DEFAULT FALSE,
  pr_title TEXT,
  pr_number INTEGER,
  pr_description TEXT,
  pr_url TEXT,
  pr_status TEXT,
  active_session_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  metadata_json TEXT
);
CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  metadata_json TEXT,
  messages_json TEXT
);
CREATE TABLE task_repos (
  task_id TEXT NOT NULL,
  repo_id TEXT NOT NULL,
  checkout_id TEXT,
  workspace_id TEXT,
  session_id TEXT,
  role TEXT NOT NULL DEFAULT 'primary',
  agent_status TEXT NOT NULL DEFAULT 'pending',
  automation_status TEXT NOT NULL DEFAULT 'idle',
  pr_number INTEGER,
  pr_url TEXT,
  pr_status TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (task_id, repo_id)
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  task_id TEXT,
  branch_id TEXT,
  status TEXT,
  model TEXT,
  coding_agent TEXT,
  thinking_enabled BOOLEAN,
  thinking_level TEXT,
  in_tokens TEXT,
  out_tokens TEXT,
  cache_read_tokens TEXT,
  duration TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  metadata_json TEXT
);
CREATE TABLE session_messages (
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL,
  full_message TEXT NOT NULL,
  PRIMARY KEY (session_id, created_at)
);
CREATE TABLE branch_file_changes (
  branch_id TEXT NOT NULL,
  path TEXT NOT NULL,
  additions INTEGER NOT NULL DEFAULT 0,
  deletions INTEGER NOT NULL DEFAULT 0,
  section TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'M',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (branch_id, path, section)
);
CREATE TABLE users (
  user_id TEXT NOT NULL PRIMARY KEY
);
CREATE INDEX idx_branches_repo ON branches(repo_id);
CREATE INDEX idx_branches_workspace_id ON branches(workspace_id)
  WHERE workspace_id IS NOT NULL AND length(workspace_id) > 0;
CREATE INDEX idx_sessions_branch_updated ON sessions(branch_id, updated_at DESC);
CREATE INDEX idx_sessions_task ON sessions(task_id)
  WHERE task_id IS NOT NULL AND length(trim(task_id)) > 0;
CREATE INDEX idx_task_repos_repo ON task_repos(repo_id);
CREATE INDEX idx_task_repos_workspace ON task_repos(workspace_id)
  WHERE workspace_id IS NOT NULL AND length(trim(workspace_id)) > 0;
CREATE INDEX idx_task_repos_session ON task_repos(session_id)
  WHERE session_id IS NOT NULL AND length(trim(session_id)) > 0;
CREATE INDEX idx_branch_file_changes_branch ON branch_file_changes(branch_id);
)sql";

Result<int> read_user_version(Connection& conn) {
  auto stmt = conn.query("PRAGMA user_version");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // The pragma always answers one row; the value is a signed 32-bit integer.
  return *row ? static_cast<int>(stmt->int64(0)) : 0;
}

// What the file needs: nothing, an in-place upgrade of its version (rows kept), or a rebuild.
enum class Needs { Nothing, Upgrade, Rebuild };

// True when the file has every core table and no table of an earlier layout.
Result<bool> has_core_tables(Connection& conn) {
  for (std::string_view table : {"tasks", "task_repos", "sessions", "repos", "branches"}) {
    auto exists = table_exists(conn, table);
    if (!exists) return fail(exists.error());
    if (!*exists) return false;
  }
  auto has_projects = table_exists(conn, "projects");
  if (!has_projects) return fail(has_projects.error());
  return !*has_projects;
}

bool can_upgrade_from(int version) {
  if (version >= kSchemaVersion) return false;
  for (int step = version; step < kSchemaVersion; ++step) {
    bool found = false;
    for (const Upgrade& upgrade : kUpgrades) found = found || upgrade.from == step;
    if (!found) return false;
  }
  return true;
}

Result<Needs> needs(Connection& conn) {
  auto version = read_user_version(conn);
  if (!version) return fail(version.error());
  if (*version != kSchemaVersion && !can_upgrade_from(*version)) return Needs::Rebuild;
  auto core = has_core_tables(conn);
  if (!core) return fail(core.error());
  if (!*core) return Needs::Rebuild;
  return *version == kSchemaVersion ? Needs::Nothing : Needs::Upgrade;
}

Result<bool> has_any_table(Connection& conn) {
  auto stmt = conn.query("SELECT 1 FROM sqlite_master WHERE type = 'table' LIMIT 1");
  if (!stmt) return fail(stmt.error());
  return stmt->step();
}

// Copies the whole database, write-ahead log included, to a new file beside it before a rebuild drops
// its tables or an upgrade changes them. VACUUM INTO writes a consistent copy and refuses to overwrite an
// existing file. `before` names the change in the log line.
Result<void> back_up(Connection& conn, const fs::path& path, int version, std::string_view before) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  fs::path backup = path;
  backup += fmt::format(".bak-v{}-{:%Y%m%d%H%M%S}", version, now);
  if (auto copied = conn.execute("VACUUM INTO ?1", backup.string()); !copied) return copied;
  fmt::print(stderr, "[db] copied {} → {} before the {}\n", path.string(), backup.string(), before);
  return {};
}

Result<void> rebuild(Connection& conn, const fs::path& path) {
  auto version = read_user_version(conn);
  if (!version) return fail("db: user_version: " + version.error());
  if (*version != 0) {
    fmt::print(stderr, "[db] wiping schema user_version={} → fresh v{}\n", *version, kSchemaVersion);
  }
  auto has_tables = has_any_table(conn);
  if (!has_tables) return fail("db: backup: " + has_tables.error());
  if (*has_tables) {
    if (auto saved = back_up(conn, path, *version, "rebuild"); !saved) return fail("db: backup: " + saved.error());
  }
  // One transaction: one sync to disk instead of one per statement, and a failure (or a crash) leaves the file
  // as it was rather than half built.
  if (auto began = conn.exec("BEGIN IMMEDIATE"); !began) return fail("db: create: " + began.error());
  auto built = [&]() -> Result<void> {
    if (auto dropped = conn.exec(kDropAll); !dropped) return fail("db: drop: " + dropped.error());
    if (auto created = conn.exec(kCreateAll); !created) return fail("db: create: " + created.error());
    if (auto set = conn.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !set) {
      return fail("db: create: " + set.error());
    }
    if (auto committed = conn.exec("COMMIT"); !committed) return fail("db: create: " + committed.error());
    return {};
  }();
  if (!built) {
    (void)conn.exec("ROLLBACK");
    return built;
  }
  fmt::print(stderr, "[db] fresh schema v{} created\n", kSchemaVersion);
  return {};
}

// Takes a file of an older version to the current one in place, keeping its rows: a backup copy first
// (as before a rebuild), then every step in one transaction, so a failure leaves the file as it was.
Result<void> upgrade(Connection& conn, const fs::path& path) {
  auto version = read_user_version(conn);
  if (!version) return fail("db: user_version: " + version.error());
  if (auto saved = back_up(conn, path, *version, "upgrade"); !saved) return fail("db: backup: " + saved.error());
  if (auto began = conn.exec("BEGIN IMMEDIATE"); !began) return fail("db: upgrade: " + began.error());
  // True when this connection ran the steps; false when another one upgraded the file meanwhile.
  auto upgraded = [&]() -> Result<bool> {
    auto now = read_user_version(conn);
    if (!now) return fail("db: upgrade: " + now.error());
    if (*now != *version) return false;
    for (int step = *version; step < kSchemaVersion; ++step) {
      for (const Upgrade& one : kUpgrades) {
        if (one.from != step) continue;
        if (auto ran = conn.exec(one.sql); !ran) return fail("db: upgrade: " + ran.error());
      }
    }
    if (auto set = conn.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !set) {
      return fail("db: upgrade: " + set.error());
    }
    return true;
  }();
  if (!upgraded || !*upgraded) {
    (void)conn.exec("ROLLBACK");
    if (!upgraded) return fail(upgraded.error());
    return {};
  }
  if (auto committed = conn.exec("COMMIT"); !committed) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return fail("db: upgrade: " + committed.error());
  }
  fmt::print(stderr, "[db] upgraded schema v{} → v{}\n", *version, kSchemaVersion);
  return {};
}

}  // namespace

Result<bool> table_exists(Connection& conn, std::string_view name) {
  auto stmt = conn.query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", name);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row && stmt->int64(0) > 0;
}

namespace {

// Opens the file at `path` and brings its schema to the current version on that same connection.
Result<Connection> open_checked(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("db: create_dir_all: " + ec.message());
  }
  auto conn = Connection::open(path);
  if (!conn) return fail("db: open: " + conn.error());
  if (auto set = conn->exec(kPragmas); !set) return fail("db: pragma: " + set.error());
  auto needed = needs(*conn);
  if (!needed) return fail("db: schema check: " + needed.error());
  Result<void> ready;
  switch (*needed) {
    case Needs::Nothing: break;
    case Needs::Upgrade: ready = upgrade(*conn, path); break;
    case Needs::Rebuild: ready = rebuild(*conn, path); break;
  }
  if (!ready) return fail(ready.error());
  return conn;
}

}  // namespace

Result<void> init_file(const fs::path& path) {
  auto conn = open_checked(path);
  if (!conn) return fail(conn.error());
  return {};
}

namespace {

// True when `error` is SQLite's text for a file that is not a database or whose pages are damaged.
bool is_damage_error(std::string_view error) {
  for (int code : {SQLITE_NOTADB, SQLITE_CORRUPT}) {
    if (error.find(sqlite3_errstr(code)) != std::string_view::npos) return true;
  }
  return false;
}

std::uint32_t big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Moves the file and its write-ahead log aside (under a name whose log name is free too); the shared-memory index
// is only a cache of the log and goes.
Result<fs::path> set_aside(const fs::path& path) {
  const fs::path aside = storage::aside_name(path, {"-wal"});
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return fail(fmt::format("db: cannot move {} aside: {}", path.string(), ec.message()));
  fs::path wal = path, shm = path;
  wal += "-wal";
  shm += "-shm";
  if (fs::exists(wal, ec)) {
    fs::path wal_aside = aside;
    wal_aside += "-wal";
    fs::rename(wal, wal_aside, ec);
    if (ec) return fail(fmt::format("db: cannot move {} aside: {}", wal.string(), ec.message()));
  }
  fs::remove(shm, ec);
  return aside;
}

}  // namespace

bool is_damaged_on_disk(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  unsigned char header[100] = {};
  const std::size_t read = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  if (read < sizeof header) return true;
  if (std::string_view(reinterpret_cast<const char*>(header), 16) != std::string_view("SQLite format 3\0", 16)) {
    return true;
  }
  // The page size (1 stands for 65536) and the page count, which is trustworthy only when the count's change
  // number matches the file's change counter.
  const std::uint32_t page_size = header[16] == 0 && header[17] == 1 ? 65536u : (header[16] << 8) | header[17];
  const std::uint32_t pages = big_endian(header + 28);
  const bool count_is_valid = pages > 0 && big_endian(header + 92) == big_endian(header + 24);
  // With a write-ahead log that holds frames, pages may still be on their way into the file (a checkpoint that was
  // cut off): SQLite's own open finishes that, so only its errors count then.
  fs::path wal = path;
  wal += "-wal";
  const auto wal_size = fs::file_size(wal, ec);
  if (!ec && wal_size > 0) return false;
  return count_is_valid && size < std::uintmax_t{pages} * page_size;
}

namespace {

// The names of the columns of `table`, in order; empty when there is no such table.
Result<std::vector<std::string>> column_names(Connection& conn, std::string_view table) {
  auto stmt = conn.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", table);
  if (!stmt) return fail(stmt.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return names;
    names.push_back(stmt->text(0));
  }
}

// A table of this schema that the file has with other columns: no statement of this version could use it.
Result<std::optional<std::string>> find_foreign_columns(Connection& conn) {
  auto expected = Connection::open(":memory:");
  if (!expected) return fail(expected.error());
  if (auto created = expected->exec(kCreateAll); !created) return fail(created.error());
  auto tables = expected->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  if (!tables) return fail(tables.error());
  for (;;) {
    auto row = tables->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    const std::string table = tables->text(0);
    auto want = column_names(*expected, table);
    auto have = column_names(conn, table);
    if (!want) return fail(want.error());
    if (!have) return fail(have.error());
    if (!have->empty() && *have != *want) {
      return std::optional<std::string>(fmt::format("table {} has the columns ({}) instead of ({})", table,
                                                    fmt::join(*have, ", "), fmt::join(*want, ", ")));
    }
  }
}

// Why the file at `path` cannot serve as it is: not a regular file, not a database, cut short, pages SQLite's
// quick check finds damaged, or tables of this schema with other columns. None for a sound or missing file; an
// error when the file cannot be read at all (that is for the user to fix, not a reason to move it).
Result<std::optional<std::string>> find_damage(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("db: open: {}", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>("it is not a regular file");
  if (is_damaged_on_disk(path)) return std::optional<std::string>("it is not a database, or it was cut short");
  auto conn = Connection::open(path);
  if (!conn) return fail("db: open: " + conn.error());
  auto checked = conn->query_text("PRAGMA quick_check");
  if (!checked) {
    if (is_damage_error(checked.error())) return std::optional<std::string>(checked.error());
    return fail("db: open: " + checked.error());
  }
  if (checked->value_or("ok") != "ok") return std::optional<std::string>(**checked);
  // SQLite opens a file it may not write read-only, and says so only at the first write.
  if (sqlite3_db_readonly(conn->handle(), "main") == 1) {
    return fail(fmt::format("db: open: {}", sqlite3_errstr(SQLITE_READONLY)));
  }
  auto version = read_user_version(*conn);
  if (!version) return fail("db: open: " + version.error());
  // Files of other versions are rebuilt (after a copy) in any case.
  if (*version != kSchemaVersion && !can_upgrade_from(*version)) return std::optional<std::string>();
  auto foreign = find_foreign_columns(*conn);
  if (!foreign) return fail("db: schema check: " + foreign.error());
  return foreign;
}

}  // namespace

Result<std::optional<fs::path>> init_file_or_set_aside(const fs::path& path) {
  auto damage = find_damage(path);
  if (!damage) return fail(damage.error());
  if (!*damage) {
    auto initialised = init_file(path);
    if (initialised) return std::optional<fs::path>();
    if (!is_damage_error(initialised.error())) return fail(initialised.error());
    damage = std::optional<std::string>(initialised.error());
  }
  auto aside = set_aside(path);
  if (!aside) return fail(aside.error());
  fmt::print(stderr, "[db] {} could not be read ({}); moved it to {} and starting a new database\n", path.string(),
             **damage, aside->string());
  if (auto fresh = init_file(path); !fresh) return fail(fresh.error());
  return std::optional<fs::path>(*aside);
}

// One connection both checks the file and serves the operation: a second open would cost another
// write-ahead log set-up and, on closing, another checkpoint attempt.
Result<Connection> open_initialized(const fs::path& path) { return open_checked(path); }

}  // namespace db::schema

