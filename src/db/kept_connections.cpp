#include "db/kept_connections.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "db/schema.h"

namespace db::kept_connections {

namespace fs = std::filesystem;

namespace {

// At most this many idle connections are kept, over all files: the program uses one database file; tests and
// benchmarks that make many are not left holding a handle on each.
constexpr std::size_t kKeptAtMost = 4;

// A connection idle this long is closed: the last close folds the write-ahead log into the file and removes it,
// so that between bursts of saves no log lies beside the file (a file put in its place is then read as it is).
constexpr auto kIdleClose = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

struct Kept {
  fs::path path;
  std::uintmax_t device = 0, inode = 0;
  std::unique_ptr<Connection> conn;
  Clock::time_point since;
};

std::mutex& kept_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Kept>& kept() {
  static auto* connections = new std::vector<Kept>();  // never destroyed: leases may end during exit
  return *connections;
}

// Closes connections that have been idle for kIdleClose; started with the first kept connection. Holds the lock
// while it looks, and closes outside it.
void close_when_idle() {
  static std::condition_variable_any* woken = new std::condition_variable_any();
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      std::unique_lock lock(kept_mutex());
      for (;;) {
        auto& connections = kept();
        std::vector<Kept> closing;
        const auto now = Clock::now();
        auto next = now + kIdleClose;
        for (auto it = connections.begin(); it != connections.end();) {
          if (now - it->since >= kIdleClose) {
            closing.push_back(std::move(*it));
            it = connections.erase(it);
          } else {
            next = std::min(next, it->since + kIdleClose);
            ++it;
          }
        }
        lock.unlock();
        closing.clear();
        lock.lock();
        woken->wait_until(lock, next);
      }
    }).detach();
  });
}

// The device and inode of the file at `path`; none when it does not exist.
bool identify(const fs::path& path, std::uintmax_t& device, std::uintmax_t& inode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  device = info.st_dev;
  inode = info.st_ino;
  return true;
}

}  // namespace

struct Pool {
  static Lease make(fs::path path, std::uintmax_t device, std::uintmax_t inode, std::unique_ptr<Connection> conn) {
    return Lease(std::move(path), Lease::FileId{device, inode}, std::move(conn));
  }
};

Result<Lease> lease(const fs::path& path) {
  std::uintmax_t device = 0, inode = 0;
  const bool exists = identify(path, device, inode);
  std::vector<Kept> stale;  // closed outside the lock
  {
    std::lock_guard lock(kept_mutex());
    auto& connections = kept();
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->path != path) {
        ++it;
        continue;
      }
      if (exists && it->device == device && it->inode == inode) {
        Lease found = Pool::make(path, device, inode, std::move(it->conn));
        connections.erase(it);
        return found;
      }
      stale.push_back(std::move(*it));
      it = connections.erase(it);
    }
  }
  // Closing the last connection on a file deletes the write-ahead log and shared-memory files by name, and those
  // names are now the new file's: a stale connection keeps them.
  for (Kept& old : stale) {
    int persist = 1;
    sqlite3_file_control(old.conn->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  stale.clear();
  auto opened = schema::open_initialized(path);
  if (!opened) return fail(opened.error());
  identify(path, device, inode);
  return Pool::make(path, device, inode, std::make_unique<Connection>(std::move(*opened)));
}

Lease::~Lease() {
  if (!conn_) return;
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  std::unique_ptr<Connection> evicted;
  std::lock_guard lock(kept_mutex());
  auto& connections = kept();
  if (connections.size() >= kKeptAtMost) {
    evicted = std::move(connections.front().conn);
    connections.erase(connections.begin());
  }
  connections.push_back({std::move(path_), id_.device, id_.inode, std::move(conn_), Clock::now()});
  close_when_idle();
}

void close_all() {
  std::vector<Kept> closing;
  std::lock_guard lock(kept_mutex());
  closing.swap(kept());
}

}  // namespace db::kept_connections
