// Pull-request texts from the product web API: what the request carries (task, ids, commits), how each kind of
// answer reads, and the command over a real repository, against a loopback stub of the API.
#include <gtest/gtest.h>

#include "print_result.h"

#include "db/branches.h"
#include "db/db.h"
#include "github/pr_details.h"
#include "github_fixture.h"
#include "product_api_fixture.h"
#include "raw_http_server.h"
#include "sessions/task_db.h"
#include "support/loopback_port.h"

namespace {

using ghtest::GitHubWorkspace;
using ghtest::ProductApi;
using github::PrDetails;

// Throwing ends the test with the database's own message, instead of going on to use a connection
// that was not opened. On success the connection is moved out to the caller, who then owns it.
db::Connection open_db(const std::filesystem::path& path) {
  auto conn = db::Connection::open(path);
  if (!conn) throw std::runtime_error(conn.error());
  return std::move(*conn);
}

// Newest first. The request body must keep this order.
const std::vector<git::GitLogEntry> kCommits = {{"b2", "Second", "Ann", 1700000100}, {"a1", "First", "Bo", 1700000000}};

TEST(PrApiBody, CarriesTheTaskAndTheRepositoryOfTheWorkspace) {
  GitHubWorkspace ws;
  ws.register_branch();
  auto conn = open_db(ws.state.db_path);
  // The prompt is padded on purpose: it is used as the task summary in trimmed form, ahead of the
  // title.
  auto task_id = task::db::create_task(conn, {.title = "Fix login", .prompt = "  make login work \n"});
  ASSERT_TRUE(task_id.has_value());
  // The primary row names another workspace: the row of this workspace wins over the first row.
  ASSERT_TRUE(task::db::attach_task_repo(conn, *task_id, "repo-other", {.workspace_id = "w2"}, "primary"));
  ASSERT_TRUE(task::db::attach_task_repo(conn, *task_id, "repo-mine", {.workspace_id = "w1"}, std::nullopt));

  // Keys come out alphabetically because nlohmann::json sorts object keys, so "author" precedes
  // "sha" whatever the order they were set in. The task id is made at run time and has to be
  // spliced into the expected text.
  EXPECT_EQ(json_read::compact(github::gather_pr_api_body(ws.state.db_path, "w1", kCommits)),
            R"({"commits":[{"author":"Ann","sha":"b2","summary":"Second","timestamp":1700000100},)"
            R"({"author":"Bo","sha":"a1","summary":"First","timestamp":1700000000}],)"
            R"("ids":{"repo_id":"repo-mine","task_id":")" + *task_id + R"("},"task_summary":"make login work"})");

  // A blank prompt gives way to the title.
  ASSERT_TRUE(task::db::merge_task_metadata(conn, *task_id, {{"prompt", "   "}}));
  EXPECT_EQ(github::gather_pr_api_body(ws.state.db_path, "w1", {})["task_summary"], "Fix login");
}

// Gathering the body reports no error: whatever cannot be found becomes an empty string, and the
// commits are an array even when there are none.
TEST(PrApiBody, WithoutATaskOrADatabaseTheTextsAreEmpty) {
  GitHubWorkspace ws;
  ws.register_branch();
  std::string repo_id;
  {
    // The block closes this connection before the function under test opens its own on the same
    // file.
    auto conn = open_db(ws.state.db_path);
    auto branch = db::branches::find_branch_by_workspace(conn, "w1");
    ASSERT_TRUE(branch && *branch);
    repo_id = db::branches::get_repo_id_by_branch_id(conn, **branch).value();
  }
  // Without a task there is no task repository to name, so the repository id comes from the
  // workspace's branch instead.
  EXPECT_EQ(json_read::compact(github::gather_pr_api_body(ws.state.db_path, "w1", {})),
            R"({"commits":[],"ids":{"repo_id":")" + repo_id + R"(","task_id":""},"task_summary":""})");

  const std::string empty = R"({"commits":[],"ids":{"repo_id":"","task_id":""},"task_summary":""})";
  testkit::TempDir other;
  testkit::write_file(other / "empty.db", "");
  // Three paths that yield no data in different ways: a folder, a file below a missing folder, and
  // an empty file. All must give the same empty body.
  for (const auto& path : {other.path(), other / "missing" / "korvanth.db", other / "empty.db"}) {
    EXPECT_EQ(json_read::compact(github::gather_pr_api_body(path, "w1", {})), empty) << path;
  }
}

TEST(PrApi, SendsTheBodyWithTheTokenAndReadsEachAnswer) {
  struct Case {
    int status;
    std::string body;
    Result<PrDetails> expected;
  };
  // A description that is present wins even when empty, so "ignored" is not used; a null one gives
  // way to body. Texts are trimmed, and a title that is blank after trimming is an error. A
  // missing title is reported at the closing brace, column 19, and a repeated one where its second
  // key ends, column 20. Parse errors quote the received body.
  const std::vector<Case> cases = {
      {200, R"({"title":"  Add login  ","description":null,"body":" Body text\n"})", PrDetails{"Add login", "Body text"}},
      {200, R"({"title":"T","description":"","body":"ignored"})", PrDetails{"T", ""}},
      {200, R"({"title":"T","extra":[1],"description":" d "})", PrDetails{"T", "d"}},
      {200, R"({"title":"T"})", PrDetails{"T", ""}},
      {200, R"({"title":" \n "})", fail("No PR title was generated")},
      {200, R"({"description":"d"})",
       fail(R"(Failed to parse PR API response: missing field `title` at line 1 column 19 (body: {"description":"d"}))")},
      {200, R"({"title":"a","title":"b"})",
       fail(R"(Failed to parse PR API response: duplicate field `title` at line 1 column 20 (body: {"title":"a","title":"b"}))")},
      {200, "not json", fail("Failed to parse PR API response: syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2 (body: not json)")},
      {401, "Unauthorized\n", fail("PR API returned 401 Unauthorized: Unauthorized")},
      {502, "", fail("PR API returned 502 Bad Gateway: ")},
  };
  for (const auto& c : cases) {
    // A new stub for each case, so that exactly one request can be expected below.
    ProductApi api;
    api.server.route("POST", "/api/git/pr", {.status = c.status, .body = c.body});
    // The database path does not exist, so the ids and summary are empty, but the commits are
    // still carried.
    const nlohmann::json body = github::gather_pr_api_body("/nonexistent/korvanth.db", "w1", kCommits);
    EXPECT_EQ(github::generate_pull_request_content(api.token(), body), c.expected) << c.body;

    const auto requests = api.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + ghtest::kToken);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // Compared as text: what is sent must be exactly the compact form of the body that was passed
    // in.
    EXPECT_EQ(requests[0].body, json_read::compact(body));
  }
}

TEST(PrApi, FailuresBeforeAnAnswerAndBrokenAnswers) {
  const nlohmann::json body = github::gather_pr_api_body("/nonexistent/korvanth.db", "w1", {});
  {
    ProductApi api;
    // The token is fetched before anything is sent, so its error is returned unchanged, without
    // the connection prefix, and the server sees no request.
    api.token_error = "No refresh token in keychain";
    EXPECT_EQ(github::generate_pull_request_content(api.token(), body), fail("No refresh token in keychain"));
    EXPECT_TRUE(api.server.requests().empty());
  }
  {
    ProductApi api;
    // Points the client at a port where nothing listens. It is declared after the stub so that
    // this address is the one in force, and it is undone before the stub goes away.
    testkit::ScopedEnv closed("KORVANTH_API_URL", "http://127.0.0.1:" + std::to_string(testkit::free_loopback_port()));
    auto answer = github::generate_pull_request_content(api.token(), body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Failed to connect to PR API: ")) << answer.error();
  }
  {
    ProductApi api;
    // A variable that is not set at all is reported with the same text as an empty one.
    testkit::ScopedEnv unset("KORVANTH_API_URL", std::nullopt);
    EXPECT_EQ(github::generate_pull_request_content(api.token(), body),
              fail("Failed to connect to PR API: no account service is configured (KORVANTH_API_URL is empty)"));
  }
  // A body cut short: unreadable after a success status, an empty body after a failed one.
  struct Cut {
    std::string status_line;
    std::string expected;
    bool whole_text;  // else the transport's reason follows
  };
  // After a success status the text is needed, so failing to read it is an error of its own. After
  // a failed status the status alone explains the failure, and the partly read text is dropped.
  for (const auto& c : std::vector<Cut>{{"HTTP/1.1 200 OK", "Failed to read PR API response: ", false},
                                        {"HTTP/1.1 500 Internal Server Error",
                                         "PR API returned 500 Internal Server Error: ", true}}) {
    // The header promises 100 bytes but only the 9 of {"title": follow, so the client sees the
    // body end early.
    ghtest::RawHttpServer cut(c.status_line + "\r\nContent-Length: 100\r\n\r\n{\"title\":");
    ProductApi api;
    testkit::ScopedEnv to_cut("KORVANTH_API_URL", cut.url());
    auto answer = github::generate_pull_request_content(api.token(), body);
    ASSERT_FALSE(answer.has_value());
    if (c.whole_text) {
      EXPECT_EQ(answer.error(), c.expected);
    } else {
      // The transport's wording is not fixed here; the test asks only that some reason follows the
      // prefix.
      EXPECT_TRUE(answer.error().starts_with(c.expected) && answer.error().size() > c.expected.size())
          << answer.error();
    }
  }
}

// A repository whose "feature" branch is two commits ahead of its upstream on a local bare origin.
class PrDetailsCommand : public ::testing::Test {
 protected:
  // Origin is replaced altogether, fetch address included, since this command needs no GitHub
  // address. The new branch starts from the local main and so has no upstream until a test pushes
  // it.
  PrDetailsCommand() {
    testkit::GitRepo::bare(ws.folder / "origin.git");
    ws.repo.git({"remote", "set-url", "origin", (ws.folder / "origin.git").string()});
    ws.repo.git({"push", "-q", "-u", "origin", "main"});
    ws.repo.git({"checkout", "-q", "-b", "feature"});
  }
  // The name serves as file name, content and commit summary, so each call needs a new one to have
  // something to commit.
  void commit(const std::string& name) {
    ws.repo.write(name + ".txt", name + "\n");
    ws.repo.commit_all(name);
  }
  // The body of the latest request to the API.
  nlohmann::json sent_body() {
    // The check marks the test as failed but lets it run on, so the empty case has to be handled
    // again before back() is called.
    const auto requests = api.server.requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? nlohmann::json() : nlohmann::json::parse(requests.back().body);
  }

  GitHubWorkspace ws;
  ProductApi api;
};

TEST_F(PrDetailsCommand, DescribesTheCommitsTheUpstreamLacks) {
  api.server.route("POST", "/api/git/pr", {.body = R"({"title":"Feature","body":"Adds f"})"});
  // Without an upstream the list is empty, and the texts are still asked for.
  commit("f1");
  EXPECT_EQ(github::generate_pull_request_details(ws.state, api.token(), "w1"), (PrDetails{"Feature", "Adds f"}));
  EXPECT_EQ(sent_body()["commits"], nlohmann::json::array());

  // The upstream now stands at f1, so the two commits made after it are the ones expected, newest
  // first.
  ws.repo.git({"push", "-q", "-u", "origin", "feature"});
  commit("f2");
  commit("f3");
  ASSERT_TRUE(github::generate_pull_request_details(ws.state, api.token(), "w1").has_value());
  const auto commits = sent_body()["commits"];
  // Stops the test here on a wrong size, because the lines below index into the list.
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0]["summary"], "f3");
  EXPECT_EQ(commits[1]["summary"], "f2");
  EXPECT_EQ(commits[0]["sha"], ws.repo.head());

  EXPECT_EQ(github::generate_pull_request_details(ws.state, api.token(), "nope"), fail("workspace not found"));
}

}  // namespace
