// The database file and connections to it.
// Every connection on the file is opened here with the same settings (read-write, create, URI names,
// no per-connection mutex, extended result codes, a 5000 ms busy wait). A connection belongs to one
// operation on one thread and is closed when the operation ends; the exceptions are thread saves and the git
// status's ledger, which keep connections per file while the file at the path stays the same (kept_connections.h).
// Errors are the library's own message texts, unchanged, since callers show them as they are.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace db {

// How long a statement waits for a lock held by another connection before "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// Path of the database file in `data_dir`: "korvanth.db", moving a legacy "draxlin.db" there once
// (its write-ahead log is checkpointed into it first). Never fails: when the move fails, the legacy
// path is answered and the failure is written to standard error.
std::filesystem::path resolve_db_path(const std::filesystem::path& data_dir);

class Connection;
class StatementCache;

// A prepared statement with positional parameters (1-based) and 0-based result columns. When it ends it goes back
// to its connection's kept statements, reset and unbound, while the connection lives.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Binds `values` to parameters 1, 2, ... in order. Accepts text, integers, bools, doubles,
  // nullptr and std::optional of these (nullopt binds NULL).
  template <class... Values>
  Result<void> bind_all(const Values&... values) {
    int index = 0;
    Result<void> result;
    ((result = result ? bind(++index, values) : result), ...);
    return result;
  }

  Result<void> bind(int index, std::string_view text);
  // Binds `text` without copying it: its bytes must stay in place, unchanged, until the statement is reset,
  // rebound or ends. For texts of many kilobytes written row after row.
  Result<void> bind_in_place(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::nullptr_t);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Runs one step: true when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Steps until the statement is done, ignoring any rows.
  Result<void> run();
  // Makes the statement ready to run again; bindings stay unless `clear_bindings`.
  void reset(bool clear_bindings = false);

  bool is_null(int column) const;
  // The storage class of a column of the current row (SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT,
  // SQLITE_BLOB or SQLITE_NULL), for readers that must refuse a value of the wrong kind.
  int column_type(int column) const;
  std::int64_t int64(int column) const;
  std::optional<std::int64_t> optional_int64(int column) const;
  // Text of a column as stored (bytes unchanged); the empty text for NULL.
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  // The same without a copy: valid until the statement steps, resets or ends.
  std::string_view text_view(int column) const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<StatementCache> home)
      : db_(db), stmt_(stmt), home_(std::move(home)) {}
  std::string error() const;
  void give_back();

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  std::weak_ptr<StatementCache> home_;
};

class Connection {
 public:
  // Opens `path` with the settings every connection on the database uses. The failure is the
  // library's open error text.
  static Result<Connection> open(const std::filesystem::path& path);

  // Runs a batch of statements without parameters.
  Result<void> exec(std::string_view sql);
  // A statement for `sql`: one this connection prepared before and has kept (parsing the text again costs more
  // than most of the statements take to run), else a new one.
  Result<Statement> prepare(std::string_view sql);

  // Prepares `sql`, binds `values` and runs it to the end.
  template <class... Values>
  Result<void> execute(std::string_view sql, const Values&... values) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_all(values...); !bound) return bound;
    return stmt->run();
  }

  // Prepares `sql` and binds `values`; the caller steps through the rows.
  template <class... Values>
  Result<Statement> query(std::string_view sql, const Values&... values) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt;
    if (auto bound = stmt->bind_all(values...); !bound) return fail(bound.error());
    return stmt;
  }

  // The text of the first column of the first row, or none when there is no row.
  template <class... Values>
  Result<std::optional<std::string>> query_text(std::string_view sql, const Values&... values) {
    auto stmt = query(sql, values...);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    return stmt->optional_text(0);
  }

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int changes() const;
  // "PRAGMA data_version": it differs from the value read before on this connection when another connection, of
  // this program or of another, has committed since; commits on this connection leave it as it is. A reader that
  // keeps what it read beside this value (and the connection) knows by it whether the file still holds that.
  Result<std::int64_t> data_version();
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // The library's message for the last failure on this connection.
  std::string error() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Connection(sqlite3* db);
  // Takes the kept statement for `sql`, or prepares its first statement; `whole` when that is all of `sql`.
  // SQLite's result code.
  int prepare_one(std::string_view sql, sqlite3_stmt** stmt, bool* whole);
  std::unique_ptr<sqlite3, Close> db_;
  // After db_: the kept statements are finalized before the connection closes.
  std::shared_ptr<StatementCache> statements_;
};

// A write transaction that rolls back unless committed. On a connection without an open transaction
// it is "BEGIN IMMEDIATE", so that a read followed by a write cannot be overtaken by another writer;
// inside a caller's transaction it is a savepoint, so that row helpers compose.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  Transaction(Connection& conn, bool is_savepoint) : conn_(&conn), is_savepoint_(is_savepoint) {}
  Connection* conn_;
  bool is_savepoint_;
  bool done_ = false;
};

// The error of a single-row query that found no row.
inline constexpr std::string_view kNoRowsError = "Query returned no rows";

}  // namespace db
