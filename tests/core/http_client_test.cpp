// The HTTP client's percent-encoding of query values and path segments.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "core/http_client.h"

namespace {

TEST(HttpClient, EscapeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view in, out;
  };
  for (const auto& [in, out] : std::initializer_list<Case>{
           {"", ""},
           {"AZaz09-._~", "AZaz09-._~"},
           {"a b/c?d&e=f#g", "a%20b%2Fc%3Fd%26e%3Df%23g"},
           {"100%", "100%25"},
           {"owner/repo+x", "owner%2Frepo%2Bx"},
           {"\xC3\xA9", "%C3%A9"},
           {std::string_view("a\0b", 3), "a%00b"},
       }) {
    EXPECT_EQ(http_client::escape(in), out) << in;
  }
}

}  // namespace
