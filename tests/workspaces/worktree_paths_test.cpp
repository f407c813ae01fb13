/*
 * Checks how worktree folders are chosen: the home directory comes from the environment, a
 * repository or branch name is reduced to one folder name, and a numeric suffix avoids folders
 * that exist. The naming tests compare strings only, while the uniqueness tests create real
 * folders, and there each expectation depends on those made before it.
 */
#include "workspaces/worktree_paths.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(HomeDir, TakesTrimmedHomeThenUserProfile) {
  struct Case { std::optional<std::string> home, profile; std::string expected; };
  for (const auto& c : std::initializer_list<Case>{
           {"  /home/a b  ", "/x", "/home/a b"},
           {" \t ", " /profile ", "/profile"},
           {std::nullopt, "/profile", "/profile"},
           {std::nullopt, std::nullopt, "Unable to resolve home directory."},
           {"", "  ", "Unable to resolve home directory."},
       }) {
    testkit::ScopedEnv env("HOME", c.home);
    env.set("USERPROFILE", c.profile);
    auto home = worktree_paths::resolve_home_dir();
    // Folds value and error into one string, so failing cases fit the same table.
    EXPECT_EQ(home ? home->string() : home.error(), c.expected);
  }
}

TEST(WorktreePaths, SanitisedNamesUnderTheFixedTree) {
  testkit::ScopedEnv env("HOME", "/h");
  // The space and the "!" each become "-", and the trailing one is trimmed. A name with nothing
  // left, like "---", falls back to "repo".
  EXPECT_EQ(*worktree_paths::worktree_repo_dir("My Repo!"), fs::path("/h/korvanth/worktrees/My-Repo"));
  EXPECT_EQ(*worktree_paths::worktree_repo_dir("---"), fs::path("/h/korvanth/worktrees/repo"));
  EXPECT_EQ(*worktree_paths::scratchpad_dir(), fs::path("/h/korvanth/scratchpad"));
}

// Only the part after the last "/" counts. When trimming leaves nothing, as for "..", the name is
// "worktree", so the result cannot point at a parent folder.
TEST(WorktreePaths, FolderNameFromBranch) {
  struct Case { std::string branch, folder; };
  for (const auto& [branch, folder] : std::initializer_list<Case>{
           {"feature/login-form", "login-form"},
           {"feature/a b", "a-b"},
           {"feature/", "worktree"},
           {"\xD0\xBF\xD1\x80\xD0\xB8", "worktree"},  // non-Latin letters become "-" and are trimmed
           {"x/caf\xC3\xA9-bar", "caf--bar"},              // one "-" per character, inner runs kept
           {"..", "worktree"},
           {"v1.2_rc", "v1.2_rc"},
       }) {
    EXPECT_EQ(workspaces::worktree_dir_name_from_branch(branch), folder) << branch;
  }
}

TEST(WorktreePaths, UniquePathsSkipTakenNames) {
  testkit::TempDir dir;
  fs::create_directories(dir / "x");
  fs::create_directories(dir / "x-2");
  // Numbering starts at 2: "x" and "x-2" exist, so "x-3" is the first free name.
  EXPECT_EQ(workspaces::unique_worktree_path(dir.path(), "x"), dir / "x-3");
  EXPECT_EQ(workspaces::unique_worktree_path(dir.path(), "y"), dir / "y");
  // A link that points nowhere counts as free.
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_EQ(workspaces::unique_worktree_path(dir.path(), "dangling"), dir / "dangling");

  // A rename that maps to the worktree's own folder keeps it.
  EXPECT_EQ(*workspaces::unique_worktree_path_for_rename(dir.path(), "x", dir / "x"), dir / "x");
  // The current folder is a different one here, so "x" counts as taken.
  EXPECT_EQ(*workspaces::unique_worktree_path_for_rename(dir.path(), "x", dir / "other"), dir / "x-3");

  EXPECT_EQ(workspaces::build_clone_destination_path(dir.path(), "  "), dir / "copy");
  fs::create_directories(dir / "copy");
  EXPECT_EQ(workspaces::build_clone_destination_path(dir.path(), ""), dir / "copy-2");
  // Unlike in a branch name, the "/" is replaced and the text before it is kept.
  EXPECT_EQ(workspaces::build_clone_destination_path(dir.path(), "my/copy"), dir / "my-copy");
}

TEST(WorktreePaths, RenameFailsWhenEveryCandidateIsTaken) {
  testkit::TempDir dir;
  fs::create_directories(dir / "n");
  // Together with "n" this uses up each candidate, since the suffixes end at 999.
  for (int i = 2; i <= 999; ++i) fs::create_directories(dir / ("n-" + std::to_string(i)));
  // With no free name the plain variant returns the base path although it exists; only the rename
  // variant reports an error.
  EXPECT_EQ(workspaces::unique_worktree_path(dir.path(), "n"), dir / "n");
  auto r = workspaces::unique_worktree_path_for_rename(dir.path(), "n", dir / "elsewhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to find an available worktree path under " + dir.path().string() + ".");
}
