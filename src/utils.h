// Small text and path helpers shared by every module: the slash form of git paths, the canonical form of
// workspace folders, Unicode white-space trimming, UTF-8 repair and operating-system error texts.
// Pure functions; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace utils {

// Every backslash replaced by a slash; nothing else changes.
std::string normalize_git_path(std::string_view path);

// The canonical absolute path (links, "." and ".." resolved; the path must exist) as text, with bytes that
// are not valid UTF-8 replaced by U+FFFD; or the operating system's error text.
Result<std::string> canonical_workspace_path(std::string_view path);

// Unicode White_Space (the set str.trim-style trimming removes).
bool is_unicode_whitespace(char32_t code_point);

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);

// True when `text` is empty after trimming.
bool is_blank(std::string_view text);

// The trimmed text, or none when the value is absent or blank: "blank counts as absent".
std::optional<std::string> trimmed_non_blank(std::optional<std::string_view> text);

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The operating system's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int error_number);

}  // namespace utils
