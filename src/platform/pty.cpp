#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/process.h"
#include "core/os_error.h"

extern char** environ;

namespace pty {


Result<std::shared_ptr<Terminal>> Terminal::spawn(const Options& options) {
  process::ignore_sigpipe();
  auto env = process::environment(options.env_add);

  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = options.size.rows;
  ws.ws_col = options.size.cols;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return fail(os_error::text(errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::string slave_name = ::ptsname(master) ? ::ptsname(master) : "";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The session is created before file actions run, so opening the terminal side makes it the
  // controlling terminal of the new session.
  posix_spawn_file_actions_addopen(&actions, 0, slave_name.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  auto pid = process::spawn_with_actions(options.program, options.args, env, actions, true);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (!pid) {
    ::close(master);
    return fail(pid.error());
  }
  return std::shared_ptr<Terminal>(new Terminal(*pid, master));
}

Terminal::~Terminal() { close(); }

std::size_t Terminal::read(char* buffer, std::size_t size) {
  while (true) {
    int fd;
    {
      // Output that is already there is taken at once: a fast writer keeps the terminal full, and a poll before
      // every read would double the system calls.
      std::lock_guard lock(mutex_);
      fd = master_fd_;
      if (fd < 0) return 0;
      ssize_t got = ::read(fd, buffer, size);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0 || (errno != EINTR && errno != EAGAIN)) return 0;  // EIO: the terminal side closed
    }
    // Poll outside the lock so that close() from another thread ends the wait within one tick; the
    // non-blocking read above runs under the lock, so it never touches a descriptor close() reused.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) return 0;
  }
}

Result<void> Terminal::write(std::string_view bytes) {
  // One writer at a time keeps each write's bytes together. While the program does not read its input
  // the write waits, but without the state lock, so that kill() and close() still get through.
  std::lock_guard writing(write_mutex_);
  while (!bytes.empty()) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (master_fd_ < 0) return fail("terminal closed");
      ssize_t put = ::write(master_fd_, bytes.data(), bytes.size());
      if (put > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (put < 0 && errno != EINTR && errno != EAGAIN) return fail(os_error::text(errno));
      fd = master_fd_;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) return fail(os_error::text(errno));
  }
  return {};
}

Result<void> Terminal::resize(Size size) {
  std::lock_guard lock(mutex_);
  if (master_fd_ < 0) return fail("terminal closed");
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_fd_, TIOCSWINSZ, &ws) != 0) return fail(os_error::text(errno));
  return {};
}

void Terminal::close() {
  std::lock_guard lock(mutex_);
  if (master_fd_ >= 0) ::close(master_fd_);
  master_fd_ = -1;
}

}  // namespace pty
