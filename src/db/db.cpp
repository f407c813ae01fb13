#include "db/db.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/disk_full.h"
#include "db/kept_connections.h"

namespace db {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

// Folds the legacy file's write-ahead log into the file itself, so that moving only the main file
// loses nothing. Succeeds at once when there is no log.
Result<void> checkpoint_wal(const fs::path& path) {
  fs::path wal = path;
  wal += "-wal";
  if (!path_exists(wal)) return {};
  {
    auto conn = Connection::open(path);
    if (!conn) return fail("checkpoint: " + conn.error());
    auto stmt = conn->query("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return fail("checkpoint: " + stmt.error());
    auto row = stmt->step();
    if (!row) return fail("checkpoint: " + row.error());
    if (*row && stmt->int64(0) != 0) return fail("checkpoint: the write-ahead log is in use");
  }
  std::error_code ec;
  if (path_exists(wal) && fs::file_size(wal, ec) > 0 && !ec) {
    return fail("checkpoint: the write-ahead log was not emptied");
  }
  return {};
}

}  // namespace

fs::path resolve_db_path(const fs::path& data_dir) {
  fs::path current = data_dir / "korvanth.db";
  if (path_exists(current)) return current;
  fs::path legacy = data_dir / "draxlin.db";
  if (!path_exists(legacy)) return current;

  auto report_failure = [&](const std::string& why) {
    fmt::print(stderr, "[db] failed to rename {} → {}: {}; using legacy path\n", legacy.string(),
               current.string(), why);
    return legacy;
  };
  if (auto checkpointed = checkpoint_wal(legacy); !checkpointed) return report_failure(checkpointed.error());
  std::error_code ec;
  fs::rename(legacy, current, ec);
  if (ec) return report_failure(ec.message());
  fmt::print(stderr, "[db] renamed {} → {}\n", legacy.string(), current.string());
  return current;
}

namespace {

// SQLite's text for the last failure on `db` (or `message`), but one clear text when the disk is full: SQLite says
// "database or disk is full", or "disk I/O error" when the write-ahead log or its index could not grow.
std::string failure_text(sqlite3* db, const char* message = nullptr) {
  const int code = sqlite3_errcode(db) & 0xff;  // the primary code of an extended one
  if (code == SQLITE_FULL ||
      ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) && sqlite3_system_errno(db) == ENOSPC)) {
    return std::string(disk_full::kText);
  }
  return message != nullptr ? message : sqlite3_errmsg(db);
}

}  // namespace

// ---- Kept statements ----

// The statements a connection has prepared and that are not in use, by SQL text, the most recently returned last.
// A few dozen cover every statement of a save or a status; texts built per call (lists of values) pass through.
class StatementCache {
 public:
  ~StatementCache() {
    for (const Entry& entry : entries_) sqlite3_finalize(entry.stmt);
  }

  // The kept statement for `sql`, taken out, or null.
  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->sql != sql) continue;
      sqlite3_stmt* stmt = it->stmt;
      entries_.erase(std::next(it).base());
      return stmt;
    }
    return nullptr;
  }

  void give_back(sqlite3_stmt* stmt) {
    if (entries_.size() >= kAtMost) {
      sqlite3_finalize(entries_.front().stmt);
      entries_.erase(entries_.begin());
    }
    entries_.push_back({sqlite3_sql(stmt), stmt});
  }

 private:
  static constexpr std::size_t kAtMost = 48;
  struct Entry {
    std::string_view sql;  // the statement's own copy of its text
    sqlite3_stmt* stmt;
  };
  std::vector<Entry> entries_;
};

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    give_back();
    db_ = other.db_;
    stmt_ = std::move(other.stmt_);
    home_ = std::move(other.home_);
  }
  return *this;
}

Statement::~Statement() { give_back(); }

// A statement of a connection that still lives goes back to it, ready for its next use: reset (which ends the
// read it may hold) and unbound (bound texts that lived in place are gone). Otherwise it is finalized.
void Statement::give_back() {
  if (!stmt_) return;
  if (auto home = home_.lock()) {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    home->give_back(stmt_.release());
  }
  stmt_.reset();
}

std::string Statement::error() const { return failure_text(db_); }

namespace {

int bind_text(sqlite3_stmt* stmt, int index, std::string_view text, sqlite3_destructor_type lifetime) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text64(stmt, index, data, text.size(), lifetime, SQLITE_UTF8);
}

}  // namespace

Result<void> Statement::bind(int index, std::string_view text) {
  if (bind_text(stmt_.get(), index, text, SQLITE_TRANSIENT) != SQLITE_OK) return fail(error());
  return {};
}

Result<void> Statement::bind_in_place(int index, std::string_view text) {
  if (bind_text(stmt_.get(), index, text, SQLITE_STATIC) != SQLITE_OK) return fail(error());
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) return fail(error());
  return {};
}

Result<void> Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_.get(), index, value) != SQLITE_OK) return fail(error());
  return {};
}

Result<void> Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) return fail(error());
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: {
      std::string message = error();
      // Leave the statement reusable after a failed step.
      sqlite3_reset(stmt_.get());
      return fail(std::move(message));
    }
  }
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) break;
  }
  sqlite3_reset(stmt_.get());
  return {};
}

void Statement::reset(bool clear_bindings) {
  sqlite3_reset(stmt_.get());
  if (clear_bindings) sqlite3_clear_bindings(stmt_.get());
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_.get(), column); }

bool Statement::is_null(int column) const { return column_type(column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

std::optional<std::int64_t> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::string Statement::text(int column) const { return std::string(text_view(column)); }

std::string_view Statement::text_view(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (data == nullptr) return {};
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// ---- Connection ----

Result<Connection> Connection::open(const fs::path& path) {
  // A kept connection whose file was replaced would leave its log files under this path's name for this one.
  kept_connections::close_replaced(path);
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    return fail(raw != nullptr ? failure_text(raw) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return conn;
}

Result<void> Connection::exec(std::string_view sql) {
  // One statement (a transaction's begin or end, mostly) runs as a kept statement; a batch through sqlite3_exec.
  bool whole = false;
  sqlite3_stmt* stmt = nullptr;
  if (prepare_one(sql, &stmt, &whole) == SQLITE_OK && stmt != nullptr && whole) {
    return Statement(db_.get(), stmt, statements_).run();
  }
  // A batch, or a first statement that did not prepare: sqlite3_exec runs them in order, or gives the error.
  sqlite3_finalize(stmt);
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = failure_text(db_.get(), message);
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return {};
}

Connection::Connection(sqlite3* db) : db_(db), statements_(std::make_shared<StatementCache>()) {}

int Connection::prepare_one(std::string_view sql, sqlite3_stmt** stmt, bool* whole) {
  if ((*stmt = statements_->take(sql)) != nullptr) {
    *whole = true;
    return SQLITE_OK;
  }
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    stmt, &tail);
  *whole = tail == sql.data() + sql.size();
  return rc;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  bool whole = false;
  sqlite3_stmt* stmt = nullptr;
  if (prepare_one(sql, &stmt, &whole) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error());
  }
  // Only a statement whose text is all of `sql` is found again by it (a text may end in a second statement,
  // which prepare leaves unread).
  return Statement(db_.get(), stmt, whole ? statements_ : std::weak_ptr<StatementCache>());
}

int Connection::changes() const { return sqlite3_changes(db_.get()); }

Result<std::int64_t> Connection::data_version() {
  auto stmt = query("PRAGMA data_version");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRowsError));
  return stmt->int64(0);
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

std::string Connection::error() const { return failure_text(db_.get()); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  const bool is_savepoint = conn.in_transaction();
  if (auto begun = conn.exec(is_savepoint ? "SAVEPOINT row_helper" : "BEGIN IMMEDIATE"); !begun) {
    return fail(begun.error());
  }
  return Transaction(conn, is_savepoint);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), is_savepoint_(other.is_savepoint_), done_(other.done_) {
  other.done_ = true;
}

Transaction::~Transaction() {
  if (done_) return;
  // Nothing to report from a destructor: the caller is already answering the first failure.
  (void)conn_->exec(is_savepoint_ ? "ROLLBACK TO row_helper; RELEASE row_helper" : "ROLLBACK");
}

Result<void> Transaction::commit() {
  done_ = true;
  auto committed = conn_->exec(is_savepoint_ ? "RELEASE row_helper" : "COMMIT");
  if (!committed) {
    // A failed COMMIT can leave the transaction open; close it so the connection stays usable.
    if (!is_savepoint_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
    if (is_savepoint_) (void)conn_->exec("ROLLBACK TO row_helper; RELEASE row_helper");
  }
  return committed;
}

}  // namespace db
