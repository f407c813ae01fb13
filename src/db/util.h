// Text helpers of the database rows.
#pragma once
#include <string>
#include <string_view>

namespace db::util {

// The form under which repository rows are matched by remote: white space trimmed from both ends,
// lower-cased (full Unicode lower-casing), then one trailing ".git" removed, then one trailing "/"
// removed. URLs that differ only in those respects give the same text.
std::string normalize_remote_url(std::string_view url);

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as text, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// True when `text` is empty or only Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace db::util
