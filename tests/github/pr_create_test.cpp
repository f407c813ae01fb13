// Opening a pull request: reading gh's output, the gh command line, and both commands end to end against a local
// origin, a fake gh and a loopback stub of the product web API.
#include <gtest/gtest.h>

#include "print_result.h"

#include "support/fake_gh.h"
#include "github/pr_create.h"
#include "github_fixture.h"
#include "product_api_fixture.h"

namespace {

using ghtest::Args;
using ghtest::FakeGh;
using ghtest::GitHubWorkspace;
using ghtest::ProductApi;
using github::BranchPullRequestInfo;

TEST(GhCreateOutput, FindsTheAddressOnEitherStream) {
  struct Case {
    std::string out, err;
    std::optional<std::string> url;
  };
  // An address counts only if it holds "/pull/" itself, so "/pulls" is passed over, as is a line
  // where "/pull/" stands apart from an unrelated address; the search then goes on to the next
  // line. Brackets, quotes, carriage returns and no-break spaces around the address are not part
  // of it.
  const std::vector<Case> cases = {
      {"https://github.com/o/r/pull/12\n", "Creating pull request for feature into main\n",
       "https://github.com/o/r/pull/12"},
      {"", "warning: 1 uncommitted change\r\nhttps://github.com/o/r/pull/3\r\n", "https://github.com/o/r/pull/3"},
      {"Opened (https://github.com/o/r/pull/7) for you", "", "https://github.com/o/r/pull/7"},
      {R"(url: "https://github.com/o/r/pull/8", done)", "", "https://github.com/o/r/pull/8"},
      {"see\u00a0https://github.com/o/r/pull/9\u00a0now", "", "https://github.com/o/r/pull/9"},
      {"no address on /pull/ line\nhttps://github.com/o/r/pulls\n", "", std::nullopt},
      {"/pull/ first, http://x/y later\nhttps://github.com/o/r/pull/5\n", "", "https://github.com/o/r/pull/5"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(github::extract_pr_url_from_gh_output(c.out, c.err), c.url) << c.out << c.err;
}

TEST(GhCreateOutput, NumberOfAnAddress) {
  struct Case {
    std::string url;
    std::optional<std::uint64_t> number;
  };
  // The digits directly after "/pull/" are read up to the first other character, so "12/files#x"
  // gives 12. A sign is not accepted. The largest 64-bit value still fits, and one more gives no
  // number instead of wrapping round to 0.
  const std::vector<Case> cases = {
      {"https://github.com/o/r/pull/12", 12},
      {"https://github.com/o/r/pull/12/files#x", 12},
      {"https://github.com/o/r/pull/", std::nullopt},
      {"https://github.com/o/r/pull/abc", std::nullopt},
      {"https://github.com/o/r/pull/+5", std::nullopt},
      {"https://github.com/o/r/pull/18446744073709551615", 18446744073709551615u},
      {"https://github.com/o/r/pull/18446744073709551616", std::nullopt},
      {"https://github.com/o/r/issues/4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(github::parse_pull_request_number_from_url(c.url), c.number) << c.url;
}

const std::string kUrl = "https://github.com/octo/hello/pull/12";
// Built from kUrl, which must stay defined above it, since such constants are initialised in order
// of definition. The title differs from the one submitted, so a test can tell whether an answer
// came from gh or from the submission.
const std::string kViewJson = R"({"number":12,"state":"OPEN","title":"From gh","url":")" + kUrl + R"("})";

// Calls the submission step directly, without the push and the API request that come before it in
// the full command. Only body, base and draft vary between tests.
class Submit : public ::testing::Test {
 protected:
  // The tests read the saved pull request and description back through the workspace, so its
  // branch is registered before anything is submitted.
  Submit() { ws.register_branch(); }
  github::PrSubmission submission(std::string body, std::optional<std::string> base, bool draft) {
    return {.base_branch = std::move(base),
            .repo_root = ws.repo.path(),
            .repo = ghtest::kRepo,
            .head_branch = "main",
            .title = "The title",
            .body = std::move(body),
            .db_path = ws.state.db_path,
            .workspace_id = "w1",
            .draft = draft};
  }

  GitHubWorkspace ws;
  FakeGh gh;
};

TEST_F(Submit, TheCommandLineHoldsEachTextAsOneArgument) {
  struct Case {
    std::string body;
    std::optional<std::string> base;
    bool draft;
    Args tail;
  };
  // These arguments are the same for each case; the optional ones follow in the order body, base,
  // draft.
  const Args head = {"pr", "create", "--repo", ghtest::kRepo, "--head", "main", "--title", "The title"};
  // Optional arguments are left out, not passed empty: an empty body gives no --body, and a blank
  // base gives no --base. "  develop " is trimmed to "develop". The quotes, line breaks and
  // "$(three)" in the first body must arrive unchanged inside one argument, which shows that no
  // shell interprets them.
  const std::vector<Case> cases = {
      {"Line one\n\n- \"two\" $(three)", "  develop ", true,
       {"--body", "Line one\n\n- \"two\" $(three)", "--base", "develop", "--draft"}},
      {"", "  ", false, {}},
      {"b", std::nullopt, false, {"--body", "b"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps its record down to this case's calls, so index 0 is the
    // create and index 1 the view.
    FakeGh fresh;
    fresh.reply({"pr", "create"}, {.out = kUrl + "\n"});
    fresh.reply({"pr", "view"}, {.out = kViewJson});
    // The title in the answer is gh's "From gh" and not the submitted "The title": after creating,
    // the record is read back from gh.
    EXPECT_EQ(github::submit_pr_with_details(submission(c.body, c.base, c.draft)),
              (BranchPullRequestInfo{12, kUrl, "OPEN", "From gh"}));
    const auto runs = fresh.runs();
    ASSERT_EQ(runs.size(), 2u);
    Args expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(runs[0].args, expected);
    // The trailing 12 was parsed from the address that the create call printed, so the lookup goes
    // by number and not by branch.
    EXPECT_EQ(runs[1].args, (Args{"pr", "view", "--repo", ghtest::kRepo, "--json", "url,number,state,title", "12"}));
  }
  // The last body written is the row's description; an empty body keeps it.
  EXPECT_EQ(ws.stored_description(), "b");
}

TEST_F(Submit, OutcomesOfTheRun) {
  // A non-zero exit is a failure whose text is gh's own error output, trimmed.
  gh.reply({"pr", "create"}, {.err = "a pull request for branch \"main\" already exists\n", .code = 1});
  EXPECT_EQ(github::submit_pr_with_details(submission("b", {}, false)),
            fail("a pull request for branch \"main\" already exists"));

  // Here gh exits with success but prints no address. Text on stdout is quoted in the error; with
  // text on stderr alone, as in the next case, a fixed message is used instead.
  gh.reply({"pr", "create"}, {.out = "Created it\n"});
  EXPECT_EQ(github::submit_pr_with_details(submission("b", {}, false)),
            fail("Pull request was created but could not parse URL from: Created it"));
  gh.reply({"pr", "create"}, {.err = "only noise\n"});
  EXPECT_EQ(github::submit_pr_with_details(submission("b", {}, false)),
            fail("Pull request was created but gh did not return a URL."));
  // Checked after all three failures: none of them may leave a pull request in the row.
  EXPECT_EQ(ws.stored_pr(), std::nullopt);

  // An address without a number: looked up by branch, and saved from the address when gh finds nothing.
  gh.reply({"pr", "create"}, {.out = "https://github.com/octo/hello/pull/new\n"});
  // "new" is not a number, so the lookup has to fall back to the branch, and this reply makes that
  // lookup fail as well. The pull request does exist by then, so the result is still a success,
  // with number 0, state OPEN and the submitted title.
  gh.reply({"pr", "view"}, {.err = "no pull requests found\n", .code = 1});
  EXPECT_EQ(github::submit_pr_with_details(submission("Body", {}, false)),
            (BranchPullRequestInfo{0, "https://github.com/octo/hello/pull/new", "OPEN", "The title"}));
  // The "--" ends the options, so a branch name that begins with a dash cannot be taken for a
  // flag.
  EXPECT_EQ(gh.runs().back().args,
            (Args{"pr", "view", "--repo", ghtest::kRepo, "--json", "url,number,state,title", "--", "main"}));
  EXPECT_EQ(ws.stored_description(), "Body");
}

// "feature" is checked out with one commit; "origin" names the GitHub repository, and pushes go to a local bare
// repository.
class CreatePullRequest : public ::testing::Test {
 protected:
  // Only the push address is changed. The fetch address goes on naming the GitHub repository, from
  // which the --repo argument is derived, while pushes land in the local bare repository. The view
  // reply set here serves the tests that get as far as reading the record back.
  CreatePullRequest() {
    ws.register_branch();
    testkit::GitRepo::bare(ws.folder / "origin.git");
    ws.repo.git({"remote", "set-url", "--push", "origin", (ws.folder / "origin.git").string()});
    ws.repo.git({"checkout", "-q", "-b", "feature"});
    ws.repo.write("f.txt", "f\n");
    ws.repo.commit_all("Add f");
    gh.reply({"pr", "view"}, {.out = R"({"number":12,"state":"OPEN","title":"Generated title","url":")" + kUrl + R"("})"});
  }
  // Lists the branches that reached the remote, one per line; an empty string means nothing was
  // pushed.
  std::string origin_branches() {
    return testkit::run_git(ws.folder / "origin.git", {"for-each-ref", "--format=%(refname:short)", "refs/heads"});
  }

  GitHubWorkspace ws;
  FakeGh gh;
  ProductApi api;
};

TEST_F(CreatePullRequest, PushesAsksForTheTextsOpensAndRecords) {
  // The title is padded to show that it gets trimmed. The body holds "--draft" and backticks,
  // which must stay text inside the --body argument.
  api.server.route("POST", "/api/git/pr", {.body = R"({"title":" Generated title ","body":"Line 1\n\n--draft `x`"})"});
  gh.reply({"pr", "create"}, {.out = kUrl + "\n", .err = "Creating pull request for feature into main\n"});

  // The padded base " main " reaches gh as "main" below.
  EXPECT_EQ(github::create_github_pull_request(ws.state, api.token(), "w1", " main ", true),
            (BranchPullRequestInfo{12, kUrl, "OPEN", "Generated title"}));
  EXPECT_EQ(origin_branches(), "feature");
  // The push also sets the upstream, and the second half of this test depends on that.
  EXPECT_EQ(ws.repo.git({"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
  // The list was taken before the first push, when there was no upstream.
  const auto requests = api.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["commits"], nlohmann::json::array());
  EXPECT_EQ(gh.runs().at(0).args, (Args{"pr", "create", "--repo", ghtest::kRepo, "--head", "feature", "--title",
                                         "Generated title", "--body", "Line 1\n\n--draft `x`", "--base", "main",
                                         "--draft"}));
  EXPECT_EQ(ws.stored_pr(), (BranchPullRequestInfo{12, kUrl, "OPEN", "Generated title"}));
  EXPECT_EQ(ws.stored_description(), "Line 1\n\n--draft `x`");

  // With an upstream, the commits it lacks describe the pull request.
  ws.repo.write("g.txt", "g\n");
  // The first call pushed "Add f" and left the upstream there, so "Add g" is the one commit it
  // lacks.
  ws.repo.commit_all("Add g");
  // Base and draft may both be absent.
  ASSERT_TRUE(github::create_github_pull_request(ws.state, api.token(), "w1", std::nullopt, std::nullopt).has_value());
  const auto commits = nlohmann::json::parse(api.server.requests().back().body)["commits"];
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["summary"], "Add g");
  // The second call pushed again: the remote branch now stands at the local head.
  EXPECT_EQ(testkit::run_git(ws.folder / "origin.git", {"rev-parse", "feature"}), ws.repo.head());
}

TEST_F(CreatePullRequest, StopsAtTheFirstFailedStep) {
  // The texts are requested after the push and before gh runs, so a refusal here leaves the branch
  // on the remote and gh unstarted.
  api.server.route("POST", "/api/git/pr", {.status = 401, .body = "expired"});
  EXPECT_EQ(github::create_github_pull_request(ws.state, api.token(), "w1", std::nullopt, false),
            fail("PR API returned 401 Unauthorized: expired"));
  EXPECT_EQ(origin_branches(), "feature") << "the push stays";
  EXPECT_TRUE(gh.runs().empty());

  // The push address now points at a folder that does not exist, and the upstream is removed so
  // that the branch looks unpushed again. The error must carry git's own reason, recognised by the
  // folder's name.
  ws.repo.git({"remote", "set-url", "--push", "origin", (ws.folder / "missing.git").string()});
  ws.repo.git({"branch", "--unset-upstream"});
  auto answer = github::create_github_pull_request(ws.state, api.token(), "w1", std::nullopt, false);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("missing.git"), std::string::npos) << answer.error();
  // The one request counted is the 401 from the first step.
  EXPECT_EQ(api.server.requests().size(), 1u) << "no texts asked for after a failed push";

  ws.repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(github::create_github_pull_request(ws.state, api.token(), "w1", std::nullopt, false),
            fail("Checkout a branch before creating a pull request."));
  // HEAD is still detached here, so this also shows that the workspace is looked up before the
  // branch is checked.
  EXPECT_EQ(github::create_github_pull_request(ws.state, api.token(), "nope", std::nullopt, false),
            fail("workspace not found"));
  EXPECT_EQ(ws.stored_pr(), std::nullopt);
}

// When the caller brings the texts, the command goes straight to gh. A branch that is not on the
// remote therefore fails with gh's own message, and the remote stays empty.
TEST_F(CreatePullRequest, WithGivenTextsNothingIsPushed) {
  gh.reply({"pr", "create"}, {.err = "pull request create failed: GraphQL: Head sha can't be blank\n", .code = 1});
  EXPECT_EQ(github::create_pull_request_with_details(ws.state, "w1", " Title ", "  \n ", std::nullopt, std::nullopt),
            fail("pull request create failed: GraphQL: Head sha can't be blank"));
  EXPECT_EQ(origin_branches(), "");
  // The title was trimmed, and the body of spaces and a line break counts as empty, so neither
  // --body nor --base nor --draft appears.
  EXPECT_EQ(gh.runs().at(0).args,
            (Args{"pr", "create", "--repo", ghtest::kRepo, "--head", "feature", "--title", "Title"}));
  EXPECT_EQ(ws.stored_pr(), std::nullopt);

  gh.reply({"pr", "create"}, {.out = kUrl + "\n"});
  // The answer carries gh's title and not the given "T", because the record is read back after
  // creation.
  EXPECT_EQ(github::create_pull_request_with_details(ws.state, "w1", "T", " Why \n", std::nullopt, std::nullopt),
            (BranchPullRequestInfo{12, kUrl, "OPEN", "Generated title"}));
  // The body is trimmed before it is saved: " Why \n" becomes "Why".
  EXPECT_EQ(ws.stored_description(), "Why");
  EXPECT_TRUE(api.server.requests().empty());
}

}  // namespace
