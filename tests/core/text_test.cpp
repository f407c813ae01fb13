#include "core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const auto& [in, out] : std::initializer_list<Case>{
           {"", ""},
           {"   ", ""},
           {" \t\r\n\v\fx y\n", "x y"},
           {"\u00a0\u2003name\u3000\u2029", "name"},
           {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not white space
           {"\xff \xfe", "\xff \xfe"},                          // broken bytes stop the trim
           {" \xe2\x80", "\xe2\x80"},
           {"\u00e9 ", "\u00e9"},
       }) {
    EXPECT_EQ(text::trim(in), out) << in;
  }
  EXPECT_TRUE(text::is_blank(" \u00a0\n"));
  EXPECT_FALSE(text::is_blank(" . "));
}

TEST(Text, LossyUtf8ReplacesEachMaximalBadSequenceOnce) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  constexpr std::string_view R = "\xEF\xBF\xBD";
  for (const auto& [in, out] : std::initializer_list<Case>{
           {"plain \u00e9\u65e5\U0001f642", "plain \u00e9\u65e5\U0001f642"},
           {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
           {"\xe2\x82", R},                          // truncated three-byte sequence: one replacement
           {"\xe2\x82" "A", "\xEF\xBF\xBD" "A"},
           {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead: each byte
           {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
           {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
           {"\xf0\x9f\x99", R},
       }) {
    EXPECT_EQ(text::to_utf8_lossy(in), out);
    EXPECT_EQ(text::is_valid_utf8(in), in == out);
  }
}

// ASCII is scanned eight bytes at a time: a character outside ASCII must be found at every offset, inside and
// after a run.
TEST(Text, Utf8CheckFindsEachCharacterWhereverItSitsInALongRun) {
  constexpr std::string_view R = "\xEF\xBF\xBD";
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string before(at, 'a'), after(19 - at, 'b');
    for (std::string_view inserted : {"\xff", "\xc3\xa9", "\xe2\x82", "\xf0\x9f\x99\x82"}) {
      const std::string in = before + std::string(inserted) + after;
      const bool valid = inserted == "\xc3\xa9" || inserted == "\xf0\x9f\x99\x82";
      EXPECT_EQ(text::is_valid_utf8(in), valid) << at;
      EXPECT_EQ(text::to_utf8_lossy(in), valid ? in : before + std::string(R) + after) << at;
    }
  }
}

TEST(Text, AsciiLowerChangesOnlyAsciiLetters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const auto& [in, out] : std::initializer_list<Case>{
           {"", ""},
           {"HTTPS://Example.COM", "https://example.com"},
           {"@[`{ az09-_", "@[`{ az09-_"},                   // neighbours of A-Z stay
           {"ÉTÉ ÿÃ", "ÉtÉ ÿÃ"},  // non-ASCII bytes stay
       }) {
    EXPECT_EQ(text::ascii_lower(in), out) << in;
  }
}

}  // namespace
