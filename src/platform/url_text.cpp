/*
 * Decodes percent-escapes in one pass and finds a query member by walking the "&"-separated pairs,
 * decoding each name before comparing it.
 */
#include "platform/url_text.h"

namespace url_text {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the "%": for "%4" the test 0 + 2 < 2 fails and the text is kept.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the digits, so a decoded byte is not read again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::optional<std::string> query_member(std::string_view query, std::string_view name) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (percent_decode(pair.substr(0, eq), true) == name) {
        // A member without "=" is present with an empty value, unlike a missing one.
        return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace url_text
