// Branch names and task titles from the product web API, against a loopback stub; the name must be one that git
// takes as a branch.
#include <gtest/gtest.h>

#include "print_result.h"

#include "github/branch_task.h"
#include "product_api_fixture.h"
#include "raw_http_server.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using ghtest::ProductApi;
using github::BranchTask;

// Checks both directions: what is sent for a prompt with blanks around it, and how each answer
// becomes a task or an error text.
TEST(BranchTask, SendsTheTrimmedPromptAndReadsEachAnswer) {
  struct Case {
    int status;
    std::string body;
    Result<BranchTask> expected;
  };
  // Blanks around both values are trimmed before they are checked, so a title of two spaces counts
  // as missing. In the parse error, column 19 is the closing brace of the 19-character body.
  const std::vector<Case> cases = {
      {200, R"({"branch_name":"  fix/login-timeout ","task_title":" Fix the login timeout ","x":1})",
       BranchTask{"fix/login-timeout", "Fix the login timeout"}},
      {200, R"({"branch_name":"","task_title":""})", fail("No branch name was generated")},
      {200, R"({"branch_name":"b","task_title":"  "})", fail("No task title was generated")},
      {200, R"({"branch_name":"b"})",
       fail(R"(Failed to parse branch-task API response: missing field `task_title` at line 1 column 19 (body: {"branch_name":"b"}))")},
      {500, " overloaded \n", fail("Branch-task API returned 500 Internal Server Error: overloaded")},
      // Names git would not take as a branch never reach the page.
      {200, R"({"branch_name":"fix login","task_title":"t"})",
       fail("The generated branch name is not a valid git branch name: fix login")},
      {200, R"({"branch_name":"--force","task_title":"t"})",
       fail("The generated branch name is not a valid git branch name: --force")},
      {200, R"({"branch_name":"a..b","task_title":"t"})",
       fail("The generated branch name is not a valid git branch name: a..b")},
      {200, R"({"branch_name":"@{-1}","task_title":"t"})",
       fail("The generated branch name is not a valid git branch name: @{-1}")},
      {200, R"({"branch_name":"HEAD","task_title":"t"})",
       fail("The generated branch name is not a valid git branch name: HEAD")},
      {200, R"({"branch_name":"x.lock","task_title":"t"})",
       fail("The generated branch name is not a valid git branch name: x.lock")},
  };
  for (const auto& c : cases) {
    // A new stub for every case, so that the request list below holds this case's single request.
    ProductApi api;
    api.server.route("POST", "/api/git/branch-task", {.status = c.status, .body = c.body});
    EXPECT_EQ(github::generate_branch_task(api.token(), "\t make login faster \n"), c.expected) << c.body;
    const auto requests = api.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"prompt":"make login faster"})");
    EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + ghtest::kToken);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
  }
}

// Takes a name with letters outside ASCII, which must be accepted, and lets real git confirm it.
TEST(BranchTask, AnAcceptedNameIsOneGitCreatesABranchFrom) {
  ProductApi api;
  api.server.route("POST", "/api/git/branch-task", {.body = R"({"branch_name":"feat/ünï-1","task_title":"t"})"});
  auto task = github::generate_branch_task(api.token(), "p");
  ASSERT_TRUE(task.has_value()) << task.error();
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  // A branch needs a commit to point to, so one is made first.
  repo.commit("first");
  repo.git({"branch", task->branch_name});
  // git puts two spaces before a branch that is not checked out, and "* " before the current one.
  EXPECT_EQ(repo.git({"branch", "--list", task->branch_name}), "  " + task->branch_name);
}

// In the first call both the token and the prompt are bad, and the token's error wins. With the
// token restored, the same kind of blank prompt gives the prompt's error.
TEST(BranchTask, TheTokenComesFirstThenThePrompt) {
  ProductApi api;
  api.token_error = "No refresh token in keychain";
  EXPECT_EQ(github::generate_branch_task(api.token(), "  "), fail("No refresh token in keychain"));
  api.token_error.reset();
  EXPECT_EQ(github::generate_branch_task(api.token(), " \n "),
            fail("Prompt is required to generate a branch and task title."));
  // Neither failure may send anything to the server.
  EXPECT_TRUE(api.server.requests().empty());
}

TEST(BranchTask, AnUnreadableFailedAnswerHasAnEmptyBodyAndTheTokenIsNeverShown) {
  {
    // Announces 50 bytes but sends the 4 of "half", so the body cannot be read in full. The error
    // then keeps the status and ends after the colon.
    ghtest::RawHttpServer cut("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 50\r\n\r\nhalf");
    ProductApi api;
    // Directs the calls of this block to the cut server. Declared after api, it is undone before
    // api is destroyed.
    testkit::ScopedEnv to_cut("KORVANTH_API_URL", cut.url());
    EXPECT_EQ(github::generate_branch_task(api.token(), "p"), fail("Branch-task API returned 500 Internal Server Error: "));
  }
  ProductApi api;
  // Sends the authorization header back in the body, so the error text would contain the token if
  // it were passed on as it came; the expected text has "[token]" in its place.
  api.server.handle([](const testkit::HttpExchange& request) {
    return testkit::HttpReply{.status = 401, .body = "bad credentials: " + request.header("authorization")};
  });
  EXPECT_EQ(github::generate_branch_task(api.token(), "p"),
            fail("Branch-task API returned 401 Unauthorized: bad credentials: Bearer [token]"));
}

}  // namespace
