/*
 * Runs the stage, unstage, revert and discard commands on real files and compares git's short
 * status and the ledger afterwards. Each command is expected to refresh the ledger when it
 * succeeds and to leave it alone when it fails, so both are read after each run. The table test
 * reuses one repository and resets it between cases. Later tests cover ignored folders, a locked
 * index, a repository without commits, and the answers the page receives.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "git/git_stage.h"
#include "workspace_repo_fixture.h"

namespace {

using git2test::Rows;
using git2test::WorkspaceRepo;

// Both files are committed with known one-line contents, so a status line for either comes from
// the test's own change.
class GitStage : public WorkspaceRepo {
 protected:
  // Two committed files and the workspace's branch row.
  void SetUp() override {
    repo_.write("tracked.txt", "one\n");
    repo_.write("other.txt", "x\n");
    repo_.commit_all("base");
    register_branch();
  }
};

TEST_F(GitStage, EachCommandChangesItsPathAndRefreshesTheLedger) {
  struct Case {
    std::string name;
    std::function<void(testkit::GitRepo&)> prepare;
    std::function<Result<void>(AppState&)> run;
    std::string status_after;
    Rows ledger_after;
  };
  const std::vector<Case> cases = {
      {"stage one file",
       [](auto& r) {
         // Both files change but one is staged, so the other must keep its mark in the second
         // column.
         r.write("tracked.txt", "two\n");
         r.write("other.txt", "y\n");
       },
       [](auto& s) { return git::stage_git_file(s, "w1", "tracked.txt"); }, " M other.txt\nM  tracked.txt"},
      {"stage all: new, changed and deleted",
       [](auto& r) {
         r.write("tracked.txt", "two\n");
         r.remove("other.txt");
         r.write("dir/new.txt", "n\n");
       },
       [](auto& s) { return git::stage_git_all(s, "w1"); }, "A  dir/new.txt\nD  other.txt\nM  tracked.txt"},
      {"unstage one file",
       [](auto& r) {
         r.write("tracked.txt", "two\n");
         r.git({"add", "tracked.txt"});
       },
       [](auto& s) { return git::unstage_git_file(s, "w1", "tracked.txt"); }, " M tracked.txt"},
      {"revert a staged and changed file",
       [](auto& r) {
         // Puts one version in the index and another in the working tree. A revert has to drop
         // both to reach an empty status.
         r.write("tracked.txt", "two\n");
         r.git({"add", "tracked.txt"});
         r.write("tracked.txt", "three\n");
       },
       [](auto& s) { return git::revert_git_file(s, "w1", "tracked.txt"); }, ""},
      {"revert an untracked file removes it",
       [](auto& r) { r.write("loose.txt", "l\n"); },
       [](auto& s) { return git::revert_git_file(s, "w1", "loose.txt"); }, ""},
      {"discard keeps the staged change",
       [](auto& r) {
         // Discarding takes the file back to the index and not to the last commit: "three" goes,
         // the staged "two" stays.
         r.write("tracked.txt", "two\n");
         r.git({"add", "tracked.txt"});
         r.write("tracked.txt", "three\n");
       },
       [](auto& s) { return git::discard_unstaged_git_file(s, "w1", "tracked.txt"); }, "M  tracked.txt"},
      {"discard an untracked file removes it",
       [](auto& r) { r.write("loose.txt", "l\n"); },
       [](auto& s) { return git::discard_unstaged_git_file(s, "w1", "loose.txt"); }, ""},
      {"a path with pattern characters names that file alone",
       [](auto& r) {
         // As a pattern "*" would match keep.txt as well and remove it. Its survival shows that
         // the path is taken literally.
         r.write("*", "star\n");
         r.write("keep.txt", "k\n");
       },
       [](auto& s) { return git::revert_git_file(s, "w1", "*"); }, "?? keep.txt"},
      {"a path that begins with a dash is a path",
       [](auto& r) { r.write("-n", "dash\n"); },
       [](auto& s) { return git::stage_git_file(s, "w1", "-n"); }, "A  -n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset restores the index and tracked files, and the clean removes untracked files and
    // folders. Both are needed, as a file left over from one case would add a status line to the
    // next.
    repo_.git({"reset", "--quiet", "--hard"});
    repo_.git({"clean", "--quiet", "-f", "-d"});
    c.prepare(repo_);
    auto done = c.run(*state_);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(status(), c.status_after);
    // The ledger follows at once: one live row per changed path, none left over.
    const auto rows = ledger_rows();
    // Lines are separated and not ended by newlines, so two changed paths have one newline and
    // give 1 + 1 = 2 rows. An empty status has to give 0, hence the condition.
    EXPECT_EQ(rows.size(), static_cast<size_t>(std::count(c.status_after.begin(), c.status_after.end(), '\n') +
                                               (c.status_after.empty() ? 0 : 1)));
  }
  EXPECT_EQ(repo_.read("tracked.txt"), "one\n");
}

TEST_F(GitStage, RevertAllRemovesUntrackedFoldersButNotIgnoredOnes) {
  repo_.write(".gitignore", "build/\n");
  // The ignore file is committed, so the revert does not remove it as untracked and the rule for
  // build/ still holds while files are cleaned.
  repo_.commit_all("ignore build");
  repo_.write("tracked.txt", "two\n");
  repo_.git({"add", "tracked.txt"});
  repo_.write("scratch/deep/file.txt", "s\n");
  repo_.write("build/out.o", "o\n");
  ASSERT_TRUE(git::revert_git_all(*state_, "w1"));
  EXPECT_EQ(status(), "");
  EXPECT_FALSE(std::filesystem::exists(repo_ / "scratch"));
  EXPECT_TRUE(std::filesystem::exists(repo_ / "build/out.o"));
  EXPECT_TRUE(ledger_rows().empty());
}

TEST_F(GitStage, ALockedIndexFailsWithGitsTextAndLeavesTheLedger) {
  repo_.write("tracked.txt", "two\n");
  ASSERT_TRUE(git::stage_git_file(*state_, "w1", "other.txt"));  // records the unstaged change
  const Rows before = ledger_rows();
  ASSERT_EQ(before.size(), 1u);
  // Git creates this file itself before it writes the index and gives up if it already exists, so
  // each command below that updates the index must fail.
  repo_.write(".git/index.lock", "");
  repo_.write("tracked.txt", "three\n");

  struct Case {
    std::string name;
    std::function<Result<void>()> run;
  };
  const std::vector<Case> cases = {
      {"stage", [&] { return git::stage_git_file(*state_, "w1", "tracked.txt"); }},
      {"stage all", [&] { return git::stage_git_all(*state_, "w1"); }},
      {"revert (the clean fallback has nothing to remove)",
       [&] { return git::revert_git_file(*state_, "w1", "tracked.txt"); }},
      {"discard (likewise)", [&] { return git::discard_unstaged_git_file(*state_, "w1", "tracked.txt"); }},
      {"revert all", [&] { return git::revert_git_all(*state_, "w1"); }},
  };
  // The cases can share one repository because none of them may change anything; the file and the
  // ledger are compared again after each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.run();
    ASSERT_FALSE(done.has_value());
    // Reverting and discarding fall back to a clean that finds nothing to do. The first failure
    // still has to be the one reported, not hidden by that fallback.
    EXPECT_NE(done.error().find("index.lock': File exists"), std::string::npos) << done.error();
    EXPECT_EQ(repo_.read("tracked.txt"), "three\n");
    EXPECT_EQ(ledger_rows(), before);
  }
}

class BeforeTheFirstCommit : public WorkspaceRepo {};

// Without a commit there is no HEAD to restore the index entry from, so unstaging has to remove
// the entry. The file stays on disk as untracked, and kept.txt stays staged.
TEST_F(BeforeTheFirstCommit, UnstagingTakesTheFileOutOfTheIndex) {
  repo_.write("new.txt", "n\n");
  repo_.write("kept.txt", "k\n");
  repo_.git({"add", "new.txt", "kept.txt"});
  EXPECT_EQ(call("unstage_git_file", {{"workspaceId", "w1"}, {"path", "new.txt"}}), "null");
  EXPECT_EQ(status(), "A  kept.txt\n?? new.txt");
  EXPECT_EQ(repo_.read("new.txt"), "n\n");
}

TEST_F(GitStage, LookupFailuresAndArgumentsThroughThePage) {
  EXPECT_EQ(call("stage_git_file", {{"workspaceId", "nope"}, {"path", "a"}}), "workspace not found");
  EXPECT_EQ(call("revert_git_all", {{"workspaceId", "lost"}}), "Git root not found: sub");
  // Leaving out the path is an argument error that names the key and the command, not a failure
  // from git.
  EXPECT_EQ(call("discard_unstaged_git_file", {{"workspaceId", "w1"}}),
            "invalid args `path` for command `discard_unstaged_git_file`: command discard_unstaged_git_file missing "
            "required key path");
  repo_.write("tracked.txt", "two\n");
  EXPECT_EQ(call("stage_git_all", {{"workspaceId", "w1"}}), "null");
}

}  // namespace
