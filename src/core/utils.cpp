/*
 * Brings paths, optional text and errno values into one form, so that callers can compare and show
 * them without handling each variant.
 */
#include "core/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/text.h"
#include "core/disk_full.h"
#include "core/os_error.h"

namespace utils {

namespace {
std::string with_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}
}  // namespace

std::string normalize_git_path(std::string_view path) { return with_slashes(std::string(path)); }

std::string git_path_text(std::string_view raw) { return with_slashes(text::to_utf8_lossy(raw)); }

Result<std::string> canonical_workspace_path(std::string_view path) {
  const std::string input(path);
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(input.c_str(), nullptr), &std::free);
  if (!resolved) return fail(os_error_text(errno));
  return text::to_utf8_lossy(resolved.get());
}

std::optional<std::string> trimmed_non_blank(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string os_error_text(int error_number) {
  // A full disk gets the program's own fixed text; other errno values get the text from os_error.
  if (error_number == ENOSPC) return std::string(disk_full::kText);
  return os_error::text(error_number);
}

}  // namespace utils
