// Small text helpers over UTF-8: validity, Unicode white space, lossy conversion of paths.
// "White space" means the Unicode White_Space property, as users and the agents' files expect.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length in bytes of the well-formed code point that starts `bytes`; 0 when it is ill-formed or
// `bytes` is empty.
std::size_t utf8_sequence_length(std::string_view bytes);

// The number of code points in `s`, which must be valid UTF-8.
std::size_t char_count(std::string_view s);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without leading and trailing white space. `s` must be valid UTF-8.
std::string_view trim(std::string_view s);

// True when `s` is empty or only white space.
bool is_blank(std::string_view s);

// `s` with every white-space code point removed.
std::string remove_white_space(std::string_view s);

// Where the first white-space code point of `s` starts; npos when there is none.
std::size_t find_white_space(std::string_view s);

// True when `s` holds a white-space code point anywhere.
bool contains_white_space(std::string_view s);

// `s` with the ASCII letters A-Z lower-cased; every other byte is kept as it is.
std::string ascii_lower(std::string_view s);

// Where the run of ASCII bytes of `bytes` that starts at `from` ends.
std::size_t ascii_run_end(std::string_view bytes, std::size_t from);

// `bytes` as text, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// A path as text, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace text
