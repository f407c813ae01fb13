// The commands that reach the product web API, called by name with the page's JSON arguments, with the token of
// the running program replaced by one kept in memory.
#include <gtest/gtest.h>

#include "support/fake_gh.h"
#include "github/github_commands.h"
#include "github_fixture.h"
#include "product_api_fixture.h"
#include "api/commands.h"

namespace {

// Runs each command from the page's JSON arguments to its answer text, with a stub server in place
// of the web API and FakeGh answering for the gh program.
TEST(ProductApiCommands, AnswerThePageInItsForm) {
  ghtest::GitHubWorkspace ws;
  ws.register_branch();
  ghtest::FakeGh gh;
  ghtest::ProductApi api;
  commands::Registry registry;
  github::register_commands(registry);
  ASSERT_TRUE(registry.problems().empty());
  // The state belongs to ws, so the shared pointer gets a deleter that does nothing; the default
  // one would delete an object it does not own.
  auto shared = std::shared_ptr<AppState>(&ws.state, [](AppState*) {});
  const auto call = [&](const std::string& name, json_read::json args) -> std::string {
    commands::Call c{api::AppHandle{shared, nullptr}, "main", commands::Args(name, std::move(args))};
    auto answer = (*registry.find(name))(c);
    // The prefix keeps a failure apart from an answer that is itself a JSON string, such as "Edit
    // readme" in its quotes.
    return answer ? json_read::compact(*answer) : "error: " + answer.error();
  };

  api.server.route("POST", "/api/git/pr", {.body = R"({"title":"T","description":"D"})"});
  api.server.route("POST", "/api/git/branch-task", {.body = R"({"branch_name":"fix/x","task_title":"Fix x"})"});
  api.server.route("POST", "/api/git/commit", {.body = R"({"message":"Edit readme"})"});
  api.server.route("GET", "/api/v1/github/pr-comments",
                   {.body = R"({"issue_comments":[{"id":5,"created_at":"t","html_url":"u"}]})"});
  const std::string url = "https://github.com/octo/hello/pull/3";
  // Creating prints just the address; the number, state and title expected in the answer below
  // match the reply to the view command.
  gh.reply({"pr", "create"}, {.out = url + "\n"});
  gh.reply({"pr", "view"}, {.out = R"({"number":3,"state":"OPEN","title":"Mine","url":")" + url + R"("})"});
  ws.repo.write("README.md", "changed\n");

  struct Case {
    std::string name;
    json_read::json args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"generate_pull_request_details", {{"workspaceId", "w1"}, {"sessionId", nullptr}},
       R"({"title":"T","description":"D"})"},
      {"generate_branch_task", {{"prompt", "fix x"}}, R"({"branchName":"fix/x","taskTitle":"Fix x"})"},
      {"generate_commit_message", {{"workspaceId", "w1"}}, R"("Edit readme")"},
      {"get_github_pull_request_comments", {{"workspaceId", "w1"}, {"prNumber", 3}},
       R"([{"id":5,"body":"","createdAt":"t","url":"u","author":null}])"},
      {"create_pull_request_with_details",
       {{"workspaceId", "w1"}, {"title", "Mine"}, {"description", ""}, {"draft", nullptr}},
       R"({"prNumber":3,"prUrl":")" + url + R"(","prStatus":"OPEN","prTitle":"Mine"})"},
      {"get_github_pull_request_comments", {{"workspaceId", "w1"}, {"prNumber", -1}},
       "error: invalid args `prNumber` for command `get_github_pull_request_comments`: invalid value: integer `-1`, "
       "expected u64"},
      {"create_github_pull_request", {{"workspaceId", "w1"}, {"draft", "yes"}},
       "error: invalid args `draft` for command `create_github_pull_request`: invalid type: string \"yes\", expected "
       "a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name;
  // One request for each of the four commands answered by the routes above. Creating the pull
  // request goes through gh, and the two calls with invalid arguments are refused before a token
  // is asked for.
  EXPECT_EQ(api.token_requests, 4);

  // Set after the count is checked, so it affects the last call alone. The token's error text must
  // reach the page unchanged.
  api.token_error = "No refresh token in keychain";
  EXPECT_EQ(call("generate_branch_task", {{"prompt", "p"}}), "error: No refresh token in keychain");
}

}  // namespace
