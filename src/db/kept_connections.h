// Connections kept open between operations, for writers that run often on a large table (the thread saves come
// every 800 ms while an agent streams; the git status updates the branch file-change ledger every 3 seconds). Opening a connection costs the schema check and the write-ahead log's
// set-up, and closing the last one folds the log back into the file and syncs it again; a kept connection pays
// both once, and a save costs one commit.
//
// A kept connection keeps the file's "-wal" and "-shm" files beside the path, and SQLite ties them to the path's
// name, not to the file: a database moved in at the path (a restored backup) would be read through the old
// file's log by whatever opens it next. So a kept connection is used only while the file at the path is the one
// it opened (same device and inode, checked on every use), and every connection that opens the path
// (db::Connection::open) first closes the idle kept ones whose file was replaced or removed, after folding their
// log into the old file and emptying it (SQLite leaves the log of a moved file as it is when it closes), before
// anything opens the new file. Idle connections are closed after a few seconds, so no log lies beside the file between bursts of saves.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/result.h"
#include "db/db.h"

namespace db::kept_connections {

// A connection lent for one operation; returned to the kept ones when the lease ends, unless its file was
// replaced or removed meanwhile (then it is closed). A connection left inside a transaction (a failed write) is
// rolled back before it is kept.
class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  // A number that no other connection of this program has had: a reader that keeps what it read beside the
  // connection's "PRAGMA data_version" knows by it that a later value comes from the same connection.
  std::uint64_t serial() const { return serial_; }

  struct FileId {
    std::uintmax_t device = 0, inode = 0;
    bool operator==(const FileId&) const = default;
  };

 private:
  Lease(std::filesystem::path path, FileId id, std::unique_ptr<Connection> conn, std::uint64_t serial)
      : path_(std::move(path)), id_(id), conn_(std::move(conn)), serial_(serial) {}
  std::filesystem::path path_;
  FileId id_;
  std::unique_ptr<Connection> conn_;
  std::uint64_t serial_;
  friend struct Pool;
};

// A connection on `path` for one operation: a kept one on the file now at the path when there is one, else a new
// one with the schema checked (db::schema::open_initialized; its error text unchanged).
Result<Lease> lease(const std::filesystem::path& path);

// Closes the idle kept connections on `path` whose file is no longer the one at the path (replaced, or removed).
// Called before any connection opens the path; cheap when nothing is kept.
void close_replaced(const std::filesystem::path& path);

// Closes every idle kept connection (their logs are folded into the files as the last one closes).
void close_all();

}  // namespace db::kept_connections
