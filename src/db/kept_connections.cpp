#include "db/kept_connections.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db/schema.h"

namespace db::kept_connections {

namespace fs = std::filesystem;

namespace {

// At most this many idle connections are kept, over all files: the program uses one database file; tests and
// benchmarks that make many are not left holding a handle on each.
constexpr std::size_t kKeptAtMost = 4;

// A connection idle this long is closed: the last close folds the write-ahead log into the file and removes it.
constexpr auto kIdleClose = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;
using FileId = Lease::FileId;

struct Kept {
  fs::path path;
  FileId id;
  std::unique_ptr<Connection> conn;
  Clock::time_point since;
  std::uint64_t serial = 0;
};

std::mutex& kept_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Kept>& kept() {
  static auto* connections = new std::vector<Kept>();  // never destroyed: leases may end during exit
  return *connections;
}
// How many connections are kept, read without the lock so that opens on other paths pay nothing.
std::atomic<std::size_t> kept_count{0};

// The device and inode of the file at `path`; none when nothing is there.
std::optional<FileId> identify(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino)};
}

// Closes a connection whose file is no longer the one at the path. SQLite neither checkpoints nor removes the log of
// a moved or removed database when it closes, and that log still lies under the path's name, where the file now
// there would read it: the log is folded into the old file (wherever it is now) and emptied first.
void close_stale(std::unique_ptr<Connection> conn) {
  if (conn) (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Moves the kept connections that `take` selects out of the list; the caller closes them outside the lock.
template <typename Take>
std::vector<Kept> take_kept(Take&& take) {
  std::vector<Kept> taken;
  auto& connections = kept();
  for (auto it = connections.begin(); it != connections.end();) {
    if (take(*it)) {
      taken.push_back(std::move(*it));
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
  kept_count = connections.size();
  return taken;
}

// Closes connections that have been idle for kIdleClose; started with the first kept connection.
void close_when_idle() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      std::unique_lock lock(kept_mutex());
      std::condition_variable_any woken;  // nothing wakes it early: it only sleeps until the next deadline
      for (;;) {
        const auto now = Clock::now();
        auto next = now + kIdleClose;
        std::vector<Kept> closing = take_kept([&](const Kept& one) { return now - one.since >= kIdleClose; });
        for (const Kept& one : kept()) next = std::min(next, one.since + kIdleClose);
        lock.unlock();
        closing.clear();
        lock.lock();
        woken.wait_until(lock, next);
      }
    }).detach();
  });
}

}  // namespace

struct Pool {
  static Lease make(fs::path path, FileId id, std::unique_ptr<Connection> conn, std::uint64_t serial) {
    return Lease(std::move(path), id, std::move(conn), serial);
  }
};

Result<Lease> lease(const fs::path& path) {
  const std::optional<FileId> now_at_path = identify(path);
  std::vector<Kept> stale;  // closed outside the lock, before the path is opened anew
  {
    std::lock_guard lock(kept_mutex());
    auto& connections = kept();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (it->path == path && now_at_path && it->id == *now_at_path) {
        Lease found = Pool::make(path, it->id, std::move(it->conn), it->serial);
        connections.erase(it);
        kept_count = connections.size();
        return found;
      }
    }
    stale = take_kept([&](const Kept& one) { return one.path == path; });
  }
  for (Kept& one : stale) close_stale(std::move(one.conn));
  auto opened = schema::open_initialized(path);
  if (!opened) return fail(opened.error());
  // The file the connection opened (made by the open when there was none): its identity is checked on each use.
  const std::optional<FileId> opened_id = identify(path);
  static std::atomic<std::uint64_t> opened_count{0};
  return Pool::make(path, opened_id.value_or(FileId{}), std::make_unique<Connection>(std::move(*opened)),
                    ++opened_count);
}

Lease::~Lease() {
  if (!conn_) return;
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  // Replaced or removed while lent: closed now, before anything opens the path again, so that its log files
  // (which still carry the old file's name) go with it.
  if (identify(path_) != std::optional<FileId>(id_)) {
    close_stale(std::move(conn_));
    return;
  }
  std::unique_ptr<Connection> evicted;  // closed after the lock is released
  std::lock_guard lock(kept_mutex());
  auto& connections = kept();
  if (connections.size() >= kKeptAtMost) {
    evicted = std::move(connections.front().conn);
    connections.erase(connections.begin());
  }
  connections.push_back({std::move(path_), id_, std::move(conn_), Clock::now(), serial_});
  kept_count = connections.size();
  close_when_idle();
}

void close_replaced(const fs::path& path) {
  if (kept_count == 0) return;
  std::vector<Kept> stale;
  {
    std::lock_guard lock(kept_mutex());
    std::optional<FileId> now_at_path;
    bool looked = false;
    stale = take_kept([&](const Kept& one) {
      if (one.path != path) return false;
      if (!looked) {
        now_at_path = identify(path);
        looked = true;
      }
      return !now_at_path || one.id != *now_at_path;
    });
  }
  for (Kept& one : stale) close_stale(std::move(one.conn));
}

void close_all() {
  std::vector<Kept> closing;
  std::lock_guard lock(kept_mutex());
  closing.swap(kept());
  kept_count = 0;
}

}  // namespace db::kept_connections
