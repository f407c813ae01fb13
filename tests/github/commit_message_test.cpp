// Commit messages from the product web API: which changes are described, how answers read, and that a clean
// workspace asks nothing.
#include <gtest/gtest.h>

#include "print_result.h"

#include "git/git_diff.h"
#include "github/commit_message.h"
#include "github_fixture.h"
#include "product_api_fixture.h"
#include "raw_http_server.h"

namespace {

using ghtest::GitHubWorkspace;
using ghtest::ProductApi;

// Each body is compared as a whole Result, so a wrong error text fails just as a wrong message
// does. The rows fix what counts as text: the answer is trimmed, and a blank string or a number is
// passed over, so {"commitMessage":7,"message":"text"} gives "text". A top-level array is valid
// JSON without a field and gets the "No commit message field" error, while a body that is not JSON
// gets the parser's error. Both errors quote the body.
TEST(CommitMessageResponse, TakesTheFirstFieldWithText) {
  struct Case {
    std::string body;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"commitMessage":" Fix it \n"})", std::string("Fix it")},
      {R"({"commitMessage":"  ","message":" From message "})", std::string("From message")},
      {R"({"commit_message":"Snake","message":"later"})", std::string("Snake")},
      {R"({"commitMessage":7,"message":"text"})", std::string("text")},
      {R"(["Fix it"])", fail(R"(No commit message field in API response (body: ["Fix it"]))")},
      {R"({"other":"x"})", fail(R"(No commit message field in API response (body: {"other":"x"}))")},
      {"Fix it", fail("Failed to parse commit message response: syntax error while parsing value - invalid literal; last read: 'F' at line 1 column 1 (body: Fix it)")},
  };
  for (const auto& c : cases) EXPECT_EQ(github::parse_commit_message_response(c.body), c.expected) << c.body;
}

// Takes one repository through four states in order: staged before the first commit, clean,
// changed without staging, and partly staged. Each step builds on the files left by the one
// before.
TEST(WorkspaceDiff, StagedChangesWinElseEverythingWithUntrackedFiles) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  // Before the first commit the changes are diffed against an empty tree.
  repo.write("a.txt", "one\n");
  repo.git({"add", "a.txt"});
  // The blob id 5626abf is derived from the content "one\n", so changing that text changes the
  // expected header as well.
  EXPECT_EQ(git::collect_workspace_diff(repo.path()),
            std::string("=== a.txt ===\ndiff --git a/a.txt b/a.txt\nnew file mode 100644\nindex 0000000..5626abf\n"
                        "--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1 @@\n+one\n"));
  repo.commit("first");
  // A clean repository is a success holding an empty string, not an error; the "No changes"
  // failure comes from generate_commit_message.
  EXPECT_EQ(git::collect_workspace_diff(repo.path()), std::string());

  repo.write("a.txt", "two\n");
  repo.write("new/b.txt", "bee\n");
  const auto all = git::collect_workspace_diff(repo.path());
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_NE(all->find("=== a.txt ===\n"), std::string::npos) << *all;
  EXPECT_NE(all->find("\n\n=== new/b.txt ===\n"), std::string::npos) << *all;
  EXPECT_NE(all->find("+bee\n"), std::string::npos) << *all;

  repo.git({"add", "new/b.txt"});
  const auto staged = git::collect_workspace_diff(repo.path());
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_TRUE(staged->starts_with("=== new/b.txt ===\n")) << *staged;
  // a.txt is still modified in the working tree here, so its absence shows that one staged file is
  // enough to leave out everything unstaged.
  EXPECT_EQ(staged->find("a.txt"), std::string::npos) << *staged;
}

class CommitMessage : public ::testing::Test {
 protected:
  GitHubWorkspace ws;
  ProductApi api;
};

// The fixture's repository has its only file committed, so there is no diff. The command has to
// stop before it asks for a token or contacts the server, and an unknown workspace id gets an
// error of its own.
TEST_F(CommitMessage, ACleanWorkspaceAsksNothing) {
  EXPECT_EQ(github::generate_commit_message(ws.state, api.token(), "w1"),
            fail("No changes to generate commit message for"));
  EXPECT_EQ(api.token_requests, 0);
  EXPECT_TRUE(api.server.requests().empty());
  EXPECT_EQ(github::generate_commit_message(ws.state, api.token(), "nope"), fail("workspace not found"));
}

TEST_F(CommitMessage, SendsTheDiffAndReadsEachAnswer) {
  ws.repo.write("README.md", "hello again\n");
  // The expected diff comes from the collector that the WorkspaceDiff test checks against literal
  // text, so this test only has to show that the same string is sent.
  const std::string diff = git::collect_workspace_diff(ws.repo.path()).value();
  struct Case {
    int status;
    std::string body;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {200, R"({"commitMessage":"Update the greeting\n"})", std::string("Update the greeting")},
      {401, " Unauthorized\n", fail("Commit message API returned 401 Unauthorized: Unauthorized")},
      {200, "<html>", fail("Failed to parse commit message response: syntax error while parsing value - invalid literal; last read: '<' at line 1 column 1 (body: <html>)")},
  };
  for (const auto& c : cases) {
    // Hides the fixture's api with a new one for each case, so the request list starts empty and
    // must hold exactly one entry after the call.
    ProductApi api;
    api.server.route("POST", "/api/git/commit", {.status = c.status, .body = c.body});
    EXPECT_EQ(github::generate_commit_message(ws.state, api.token(), "w1"), c.expected) << c.body;
    const auto requests = api.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Comparing parsed JSON ignores spacing but still fails if the body carries any field besides
    // "diff".
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), nlohmann::json({{"diff", diff}}));
    EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + ghtest::kToken);
  }
}

TEST_F(CommitMessage, AnUnreadableAnswerFailsWhateverItsStatus) {
  ws.repo.write("README.md", "hello again\n");
  // The header promises 50 bytes and the connection delivers the 4 of "half", so reading the body
  // fails. The error must name that failed read and not the 500 status.
  ghtest::RawHttpServer cut("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 50\r\n\r\nhalf");
  testkit::ScopedEnv to_cut("KORVANTH_API_URL", cut.url());
  auto answer = github::generate_commit_message(ws.state, api.token(), "w1");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Failed to read commit message response: ")) << answer.error();
}

}  // namespace
