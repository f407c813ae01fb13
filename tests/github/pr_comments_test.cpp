// Pull-request comments from the product web API: the request, the merged and sorted list, and the failure texts.
#include <gtest/gtest.h>

#include "print_result.h"

#include "github/pr_comments.h"
#include "github_fixture.h"
#include "product_api_fixture.h"

namespace {

using ghtest::GitHubWorkspace;
using ghtest::ProductApi;

// The answer as the page receives it, or the error text.
std::string page_form(const Result<std::vector<github::GitHubPullRequestComment>>& answer) {
  // Success becomes compact JSON text and failure gets an "error: " prefix, so a single string
  // comparison covers both outcomes. Because text is compared, key order and list order are
  // checked too.
  return answer ? json_read::to_compact(*answer) : "error: " + answer.error();
}

// Each test starts with its own workspace and API stub, so the request and token counts read at
// the end of a test belong to that test alone.
class PrComments : public ::testing::Test {
 protected:
  std::string comments(int status, const std::string& body) {
    // The route is registered again on each call. The table test below relies on the newest
    // registration answering, since its cases share one server and one path.
    api.server.route("GET", "/api/v1/github/pr-comments", {.status = status, .body = body});
    return page_form(github::get_github_pull_request_comments(ws.state, api.token(), "w1", 42));
  }

  GitHubWorkspace ws;
  ProductApi api;
};

// Times are compared as text. "2024-05-02T10:00:00" is a prefix of the same time with "Z", so id 4
// comes before ids 3 and 2. Those two have equal times and keep their input order, review comments
// before issue comments, which gives 1, 4, 3, 2.
TEST_F(PrComments, AsksForThePullRequestOfTheRemoteAndSortsByTime) {
  const std::string answer = R"({
    "review_comments": [
      {"id": 3, "body": "nit", "created_at": "2024-05-02T10:00:00Z", "html_url": "u3",
       "user": {"login": "ann", "avatar_url": "a.png"}, "path": "src/a.cpp", "line": 12, "start_line": 10,
       "side": "RIGHT", "start_side": "RIGHT", "diff_hunk": "@@", "author_association": "MEMBER"},
      {"id": 1, "created_at": "2024-05-01T09:00:00Z", "html_url": "u1", "user": null}
    ],
    "issue_comments": [
      {"id": 2, "body": "same time", "created_at": "2024-05-02T10:00:00Z", "html_url": "u2", "user": {"login": "bo"}},
      {"id": 4, "body": "prefix sorts first", "created_at": "2024-05-02T10:00:00", "html_url": "u4"}
    ],
    "total": 4})";
  // A missing body reads as an empty string, and a null or absent user both give a null author. A
  // user without an avatar gets an empty avatarUrl, while absent path and line fields are left
  // out. The diff hunk is not passed on.
  EXPECT_EQ(comments(200, answer),
            R"([{"id":1,"body":"","createdAt":"2024-05-01T09:00:00Z","url":"u1","author":null},)"
            R"({"id":4,"body":"prefix sorts first","createdAt":"2024-05-02T10:00:00","url":"u4","author":null},)"
            R"({"id":3,"body":"nit","createdAt":"2024-05-02T10:00:00Z","url":"u3",)"
            R"("author":{"login":"ann","avatarUrl":"a.png"},"path":"src/a.cpp","line":12,"startLine":10,)"
            R"("side":"RIGHT","startSide":"RIGHT","authorAssociation":"MEMBER"},)"
            R"({"id":2,"body":"same time","createdAt":"2024-05-02T10:00:00Z","url":"u2",)"
            R"("author":{"login":"bo","avatarUrl":""}}])");
  const auto requests = api.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/github/pr-comments?pr_number=42&owner=octo&repo=hello");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + ghtest::kToken);
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(PrComments, AnswersAndTheirTexts) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // Both lists may be absent, so "{}" is an empty answer. A missing field is reported at the
  // closing brace of the object that lacks it, here columns 84 and 44. For a failed status, a
  // non-empty string under "error" is shown untrimmed; an empty or non-string one gives way to the
  // whole body, trimmed.
  const std::vector<Case> cases = {
      {200, "{}", "[]"},
      {200, R"({"issue_comments":[{"id":1,"created_at":"t","html_url":"u","user":{"avatar_url":"a"}}]})",
       "error: parse PR comments response: missing field `login` at line 1 column 84"},
      {200, R"({"issue_comments":[{"id":1,"created_at":"t"}]})",
       "error: parse PR comments response: missing field `html_url` at line 1 column 44"},
      {200, "", "error: parse PR comments response: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {404, R"({"error":" No such pull request "})", "error: Failed to load PR comments (404 Not Found):  No such pull request "},
      {404, R"({"error":""} )", R"(error: Failed to load PR comments (404 Not Found): {"error":""})"},
      {403, R"({"error":7})", R"(error: Failed to load PR comments (403 Forbidden): {"error":7})"},
      {500, " down \n", "error: Failed to load PR comments (500 Internal Server Error): down"},
  };
  for (const auto& c : cases) EXPECT_EQ(comments(c.status, c.body), c.expected) << c.body;
}

TEST_F(PrComments, RefusesRemotesThatNameNoOwnerAndRepository) {
  // Only an owner and a name on github.com itself name a repository.
  for (const std::string url : {"https://github.com/octo", "https://github.com//hello",
                                "https://github.com/octo/hello/tree/main", "https://github.com/evil.example/o/r"}) {
    // Each pass overwrites the address of the same remote, so the last refused address is still
    // set when the loop ends.
    ws.repo.git({"remote", "set-url", "origin", url});
    EXPECT_EQ(page_form(github::get_github_pull_request_comments(ws.state, api.token(), "w1", 1)),
              "error: Remote is not a GitHub repository.")
        << url;
  }
  // The remote is checked before a token is fetched, so a refusal costs neither a token request
  // nor a call to the API.
  EXPECT_TRUE(api.server.requests().empty());
  EXPECT_EQ(api.token_requests, 0);
  // The remote is still one of the refused addresses here, yet the workspace error is the one
  // reported: the workspace is looked up first.
  EXPECT_EQ(page_form(github::get_github_pull_request_comments(ws.state, api.token(), "nope", 1)),
            "error: workspace not found");
}

}  // namespace
