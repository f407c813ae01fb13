/*
 * Passes one URL per connection between two processes of the same user over a Unix socket.
 * Listener::start claims the path and launches an accept loop, which gives each connection a
 * short-lived thread that checks the peer, reads its line, answers, and calls the handler.
 * send_url is the other end: it connects, writes the line and turns the answer into a Result.
 * Shutdown runs in order: a byte in a pipe ends the accept loop, the socket file is removed, and
 * destroying Impl joins the remaining peer threads.
 */
#include "platform/instance_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <system_error>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>


namespace instance_socket {
namespace {

constexpr std::string_view kScheme = "korvanth:";

std::string system_error(std::string_view action) { return fmt::format("{}: {}", action, std::strerror(errno)); }

// Owns one descriptor, with -1 meaning none. A move leaves -1 in the source, so a descriptor is
// closed once; declaring the moves also rules out copies.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero has to fit too, so a path as long as sun_path is already refused; the
  // memcpy below copies size + 1 bytes.
  if (text.size() >= sizeof(address.sun_path)) return fail("Instance socket path is too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeout(int fd, int seconds) {
  timeval tv{.tv_sec = seconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has hung up into an error return; without it
    // SIGPIPE would by default end the whole process. A send may take only part of the bytes,
    // hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line without its "\n"; nullopt when the peer sent more than `limit` bytes, nothing, or did not finish the
// line within `limit_time` (a peer that trickles bytes gets no more time than one that sends nothing).
std::optional<std::string> read_line(int fd, std::size_t limit, std::chrono::milliseconds limit_time) {
  const auto deadline = std::chrono::steady_clock::now() + limit_time;
  std::string line;
  char buffer[512];
  while (line.size() <= limit) {
    // The time left is worked out anew on each pass, so neither an interrupted call nor a small
    // chunk extends the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      // One read can carry the line past the limit before its newline is found, so the length is
      // checked again here. Bytes after the newline are dropped.
      return line.size() <= limit ? std::optional(line) : std::nullopt;
    }
  }
  return std::nullopt;
}

Result<Fd> connect_to(const std::filesystem::path& path) {
  auto address = address_of(path);
  if (!address) return fail(address.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(system_error("Failed to create socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(system_error("Failed to connect"));
  }
  return fd;
}

// The folder must be ours and closed to others, so that nobody else can plant or reach the socket.
Result<void> prepare_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error("Failed to create " + folder.string()));
  struct stat info{};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test. This
  // check also covers a folder that already existed, since EEXIST is let through above.
  if (::lstat(folder.c_str(), &info) != 0) return fail(system_error("Failed to inspect " + folder.string()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return fail("Unsafe instance socket folder: " + folder.string());
  if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return fail(system_error("Failed to protect " + folder.string()));
  return {};
}

}  // namespace

std::filesystem::path default_path(const std::filesystem::path& data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset. In the fallback the socket's parent is data_dir itself,
  // which Listener::start then narrows to mode 0700.
  if (runtime && *runtime) return std::filesystem::path(runtime) / "korvanth" / "instance.sock";
  return data_dir / "instance.sock";
}

bool is_app_url(std::string_view url) {
  // The bare scheme is refused: "korvanth:" is 9 bytes, while "KORVANTH:x" passes. Checking the
  // size first also keeps strncasecmp within the view, which need not end in a zero.
  if (url.size() > kMaxUrlBytes || url.size() <= kScheme.size()) return false;
  if (strncasecmp(url.data(), kScheme.data(), kScheme.size()) != 0) return false;
  for (const char c : url) {
    // A newline would end the line early on the socket. The cast matters where char is signed:
    // UTF-8 bytes from 0x80 up would be negative and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// How long one peer has to send its line; peers are served side by side, so an idle one holds up nobody else.
constexpr std::chrono::milliseconds kPeerTime{2000};
// Peers served at once; a connection beyond them is closed unanswered.
constexpr std::size_t kMaxPeers = 16;

struct Listener::Impl {
  std::filesystem::path path;
  UrlHandler on_url;
  Fd listen_fd;
  Fd stop_read, stop_write;
  ino_t inode = 0;
  std::thread thread;
  // The threads serving peers, each with the flag it sets when done; joined when done, and all at the end.
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> peers;

  // Runs before the members are destroyed, so on_url still exists for the threads being joined.
  ~Impl() { join_peers(false); }

  // Touches peers without a lock: the accept thread is the one user while it runs, and the
  // destructor gets here after joining it.
  void join_peers(bool finished_only) {
    for (auto it = peers.begin(); it != peers.end();) {
      if (finished_only && !it->second->load()) {
        ++it;
        continue;
      }
      it->first.join();
      it = peers.erase(it);
    }
  }

  void serve(Fd client) {
    // Finished threads keep their place in the list until joined, so they are cleared before
    // counting against kMaxPeers.
    join_peers(true);
    if (peers.size() >= kMaxPeers) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([this, client = std::move(client), done]() mutable {
        serve_one(client.get());
        client.reset();
        done->store(true);
      });
      peers.emplace_back(std::move(thread), std::move(done));
    } catch (const std::system_error&) {
      // No thread to spare: the peer is closed unanswered and may try again.
    }
  }

  void serve_one(int client) {
    set_timeout(client, 2);
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) return;
    const auto url = read_line(client, kMaxUrlBytes, kPeerTime);
    if (!url || !is_app_url(*url)) {
      write_all(client, "error: Not a korvanth: URL.\n");
      return;
    }
    // The answer goes out before the handler runs, so "ok" means accepted, not handled. Handlers
    // run on peer threads and may overlap; one that waits for the thread destroying the Listener
    // would deadlock.
    write_all(client, "ok\n");
    on_url(*url);
  }

  void run() {
    pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listening socket, so a stop request wins over waiting connections.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() >= 0) serve(std::move(client));
    }
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  const char stop = 1;
  [[maybe_unused]] const auto written = ::write(impl_->stop_write.get(), &stop, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  struct stat info{};
  // The inode is compared so that a socket another instance has since put at this path is not
  // deleted.
  if (::lstat(impl_->path.c_str(), &info) == 0 && info.st_ino == impl_->inode) ::unlink(impl_->path.c_str());
}

Result<std::unique_ptr<Listener>> Listener::start(std::filesystem::path path, UrlHandler on_url) {
  if (auto ready = prepare_folder(path.parent_path()); !ready) return fail(ready.error());
  auto address = address_of(path);
  if (!address) return fail(address.error());
  if (connect_to(path)) return fail("Another Korvanth instance is already running.");
  // Nobody answers: whatever is there is a leftover of an instance that ended without cleaning up.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error("Failed to remove stale " + path.string()));

  auto impl = std::make_unique<Impl>();
  impl->path = std::move(path);
  impl->on_url = std::move(on_url);
  impl->listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listen_fd.get() < 0) return fail(system_error("Failed to create socket"));
  if (::bind(impl->listen_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(system_error("Failed to bind " + impl->path.string()));
  }
  struct stat info{};
  // Done between bind and listen: no connection can succeed until listen, so the mode is already
  // 0600 by then.
  if (::chmod(impl->path.c_str(), 0600) != 0 || ::lstat(impl->path.c_str(), &info) != 0) {
    return fail(system_error("Failed to protect " + impl->path.string()));
  }
  impl->inode = info.st_ino;
  if (::listen(impl->listen_fd.get(), 8) != 0) return fail(system_error("Failed to listen"));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(system_error("Failed to create pipe"));
  impl->stop_read = Fd(pipe_fds[0]);
  impl->stop_write = Fd(pipe_fds[1]);
  // The raw pointer stays valid when the unique_ptr moves into the Listener, because the Impl
  // itself does not move; the destructor joins this thread before freeing it.
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Result<void> send_url(const std::filesystem::path& path, std::string_view url) {
  if (!is_app_url(url)) return fail(fmt::format("Not a korvanth: URL: {}", url.substr(0, 200)));
  auto fd = connect_to(path);
  if (!fd) return fail(std::string(kNotRunning));
  set_timeout(fd->get(), 5);
  if (!write_all(fd->get(), std::string(url) + "\n")) return fail(system_error("Failed to send the URL"));
  const auto answer = read_line(fd->get(), 1024, std::chrono::seconds(5));
  if (!answer) return fail("The running Korvanth did not answer.");
  if (*answer == "ok") return {};
  // Strips the 7 characters of "error: ", leaving "Not a korvanth: URL." as the failure text.
  return fail(answer->starts_with("error: ") ? answer->substr(7) : *answer);
}

}  // namespace instance_socket
