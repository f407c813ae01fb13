/*
 * Reads whole files into strings and replaces whole files, using POSIX descriptors. Both readers
 * share read_all, which hands back the errno value so that each can decide what a failure means.
 * The writer fills a temporary sibling and renames it over the target only once every earlier step
 * has succeeded, so the order of its steps matters.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "text.h"

namespace file_io {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// Closes the descriptor when dropped.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view content) {
  // A write may take fewer bytes than offered, so the part taken is cut off and the rest offered
  // again: of 10 bytes with 4 taken, 6 go to the next call. Empty content succeeds without a call.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

namespace {

// Reads the whole file; on failure answers none with the errno value in `error`.
std::optional<std::string> read_all(const fs::path& path, int& error) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied before `file` is dropped, because the close in its destructor may change errno.
      error = errno;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> read_bytes(const fs::path& path) {
  int error = 0;
  auto bytes = read_all(path, error);
  if (!bytes) return fail(std::strerror(error));
  return std::move(*bytes);
}

Result<std::string> read_text_if_exists(const fs::path& path) {
  int error = 0;
  auto bytes = read_all(path, error);
  if (!bytes) {
    // Only a missing file counts as empty text; other failures, such as denied permission, stay
    // errors.
    if (error == ENOENT) return std::string();
    return fail(std::strerror(error));
  }
  if (!text::is_valid_utf8(*bytes)) return fail("the file is not valid UTF-8 text");
  return std::move(*bytes);
}

Result<void> write_atomically(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::path target = path;
  // Renaming onto a symbolic link would replace the link itself, so the link is resolved first.
  if (fs::is_symlink(path, ec)) {
    target = fs::weakly_canonical(path, ec);
    if (ec) return fail(ec.message());
  }
  std::string temp = (target.parent_path() / fmt::format(".{}.tmp-XXXXXX", target.filename().string())).string();
  Fd file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) return fail(errno_text());

  struct stat old {};
  bool ok = true;
  // mkostemp creates the file with mode 0600, which a new target keeps. For an existing target the
  // mask drops the file type bits: 0100644 becomes 0644.
  if (::stat(target.c_str(), &old) == 0) ok = ::fchmod(file.fd, old.st_mode & 07777) == 0;
  ok = ok && write_all(file.fd, content) && ::fsync(file.fd) == 0;
  const int close_result = ::close(file.fd);
  // Keeps the destructor from closing the same number again, which another thread may have been
  // given by then.
  file.fd = -1;
  ok = ok && close_result == 0 && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    // Taken before unlink, which may change errno.
    std::string error = errno_text();
    ::unlink(temp.c_str());
    return fail(error);
  }
  return {};
}

}  // namespace file_io
