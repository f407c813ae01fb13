/*
 * Runs commit, push, pull and sync on a workspace repository and checks two things after each:
 * where the branch heads stand, and which ledger rows are committed or pushed. Expected heads are
 * read with git itself, so the commands are not checked against their own answers. A commit adds
 * committed rows and a push turns them into pushed ones, while a failed push, a pull and a sync
 * leave the rows as they were. A second clone provides the foreign commits that cause rejections
 * and merges.
 */
#include <gtest/gtest.h>

#include "git/git_remote_ops.h"
#include "workspace_repo_fixture.h"

namespace {

using git2test::Rows;
using git2test::WorkspaceRepo;

class GitRemoteOps : public WorkspaceRepo {
 protected:
  // The base commit comes before the branch is registered, so a.txt with its single line is not
  // among the committed rows that the tests expect later.
  void SetUp() override {
    repo_.write("a.txt", "1\n");
    repo_.commit_all("base");
    register_branch();
  }
  // Asks the remote repository itself rather than the local origin/main, which could be out of
  // date. origin_ must be set before this is called.
  std::string origin_main() { return testkit::run_git(origin_, {"rev-parse", "main"}); }
};

TEST_F(GitRemoteOps, CommitAnswersTheNewHeadAndRecordsItsFiles) {
  repo_.write("a.txt", "1\n2\n3\n");
  repo_.write("b.txt", "b\n");
  repo_.git({"add", "a.txt", "b.txt"});
  auto sha = git::commit_git(*state_, "w1", "two files");
  ASSERT_TRUE(sha.has_value()) << sha.error();
  EXPECT_EQ(*sha, repo_.head());
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%s"}), "two files");
  // Counts are added and deleted lines against the parent commit: a.txt grows from one line to
  // three, giving 2 and 0, and the new b.txt has one line, giving 1 and 0.
  EXPECT_EQ(section("committed"), (Rows{{"a.txt", 2, 0, "committed", "M"}, {"b.txt", 1, 0, "committed", "A"}}));

  auto nothing = git::commit_git(*state_, "w1", "nothing staged");
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "On branch main\nnothing to commit, working tree clean") << "git prints it on stdout";
  // Stages a real change first, so that the empty message is the only reason left for git to
  // refuse.
  repo_.write("a.txt", "1\n");
  repo_.git({"add", "a.txt"});
  auto unnamed = git::commit_git(*state_, "w1", "");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error(), "Aborting commit due to empty commit message.");
  EXPECT_EQ(repo_.head(), *sha);
}

TEST_F(GitRemoteOps, FirstPushSetsTheUpstreamAndMovesCommittedRowsToPushed) {
  origin_ = repo_.add_bare_remote("origin");
  repo_.write("a.txt", "1\n2\n");
  repo_.git({"add", "a.txt"});
  ASSERT_TRUE(git::commit_git(*state_, "w1", "grow"));
  // Makes sure a row is there to move; otherwise an empty committed section after the push would
  // prove nothing.
  ASSERT_EQ(section("committed").size(), 1u);

  ASSERT_TRUE(git::push_git(*state_, "w1"));
  EXPECT_EQ(origin_main(), repo_.head());
  EXPECT_EQ(repo_.git({"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");
  EXPECT_TRUE(section("committed").empty());
  EXPECT_EQ(section("pushed"), (Rows{{"a.txt", 1, 0, "pushed", "M"}}));
}

TEST_F(GitRemoteOps, ARejectedPushKeepsTheCommittedRows) {
  add_origin_and_push();
  auto other = other_clone();
  other.write("c.txt", "c\n");
  other.commit_all("elsewhere");
  // The remote's main now holds a commit this repository lacks, so the coming push is not a
  // fast-forward and git rejects it.
  other.git({"push", "--quiet", "origin", "main"});
  const std::string remote_head = origin_main();

  repo_.write("a.txt", "1\n2\n");
  repo_.git({"add", "a.txt"});
  ASSERT_TRUE(git::commit_git(*state_, "w1", "local"));
  auto pushed = git::push_git(*state_, "w1");
  ASSERT_FALSE(pushed.has_value());
  EXPECT_NE(pushed.error().find("[rejected]"), std::string::npos) << pushed.error();
  EXPECT_EQ(origin_main(), remote_head);
  EXPECT_EQ(section("committed").size(), 1u);
  EXPECT_TRUE(section("pushed").empty());
}

TEST_F(GitRemoteOps, SyncPushesOnlyAfterASuccessfulPullAndLeavesTheLedger) {
  origin_ = repo_.add_bare_remote("origin");
  repo_.git({"push", "--quiet", "origin", "main"});  // no upstream yet: a pull has nothing to pull from
  repo_.write("a.txt", "1\n2\n");
  repo_.git({"add", "a.txt"});
  ASSERT_TRUE(git::commit_git(*state_, "w1", "local"));
  // Taken after the local commit, while the remote is still at base. A push in spite of the failed
  // pull would change this value.
  const std::string before = origin_main();

  auto failed = git::sync_git(*state_, "w1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("There is no tracking information for the current branch."), std::string::npos)
      << failed.error();
  EXPECT_EQ(origin_main(), before) << "a failed pull pushes nothing";

  repo_.git({"branch", "--quiet", "--set-upstream-to=origin/main"});
  auto other = other_clone();
  other.write("c.txt", "c\n");
  other.commit_all("elsewhere");
  other.git({"push", "--quiet", "origin", "main"});
  // Both sides have a commit of their own by now. Git can refuse to pull diverged branches when no
  // strategy is configured; this one makes it merge.
  repo_.git({"config", "pull.rebase", "false"});
  ASSERT_TRUE(git::sync_git(*state_, "w1")) << "pulls the other commit, merges and pushes";
  EXPECT_EQ(origin_main(), repo_.head());
  EXPECT_EQ(section("committed").size(), 1u) << "a sync does not mark rows pushed";
  EXPECT_TRUE(section("pushed").empty());
}

TEST_F(GitRemoteOps, PullAndLookupFailures) {
  EXPECT_EQ(call("pull_git", {{"workspaceId", "nope"}}), "workspace not found");
  EXPECT_EQ(call("push_git", {{"workspaceId", "lost"}}), "Git root not found: sub");
  // Has to come before the remote is added below, since it depends on w1 having none.
  EXPECT_EQ(call("push_git", {{"workspaceId", "w1"}}), "No git remote configured.");
  add_origin_and_push();
  auto other = other_clone();
  other.write("c.txt", "c\n");
  other.commit_all("elsewhere");
  other.git({"push", "--quiet", "origin", "main"});
  const Rows before = ledger_rows();
  // A command without a result answers JSON null, so the text "null" means success here.
  EXPECT_EQ(call("pull_git", {{"workspaceId", "w1"}}), "null");
  EXPECT_EQ(repo_.read("c.txt"), "c\n");
  EXPECT_EQ(ledger_rows(), before) << "a pull leaves the ledger";
  repo_.write("a.txt", "9\n");
  repo_.git({"add", "a.txt"});
  const std::string answer = call("commit_git", {{"workspaceId", "w1"}, {"message", "m"}});
  // The page gets the new head as a JSON string, hence the added quotes.
  EXPECT_EQ(answer, "\"" + repo_.head() + "\"");
}

}  // namespace
