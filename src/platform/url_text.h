// Reading the parts of a URL that the loopback servers see: percent-escapes and query members, read the way a
// browser reads them.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace url_text {

// `s` with each "%XX" escape replaced by its byte; a malformed escape is kept as it is. With `plus_as_space`
// (query members) "+" reads as a space.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// The value of the first member of `query` (the text after "?", without the "#" part) whose name is `name`,
// names and values decoded as a page's URLSearchParams decodes them; none when there is no such member.
std::optional<std::string> query_member(std::string_view query, std::string_view name);

}  // namespace url_text
