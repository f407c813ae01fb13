// The pull request of a workspace's branch: gh's answer read, looked up and stored in the branch row.
#include <gtest/gtest.h>

#include "print_result.h"

#include "support/fake_gh.h"
#include "github/pull_request.h"
#include "github_fixture.h"

namespace {

using ghtest::Args;
using ghtest::FakeGh;
using ghtest::GitHubWorkspace;
using github::BranchPullRequestInfo;
using github::GhPrJson;

// The arguments common to every lookup, whether by number or by branch. Tests compare the whole
// list, so a change in the order or in the requested fields fails them.
const std::vector<std::string> kViewByNumber = {"pr", "view", "--repo", "octo/hello", "--json", "url,number,state,title"};

// Works on a copy and puts the selector last: {"4"} ends the command in `title 4`, {"--", "main"}
// in `title -- main`.
Args view_args(const std::vector<std::string>& selector) {
  Args args = kViewByNumber;
  args.insert(args.end(), selector.begin(), selector.end());
  return args;
}

// Parsing alone, with no gh started. Blank output has its own message; any other unusable output,
// an empty array included, shares one.
TEST(ParseGhPrJson, AnObjectOrTheFirstOfAnArray) {
  const GhPrJson pr{"https://github.com/octo/hello/pull/5", 5, "OPEN", "Add x"};
  // The additional key "extra" must be ignored.
  const std::string object = R"({"number":5,"state":"OPEN","title":"Add x","url":"https://github.com/octo/hello/pull/5","extra":1})";
  struct Case {
    std::string output;
    Result<GhPrJson> parsed;
  };
  const std::string bad = "Failed to parse GitHub PR response.";
  // Of an array only the first element counts, so number 6 is dropped. A missing title fails the
  // whole parse, and so do the numbers -5 and 0: a pull request number starts at 1.
  for (const auto& [output, parsed] : std::vector<Case>{
           {object + "\n", pr},
           {"[" + object + R"(,{"number":6,"state":"OPEN","title":"b","url":"u"}])", pr},
           {" \n\t", fail("GitHub CLI returned an empty PR response.")},
           {"[]", fail(bad)},
           {"no pull requests found for branch \"x\"", fail(bad)},
           {R"({"number":5,"state":"OPEN","url":"u"})", fail(bad)},
           {R"({"number":-5,"state":"OPEN","title":"t","url":"u"})", fail(bad)},
           {R"({"number":0,"state":"OPEN","title":"t","url":"u"})", fail(bad)},
       }) {
    EXPECT_EQ(github::parse_gh_pr_json(output), parsed) << output;
  }
}

// GoogleTest builds a new fixture for each test, so recorded runs and stored rows do not carry
// over from one test to the next.
class WorkspacePullRequest : public ::testing::Test {
 protected:
  void SetUp() override { ws.register_branch(); }
  // Keeps the three forms of `refresh` apart: true asks gh even when a row is stored, while false
  // and nullopt are content with the stored row.
  Result<std::optional<BranchPullRequestInfo>> get(std::optional<bool> refresh) {
    return github::get_workspace_pull_request(ws.state, "w1", refresh);
  }
  FakeGh gh;
  GitHubWorkspace ws;
};

TEST_F(WorkspacePullRequest, AStoredRowIsAnsweredWithoutStartingGh) {
  ws.store_pr(4, "https://github.com/octo/hello/pull/4", "OPEN", "Stored");
  const BranchPullRequestInfo stored{4, "https://github.com/octo/hello/pull/4", "OPEN", "Stored"};
  EXPECT_EQ(get(std::nullopt), (Result<std::optional<BranchPullRequestInfo>>(stored)));
  EXPECT_EQ(get(false), (Result<std::optional<BranchPullRequestInfo>>(stored)));
  EXPECT_TRUE(gh.runs().empty());
}

// Title, state and address all differ between the stored row and gh's reply, so each compared
// field shows which side it came from.
TEST_F(WorkspacePullRequest, RefreshLooksTheStoredNumberUpAndSavesGhsState) {
  ws.store_pr(4, "https://github.com/octo/hello/pull/4", "OPEN", "Stored", "The description");
  gh.reply({"pr", "view"}, {.out = R"({"number":4,"state":"MERGED","title":"Renamed","url":"https://x/4"})"});
  const BranchPullRequestInfo merged{4, "https://x/4", "MERGED", "Renamed"};
  EXPECT_EQ(get(true), (Result<std::optional<BranchPullRequestInfo>>(merged)));
  // The stored number is the selector, not the branch that is checked out.
  EXPECT_EQ(gh.runs().at(0).args, view_args({"4"}));
  EXPECT_EQ(gh.runs().at(0).env.at("cwd"), ws.repo.path().string());
  // The answer is also written back, so a later call without refresh would see MERGED.
  EXPECT_EQ(ws.stored_pr(), merged);
  EXPECT_EQ(ws.stored_description(), "The description") << "a lookup keeps the description of the creation";
}

TEST_F(WorkspacePullRequest, WithoutAStoredRowGhIsAskedByBranch) {
  // Branch names reach gh after "--": a branch is never read as an option.
  for (const std::string branch : {"feature/x", "--help"}) {
    SCOPED_TRACE(branch);
    // A new fake for each branch, so that the count of runs below covers this round only.
    FakeGh fresh;
    // Plumbing commands write the full ref name, since `git branch` would take "--help" as an
    // option. The ref is created first, while HEAD still resolves to a commit; pointing HEAD at a
    // missing branch first would leave nothing to resolve.
    ws.repo.git({"update-ref", "refs/heads/" + branch, "HEAD"});
    ws.repo.git({"symbolic-ref", "HEAD", "refs/heads/" + branch});
    // Exit code 1 with this message means that there is no pull request, and is answered as an
    // empty optional rather than as an error.
    fresh.reply({"pr", "view"}, {.err = "no pull requests found for branch\n", .code = 1});
    EXPECT_EQ(get(true), (Result<std::optional<BranchPullRequestInfo>>(std::nullopt)));
    EXPECT_EQ(get(std::nullopt), (Result<std::optional<BranchPullRequestInfo>>(std::nullopt)));
    const auto runs = fresh.runs();
    // Stops the test before runs[0] is read from a list that may be empty.
    ASSERT_EQ(runs.size(), 2u) << "nothing stored: every call asks gh";
    EXPECT_EQ(runs[0].args, view_args({"--", branch}));
    EXPECT_EQ(ws.stored_pr(), std::nullopt) << "a lookup that finds nothing leaves the row as it was";
  }
}

// An address alone is enough to count as stored, so false returns it with the other fields empty.
// Without a number, a refresh has to select by branch, here main.
TEST_F(WorkspacePullRequest, ARowWithOnlyAnAddressIsLookedUpByBranch) {
  ws.store_pr(std::nullopt, "https://github.com/octo/hello/pull/9", std::nullopt, std::nullopt);
  EXPECT_EQ(get(false), (Result<std::optional<BranchPullRequestInfo>>(
                            BranchPullRequestInfo{std::nullopt, "https://github.com/octo/hello/pull/9", {}, {}})));
  gh.reply({"pr", "view"}, {.out = R"([{"number":9,"state":"OPEN","title":"T","url":"https://github.com/octo/hello/pull/9"}])"});
  EXPECT_EQ(get(true).value(), (BranchPullRequestInfo{9, "https://github.com/octo/hello/pull/9", "OPEN", "T"}));
  EXPECT_EQ(gh.runs().at(0).args, view_args({"--", "main"}));
}

// Here gh succeeds but prints nothing usable. The parser reports these outputs as failures, yet
// the lookup falls back to the stored row instead of passing the error on.
TEST_F(WorkspacePullRequest, GhOutputThatIsNoPullRequestKeepsTheStoredOne) {
  ws.store_pr(4, "u4", "OPEN", "Stored");
  for (const std::string out : {"[]", "not json", ""}) {
    gh.reply({"pr", "view"}, {.out = out});
    EXPECT_EQ(get(true).value(), (BranchPullRequestInfo{4, "u4", "OPEN", "Stored"})) << out;
  }
}

// A repository without a GitHub remote has no pull request: answered as none (the page polls every
// worktree), without starting gh; a stored row is still answered.
TEST_F(WorkspacePullRequest, ARepositoryWithoutAGitHubRemoteHasNone) {
  struct Case {
    std::string name;
    std::vector<std::string> git;
  };
  // The cases build on each other: the first removes origin, which frees the name for the second
  // to add it again with another host.
  for (const auto& c : std::vector<Case>{
           {"no remote", {"remote", "remove", "origin"}},
           {"not GitHub", {"remote", "add", "origin", "https://gitlab.example/octo/hello.git"}},
       }) {
    ws.repo.git(c.git);
    EXPECT_EQ(get(true), (Result<std::optional<BranchPullRequestInfo>>(std::nullopt))) << c.name;
    EXPECT_EQ(get(false), (Result<std::optional<BranchPullRequestInfo>>(std::nullopt))) << c.name;
  }
  ws.store_pr(4, "u4", "OPEN", "Stored");
  EXPECT_EQ(get(false).value(), (BranchPullRequestInfo{4, "u4", "OPEN", "Stored"}));
  // Covers all the calls above, the refreshing ones included: the remote is checked before gh
  // would be started.
  EXPECT_TRUE(gh.runs().empty());
}

TEST_F(WorkspacePullRequest, ErrorsOfTheLookup) {
  ws.store_pr(4, "u4", "OPEN", "Stored");
  {
    // Stands for a machine without gh, for this block only. Just the start of the message is
    // compared, as the rest is the reason for the failed start.
    FakeGh missing(/*installed=*/false);
    auto answer = get(true);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Failed to run gh: ")) << answer.error();
  }
  // The stored number 4 would be enough to select the pull request, but a refresh on a detached
  // HEAD fails all the same.
  ws.repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(get(true).error(), "Checkout a branch before creating a pull request.");
  EXPECT_EQ(github::get_workspace_pull_request(ws.state, "nope", false).error(), "workspace not found");
  // Back on main, so that the error comes from the stored number and not from the detached HEAD.
  // The value -3 is refused before it can reach gh as an argument.
  ws.store_pr(-3, "u", "OPEN", "t");
  ws.repo.git({"checkout", "-q", "main"});
  EXPECT_EQ(get(true).error(), "Pull request number must be a positive integer.");
  EXPECT_TRUE(gh.runs().empty());
}

}  // namespace
