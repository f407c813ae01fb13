#include "core/utils.h"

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

TEST(Utils, BlankCountsAsAbsent) {
  EXPECT_EQ(utils::trimmed_non_blank(std::nullopt), std::nullopt);
  EXPECT_EQ(utils::trimmed_non_blank(""), std::nullopt);
  EXPECT_EQ(utils::trimmed_non_blank(" \t\u3000 "), std::nullopt);
  EXPECT_EQ(utils::trimmed_non_blank(" key\u00a0"), "key");
}

}  // namespace
