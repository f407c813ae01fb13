#include "utils.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

TEST(Utils, NormalizeGitPathTurnsEveryBackslashIntoASlash) {
  EXPECT_EQ(utils::normalize_git_path("a\\\\b\\c/d"), "a//b/c/d");
  EXPECT_EQ(utils::normalize_git_path(" x\\ "), " x/ ");
  EXPECT_EQ(utils::normalize_git_path(""), "");
}

TEST(Utils, CanonicalWorkspacePath) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "real" / "inner");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(utils::canonical_workspace_path((dir / "link").string()), (dir / "real").string());
  EXPECT_EQ(utils::canonical_workspace_path((dir / "link" / "inner" / ".." / ".").string()), (dir / "real").string());

  auto missing = utils::canonical_workspace_path((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  auto loop = utils::canonical_workspace_path((dir / "loop").string());
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error(), "Too many levels of symbolic links");

  // A folder name that is not UTF-8 comes back with the replacement character.
  const std::string odd = (dir / "caf\xe9").string();
  std::filesystem::create_directory(odd);
  EXPECT_EQ(utils::canonical_workspace_path(odd), (dir / "caf\xEF\xBF\xBD").string());
}

TEST(Utils, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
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
    EXPECT_EQ(utils::trim(in), out) << in;
  }
  EXPECT_TRUE(utils::is_blank(" \u00a0\n"));
  EXPECT_FALSE(utils::is_blank(" . "));
  EXPECT_EQ(utils::trimmed_non_blank(std::nullopt), std::nullopt);
  EXPECT_EQ(utils::trimmed_non_blank(" \t "), std::nullopt);
  EXPECT_EQ(utils::trimmed_non_blank(" key "), "key");
}

TEST(Utils, LossyUtf8ReplacesEachMaximalBadSequenceOnce) {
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
    EXPECT_EQ(utils::to_utf8_lossy(in), out);
    EXPECT_EQ(utils::is_valid_utf8(in), in == out);
  }
}

}  // namespace
