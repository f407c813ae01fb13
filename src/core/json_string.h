// One JSON string as this program writes it. The JSON writer (json_read::compact and pretty) uses it, and so do
// the payloads that are written member by member because they are large and frequent (terminal output).
#pragma once
#include <string>
#include <string_view>

namespace json_read {

// Appends `text` as a JSON string: bytes that are not UTF-8 replaced by U+FFFD, quotes, backslashes and control
// characters escaped (\b \f \n \r \t, the others as \u00XX), everything else as it is.
void append_string(std::string& out, std::string_view text);

}  // namespace json_read
