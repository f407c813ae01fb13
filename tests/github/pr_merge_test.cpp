// Readiness of a branch for a pull request, against real repositories with a local remote, and the
// merge and merged marking through a fake gh.
#include <gtest/gtest.h>

#include "print_result.h"

#include "core/git_libgit2.h"
#include "support/fake_gh.h"
#include "github/pr_merge.h"
#include "github_fixture.h"

namespace {

using ghtest::Args;
using ghtest::FakeGh;
using ghtest::GitHubWorkspace;
using github::BranchPullRequestInfo;
using github::PullRequestReadiness;

// A clone-like repository: "main" pushed to a bare "origin" whose default branch is known locally.
class Readiness : public ::testing::Test {
 protected:
  // Members are built in order of declaration: the folder must exist before the repository inside
  // it, and the data folder before the state that takes its path. Reordering the fields would
  // break this.
  Readiness()
      : repo(folder / "repo"),
        state(data.path(), {{"w1", ghtest::workspace_entry("w1", folder / "repo")}}, {}, {}) {
    testkit::GitRepo::bare(folder / "origin.git");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.git({"remote", "add", "origin", (folder / "origin.git").string()});
    repo.git({"push", "-q", "-u", "origin", "main"});
    // A push does not record the remote's default branch. This writes it to the local refs, so
    // that the base can be found without asking the remote.
    repo.git({"remote", "set-head", "origin", "main"});
  }
  PullRequestReadiness readiness() {
    // An error fails the test and yields a default value for the comparison that follows. The
    // message is read only when the check fails, so error() is not called on a success.
    auto answer = github::get_pull_request_readiness(state, "w1");
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(PullRequestReadiness{});
  }
  // Each commit writes its index into the file, so there is a change to commit. Use a new name for
  // each call: a second commits(1, "f") would write the same "0" and leave nothing to commit.
  void commits(int n, const std::string& name) {
    for (int i = 0; i < n; ++i) {
      repo.write(name + ".txt", std::to_string(i) + "\n");
      repo.commit_all(name + " " + std::to_string(i));
    }
  }

  testkit::TempDir folder;
  testkit::GitRepo repo;
  testkit::TempDir data;
  AppState state;
};

// The first flag compares the branch with its upstream and the second with the base. Pushing
// therefore clears the first and leaves the second set, as main still lacks the two commits.
TEST_F(Readiness, FollowsTheBranchThroughItsLife) {
  EXPECT_EQ(readiness(), (PullRequestReadiness{false, false, "main"})) << "main, in step with origin";
  repo.git({"checkout", "-q", "-b", "feature"});
  commits(2, "f");
  EXPECT_EQ(readiness(), (PullRequestReadiness{true, true, "main"})) << "two commits, never pushed";
  repo.git({"push", "-q", "-u", "origin", "feature"});
  EXPECT_EQ(readiness(), (PullRequestReadiness{false, true, "main"})) << "pushed";
  // A detached HEAD has no upstream to compare with, so the two commits that main lacks count as
  // unpushed again.
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(readiness(), (PullRequestReadiness{true, true, "main"})) << "detached: everything shippable is to push";
}

TEST_F(Readiness, WithoutOriginHeadTheRemoteNamesTheDefaultBranch) {
  // Removes the local record of the default branch, so the answer "main" has to come from the
  // remote itself.
  repo.git({"remote", "set-head", "origin", "--delete"});
  repo.git({"checkout", "-q", "-b", "feature"});
  commits(1, "f");
  EXPECT_EQ(readiness(), (PullRequestReadiness{true, true, "main"})) << "never pushed, one commit main lacks";
  repo.git({"push", "-q", "-u", "origin", "feature"});
  EXPECT_EQ(readiness(), (PullRequestReadiness{false, true, "main"}));
  // One commit past the upstream is enough to ask for a push again.
  commits(1, "g");
  EXPECT_EQ(readiness(), (PullRequestReadiness{true, true, "main"}));
}

TEST_F(Readiness, WithoutAnyBaseTheUpstreamCountsAndTheAnswerSaysWhy) {
  repo.git({"remote", "set-head", "origin", "--delete"});
  repo.git({"checkout", "-q", "-b", "feature"});
  // Git by default refuses to delete the branch that a remote's HEAD points to. Without this
  // setting the next push would fail.
  repo.git({"--git-dir", (folder / "origin.git").string(), "config", "receive.denyDeleteCurrent", "ignore"});
  // This also drops the local tracking ref, so origin offers no base any more, although a local
  // main still exists.
  repo.git({"push", "-q", "origin", "--delete", "main"});
  commits(1, "f");
  repo.git({"push", "-q", "-u", "origin", "feature"});
  const auto answer = github::get_pull_request_readiness(state, "w1");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The branch equals its upstream, so nothing is left to push. With no base to compare against,
  // the shippable commits are judged by the upstream too, and it lacks none.
  EXPECT_FALSE(answer->needs_push);
  EXPECT_FALSE(answer->has_shippable_commits);
  EXPECT_EQ(answer->base_branch, std::nullopt);
  ASSERT_TRUE(answer->no_base.has_value());
  // The explanation has to name the command that lets the user repair the missing default branch.
  EXPECT_NE(answer->no_base->find("git remote set-head origin --auto"), std::string::npos) << *answer->no_base;
}

TEST_F(Readiness, AheadCommitsAreCountedWhollyAndListedUpToTheLimit) {
  repo.git({"checkout", "-q", "-b", "feature"});
  // Pushed before the commits are made, so the upstream stands where main does and both counts
  // below come to 30.
  repo.git({"push", "-q", "-u", "origin", "feature"});
  commits(30, "f");
  auto opened = libgit2::open_repository(repo.path());
  ASSERT_TRUE(opened.has_value());
  // The limit cuts the list and not the count: with limit 1 the count stays 30 and the single
  // entry is the newest commit, "f 29", as numbering starts at 0.
  const auto ahead = github::collect_ahead_commits(opened->get(), 1);
  ASSERT_TRUE(ahead.has_value()) << ahead.error();
  EXPECT_EQ(ahead->count, 30u);
  ASSERT_EQ(ahead->entries.size(), 1u);
  EXPECT_EQ(ahead->entries[0].sha, repo.head());
  EXPECT_EQ(ahead->entries[0].summary, "f 29");
  // LocalOnly is enough here because the fixture recorded the remote's default branch.
  EXPECT_EQ(github::default_branch_ahead_count(opened->get(), git::find_base_branch(state, repo.path(), git::RemoteQuery::LocalOnly)),
            std::optional<std::uint64_t>(30u));
  EXPECT_EQ(github::collect_ahead_commits(opened->get(), 100)->entries.size(), 30u);
}

TEST_F(Readiness, AHistoryThatCannotBeReadIsAnErrorNotAnEmptyBranch) {
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.git({"push", "-q", "-u", "origin", "feature"});
  commits(3, "f");
  // The middle commit of the three the upstream lacks goes missing from the object store.
  const std::string middle = repo.git({"rev-parse", "HEAD~1"});
  // Git keeps a loose object in a folder named by the first two hex digits of its id, in a file
  // named by the other 38. This works because the commit was just made and has not been packed.
  std::filesystem::remove(repo.path() / ".git" / "objects" / middle.substr(0, 2) / middle.substr(2, 38));
  auto opened = libgit2::open_repository(repo.path());
  ASSERT_TRUE(opened.has_value());
  // The newest commit can still be read, but a count that stopped there would be wrong, so the
  // whole call fails, and readiness passes the failure on.
  EXPECT_FALSE(github::collect_ahead_commits(opened->get(), 10).has_value());
  EXPECT_FALSE(github::get_pull_request_readiness(state, "w1").has_value());
}

class Merge : public ::testing::Test {
 protected:
  void SetUp() override { ws.register_branch(); }
  FakeGh gh;
  GitHubWorkspace ws;
};

// The merge goes by the number in the stored row. Afterwards gh is asked for the record again, and
// that answer is both returned and saved.
TEST_F(Merge, MergesTheStoredPullRequestAndSavesGhsStateAfter) {
  ws.store_pr(4, "https://github.com/octo/hello/pull/4", "OPEN", "Add x", "Body");
  gh.reply({"pr", "merge"}, {.out = "✓ Merged pull request #4\n"});
  gh.reply({"pr", "view"}, {.out = R"({"number":4,"state":"MERGED","title":"Add x","url":"https://github.com/octo/hello/pull/4"})"});
  const BranchPullRequestInfo merged{4, "https://github.com/octo/hello/pull/4", "MERGED", "Add x"};
  // No method given means a merge commit: the command line below ends in --merge.
  EXPECT_EQ(github::merge_github_pull_request(ws.state, "w1", std::nullopt), Result<BranchPullRequestInfo>(merged));
  EXPECT_EQ(ws.stored_pr(), merged);
  // The record from gh has no description, so saving it must leave the stored one untouched.
  EXPECT_EQ(ws.stored_description(), "Body");
  const auto runs = gh.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, (Args{"pr", "merge", "4", "--repo", "octo/hello", "--merge"}));
  EXPECT_EQ(runs[1].args, (Args{"pr", "view", "--repo", "octo/hello", "--json", "url,number,state,title", "4"}));

  // The row already says MERGED by now and the merge is still sent to gh: the stored state does
  // not stop it.
  for (const std::string method : {"squash", "rebase"}) {
    FakeGh fresh;
    fresh.reply({"pr", "merge"}, {});
    fresh.reply({"pr", "view"}, {.out = R"({"number":4,"state":"MERGED","title":"Add x","url":"u"})"});
    ASSERT_TRUE(github::merge_github_pull_request(ws.state, "w1", method).has_value());
    // The method is the last argument of the first call, as a flag of the same name.
    EXPECT_EQ(fresh.runs().at(0).args.back(), "--" + method);
  }
}

TEST_F(Merge, RefusalsBeforeGhStarts) {
  // The method is valid here, so the refusal comes from the missing row. The next check has a row
  // with an address but no number, which is not enough to merge by.
  EXPECT_EQ(github::merge_github_pull_request(ws.state, "w1", "merge").error(), "No pull request found for this workspace.");
  ws.store_pr(std::nullopt, "https://github.com/octo/hello/pull/4", "OPEN", "Add x");
  EXPECT_EQ(github::merge_github_pull_request(ws.state, "w1", "merge").error(), "Pull request number is missing.");
  ws.store_pr(4, "https://github.com/octo/hello/pull/4", "OPEN", "Add x");
  // The method becomes a flag for gh, so only the exact lower-case words pass. An empty string is
  // refused as well; leaving the method out is what selects the default.
  for (const std::string method : {"Squash", "", "--admin", "merge --admin"}) {
    EXPECT_EQ(github::merge_github_pull_request(ws.state, "w1", method).error(), "Unknown merge method: " + method);
  }
  EXPECT_EQ(github::merge_github_pull_request(ws.state, "nope", std::nullopt).error(), "workspace not found");
  // Covers every refusal above: each must happen before gh is started.
  EXPECT_TRUE(gh.runs().empty());
  EXPECT_EQ(ws.stored_pr(), (BranchPullRequestInfo{4, "https://github.com/octo/hello/pull/4", "OPEN", "Add x"}));
}

TEST_F(Merge, FailuresLeaveTheRowAsItWas) {
  const BranchPullRequestInfo open{4, "u4", "OPEN", "Add x"};
  ws.store_pr(4, "u4", "OPEN", "Add x");
  struct Case {
    std::string what;
    ghtest::Reply merge;
    ghtest::Reply view;
    std::string error;
  };
  // The reason is taken from stderr, else from stdout, both trimmed, else a fixed text is used. In
  // the last case the merge itself succeeded but the record could not be read back; the row then
  // stays OPEN instead of being marked on a guess.
  for (const auto& c : std::vector<Case>{
           {"refused with a reason", {.err = "Pull request is not mergeable: checks pending\n", .code = 1}, {},
            "Pull request is not mergeable: checks pending"},
           {"refused on stdout", {.out = " conflicts \n", .code = 1}, {}, "conflicts"},
           {"refused silently", {.code = 1}, {}, "GitHub CLI merge failed."},
           {"merged, then not found", {}, {.code = 1}, "Could not load pull request after merge."},
       }) {
    gh.reply({"pr", "merge"}, c.merge);
    gh.reply({"pr", "view"}, c.view);
    EXPECT_EQ(github::merge_github_pull_request(ws.state, "w1", std::nullopt).error(), c.error) << c.what;
    EXPECT_EQ(ws.stored_pr(), open) << c.what;
  }
  // The reply is a success, so the error that follows can only come from the detached HEAD.
  gh.reply({"pr", "merge"}, {});
  ws.repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(github::merge_github_pull_request(ws.state, "w1", std::nullopt).error(),
            "Checkout a branch before creating a pull request.");
  EXPECT_EQ(ws.stored_pr(), open);
}

TEST_F(Merge, MarkingMergedTakesGhsRecordOnlyWhenGhSaysMerged) {
  struct Case {
    std::string what;
    bool stored;
    ghtest::Reply view;
    Args selector;
    BranchPullRequestInfo answer;
  };
  // The state is compared without regard to case, and it is returned and saved in gh's own
  // spelling, "merged".
  const ghtest::Reply merged_lower{.out = R"({"number":4,"state":"merged","title":"From gh","url":"https://gh/4"})"};
  const ghtest::Reply still_open{.out = R"({"number":4,"state":"OPEN","title":"From gh","url":"https://gh/4"})"};
  // With a stored number the lookup uses it; without one it uses the branch name. If gh does not
  // confirm the merge, the stored fields are kept and only the state becomes MERGED, so "From gh"
  // does not replace "Stored".
  for (const auto& c : std::vector<Case>{
           {"gh says merged, in any case", true, merged_lower, {"4"}, {4, "https://gh/4", "merged", "From gh"}},
           {"gh says open: the stored fields, marked", true, still_open, {"4"}, {4, "u4", "MERGED", "Stored"}},
           {"nothing stored, nothing found", false, {.code = 1}, {"--", "main"}, {{}, {}, "MERGED", {}}},
       }) {
    // Each case needs its own workspace, because the marking is saved and would otherwise be seen
    // by the next case.
    GitHubWorkspace fresh_ws;
    fresh_ws.register_branch();
    if (c.stored) fresh_ws.store_pr(4, "u4", "OPEN", "Stored");
    FakeGh fresh;
    fresh.reply({"pr", "view"}, c.view);
    EXPECT_EQ(github::mark_branch_merged(fresh_ws.state, "w1"), Result<BranchPullRequestInfo>(c.answer)) << c.what;
    EXPECT_EQ(fresh.runs().at(0).args.back(), c.selector.back()) << c.what;
    // When nothing was stored or found, the answer holds only a state, so reading the row back
    // cannot return the same value.
    if (c.answer.pr_number || c.answer.pr_url) {
      EXPECT_EQ(fresh_ws.stored_pr(), c.answer) << c.what;
    } else {
      EXPECT_EQ(fresh_ws.stored_pr(), std::nullopt) << c.what << ": a row with neither number nor address reads as none";
    }
  }
}

}  // namespace
