// Connections kept open between operations, for writers that run often on a large table (the thread saves).
// Opening a connection costs the schema check and the write-ahead log's set-up, and closing the last one folds
// the log back into the file and syncs it again; a kept connection pays both once. A lease hands out an idle
// connection on the same file, or opens one; it goes back when the lease ends, and is closed after a few seconds
// idle (the last close folds the log into the file and removes it, so no log lies beside the file between bursts
// of saves, where a file put in its place would read it). A connection whose file was
// replaced or removed since it was opened is closed instead of used (leaving the log files under the file's
// name alone: they may be a new file's now), so a set-aside or rebuilt file is never written through an old
// handle.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/result.h"
#include "db/db.h"

namespace db::kept_connections {

// A connection lent for one operation; returned to the kept ones when the lease ends. A connection left inside a
// transaction (a failed write) is rolled back before it is kept.
class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  struct FileId {
    std::uintmax_t device = 0, inode = 0;
  };
  Lease(std::filesystem::path path, FileId id, std::unique_ptr<Connection> conn)
      : path_(std::move(path)), id_(id), conn_(std::move(conn)) {}
  std::filesystem::path path_;
  FileId id_;
  std::unique_ptr<Connection> conn_;
  friend struct Pool;
};

// A connection on `path` for one operation: a kept one when there is one for the same file, else a new one with
// the schema checked (db::schema::open_initialized; its error text unchanged).
Result<Lease> lease(const std::filesystem::path& path);

// Closes every kept connection (their write-ahead logs are folded into the files as the last one closes).
void close_all();

}  // namespace db::kept_connections
