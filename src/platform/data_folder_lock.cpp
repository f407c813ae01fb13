#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/os_error.h"
#include "core/text.h"

namespace data_folder_lock {

namespace {

// What the holder recorded, or a plain description while it has not written it yet.
std::string holder_text(int fd) {
  char buffer[512];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  std::string_view text = n > 0 ? std::string_view(buffer, static_cast<std::size_t>(n)) : std::string_view();
  text = text::trim(text);
  return text.empty() ? "another Korvanth program" : std::string(text);
}

}  // namespace

Result<std::unique_ptr<Lock>> Lock::take(const std::filesystem::path& dir, std::string_view holder) {
  const std::filesystem::path path = dir / kFileName;
  // Close-on-exec: a child (an agent, a git hook) must not keep the folder locked after the program is gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("cannot lock {}: {}", text::path_text(path), os_error::text(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    std::string error = saved == EWOULDBLOCK
                            ? fmt::format("Korvanth is already running with the data folder {}: {}. Use that one, "
                                          "or stop it first.",
                                          text::path_text(dir), holder_text(fd))
                            : fmt::format("cannot lock {}: {}", text::path_text(path), os_error::text(saved));
    ::close(fd);
    return fail(std::move(error));
  }
  std::unique_ptr<Lock> lock(new Lock(fd));
  lock->describe(holder);
  return lock;
}

Lock::~Lock() { ::close(fd_); }

void Lock::describe(std::string_view holder) {
  // Written over the old text and then cut to length, so a reader never sees an empty file in between.
  const std::string line = fmt::format("{}\n", holder);
  if (::pwrite(fd_, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size())) {
    (void)::ftruncate(fd_, static_cast<off_t>(line.size()));
  }
}

}  // namespace data_folder_lock
