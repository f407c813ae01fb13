// Path and text helpers shared by every module: the slash form of git paths, the canonical form of
// workspace folders, "blank counts as absent", and operating-system error texts.
// (UTF-8 validity, white-space trimming and lossy conversion live in module `text`.)
// Pure functions; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace utils {

// Every backslash replaced by a slash; nothing else changes.
std::string normalize_git_path(std::string_view path);
// Raw path bytes (as git or the file system gives them) as text: bytes that are not valid UTF-8 replaced by
// U+FFFD, then normalize_git_path's slashes, in one copy.
std::string git_path_text(std::string_view raw);

// The canonical absolute path (links, "." and ".." resolved; the path must exist) as text, with bytes that
// are not valid UTF-8 replaced by U+FFFD; or the operating system's error text.
Result<std::string> canonical_workspace_path(std::string_view path);

// The text trimmed of white space, or none when it is absent or blank: "blank counts as absent".
std::optional<std::string> trimmed_non_blank(std::optional<std::string_view> text);

// The operating system's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int error_number);

}  // namespace utils
