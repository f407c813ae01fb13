#include "core/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/text.h"
#include "core/utils.h"

namespace file_io {

namespace fs = std::filesystem;

namespace {

// Reads `fd` to its end; on failure answers none with the errno value in `error`. Leaves `fd` open.
std::optional<std::string> read_to_end(int fd, int& error) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads the whole file; on failure answers none with the errno value in `error`.
std::optional<std::string> read_all(const fs::path& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  auto out = read_to_end(fd, error);
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_bytes(const fs::path& path) {
  int error = 0;
  auto bytes = read_all(path, error);
  if (!bytes) return fail(utils::os_error_text(error));
  return std::move(*bytes);
}

Result<std::string> read_fd(int fd) {
  int error = 0;
  auto bytes = read_to_end(fd, error);
  if (!bytes) return fail(utils::os_error_text(error));
  return std::move(*bytes);
}

Result<std::string> read_text_if_exists(const fs::path& path) {
  int error = 0;
  auto bytes = read_all(path, error);
  if (!bytes) {
    if (error == ENOENT) return std::string();
    return fail(utils::os_error_text(error));
  }
  if (!text::is_valid_utf8(*bytes)) return fail("the file is not valid UTF-8 text");
  return std::move(*bytes);
}

}  // namespace file_io
