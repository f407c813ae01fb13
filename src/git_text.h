// Text helpers of the git module: git and libgit2 hand out bytes, the results carry UTF-8 text.
#pragma once
#include <string>
#include <string_view>

namespace git {

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` without leading and trailing white space.
std::string_view trim(std::string_view text);

// `path` with every backslash turned into "/".
std::string slash_path(std::string path);

}  // namespace git
