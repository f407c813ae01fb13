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

// Plain http is taken only to this machine, read from the parsed address: its host, never its first characters.
TEST(HttpClient, HttpsOrPlainHttpToThisMachineOnly) {
  struct Case {
    std::string_view url;
    bool taken;
  };
  for (const auto& [url, taken] : std::initializer_list<Case>{
           {"https://updates.example.com/x", true},
           {"HTTPS://updates.example.com", true},
           {"http://127.0.0.1:8080/feed", true},
           {"http://127.1.2.3/feed", true},
           {"http://localhost/feed", true},
           {"http://LOCALHOST:9/feed", true},
           {"http://[::1]:8080/feed", true},
           {"http://127.0.0.1", true},
           {"http://127.0.0.1@192.0.2.2/feed", false},
           {"http://user:pw@localhost/feed", false},
           {"http://127.0.0.1.example.com/feed", false},
           {"http://localhost.example.com/feed", false},
           {"http://localhostx/feed", false},
           {"http://127.0.0.1\\@192.0.2.2/", false},
           {"http://[::1].example.com/", false},
           {"http://192.0.2.2/feed", false},
           {"ftp://127.0.0.1/", false},
           {"https://", false},
           {"", false},
       }) {
    EXPECT_EQ(http_client::is_https_or_loopback_http(url), taken) << url;
  }
}
