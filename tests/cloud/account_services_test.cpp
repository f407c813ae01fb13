// The plan lookup and the GitHub App installations against a stub of the product web API: what is asked, with
// which token, and what each kind of answer becomes for the page.
#include <gtest/gtest.h>

#include "cloud/fixture.h"

namespace {

using cloud_test::CloudCommands;

// The tables below fill these fields by position, so their order matters: a stub reply goes in
// first, then the status and body the command must answer with.
struct Exchange {
  std::string name;
  testkit::HttpReply reply;
  int status;          // of the command's answer
  std::string answer;  // the whole answer, or its beginning when it ends in "…"
};

void expect_answer(const bridge_client::HttpAnswer& got, const Exchange& c) {
  EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
  if (c.answer.ends_with("…")) {
    // The mark takes three bytes in UTF-8, so its length is measured rather than counted as one.
    // The body must also be longer than the prefix: "parse billing response: " with no reason
    // after it fails.
    const std::string prefix = c.answer.substr(0, c.answer.size() - std::string("…").size());
    EXPECT_TRUE(got.body.starts_with(prefix) && got.body.size() > prefix.size()) << c.name << ": " << got.body;
  } else {
    EXPECT_EQ(got.body, c.answer) << c.name;
  }
}

// Only the exact text "pro" gives pro; another case, null or a missing member gives hobby. The
// answer is built anew rather than passed on, which is why "seats" is gone from it. A failed reply
// is explained by its "error" text, or by the trimmed body when that text is empty.
TEST_F(CloudCommands, PlanLookupAnswersProOrHobby) {
  sign_in("access-1");
  for (const auto& c : std::vector<Exchange>{
           {"pro", {.body = R"({"plan":"pro"})"}, 200, R"({"plan":"pro"})"},
           {"other case", {.body = R"({"plan":"Pro"})"}, 200, R"({"plan":"hobby"})"},
           {"null", {.body = R"({"plan":null})"}, 200, R"({"plan":"hobby"})"},
           {"no plan", {.body = "{}"}, 200, R"({"plan":"hobby"})"},
           {"extra members", {.body = R"({"plan":"hobby","seats":3})"}, 200, R"({"plan":"hobby"})"},
           {"empty body", {.body = ""}, 400, "parse billing response: …"},
           {"wrong shape", {.body = "[]"}, 400, "parse billing response: invalid type: sequence, expected struct BillingApiResponse…"},
           {"error member", {.status = 403, .body = R"({"error":"Forbidden"})"}, 400,
            "Failed to load billing (403 Forbidden): Forbidden"},
           {"plain body", {.status = 500, .body = "  oops \n", .content_type = "text/plain"}, 400,
            "Failed to load billing (500 Internal Server Error): oops"},
           {"empty error member", {.status = 402, .body = R"( {"error":""} )"}, 400,
            R"(Failed to load billing (402 Payment Required): {"error":""})"},
       }) {
    // Each row routes the same address again and relies on the newest reply being the one served.
    api_.route("GET", "/billing", c.reply);
    expect_answer(call("get_user_billing"), c);
  }
  for (const auto& request : api_.requests()) {
    EXPECT_EQ(request.target, "/billing");
    EXPECT_EQ(request.header("authorization"), "Bearer access-1");
  }
}

TEST_F(CloudCommands, InstallationsAreListedAsThePageReadsThem) {
  sign_in("access-1");
  // The first entry has an unknown member and no projectId, the second a negative installationId.
  // The answer must drop "extra", write the absent projectId as null and keep -3 as it is.
  const std::string two =
      R"({"installations":[{"id":"i1","installationId":12,"accountLogin":"ada","accountType":"User","extra":1},)"
      R"({"id":"i2","installationId":-3,"accountLogin":"org","accountType":"Organization","projectId":"p1"}]})";
  // Deriving from Exchange lets expect_answer take the row as it is. The inner braces of each row
  // fill the base, the last text fills the field below.
  struct Case : Exchange {
    // Empty when the lookup must fail in the same way as the list does.
    std::string installed;  // the answer of is_github_app_installed
  };
  for (const auto& c : std::vector<Case>{
           {{"two", {.body = two}, 200,
             R"([{"id":"i1","installationId":12,"accountLogin":"ada","accountType":"User","projectId":null},)"
             R"({"id":"i2","installationId":-3,"accountLogin":"org","accountType":"Organization","projectId":"p1"}])"},
            "true"},
           {{"no list", {.body = "{}"}, 200, "[]"}, "false"},
           {{"empty list", {.body = R"({"installations":[]})"}, 200, "[]"}, "false"},
           {{"null list", {.body = R"({"installations":null})"}, 400, "parse installations response: …"}, ""},
           {{"id as text", {.body = R"({"installations":[{"id":"i","installationId":"12","accountLogin":"a","accountType":"User"}]})"},
             400, "parse installations response: …"}, ""},
           {{"no account type", {.body = R"({"installations":[{"id":"i","installationId":12,"accountLogin":"a"}]})"},
             400, "parse installations response: …"}, ""},
           {{"refused", {.status = 403, .body = R"({"error":"forbidden"})"}, 400,
             "Failed to list GitHub App installations (403 Forbidden): forbidden"}, ""},
           {{"error member kept as sent", {.status = 403, .body = R"({"error":" no "})"}, 400,
             "Failed to list GitHub App installations (403 Forbidden):  no "}, ""},
           {{"error member not text", {.status = 500, .body = R"( {"error":42} )"}, 400,
             R"(Failed to list GitHub App installations (500 Internal Server Error): {"error":42})"}, ""},
       }) {
    api_.route("GET", "/v1/github/installations", c.reply);
    expect_answer(call("list_github_app_installations"), c);
    auto installed = call("is_github_app_installed");
    if (c.installed.empty()) {
      EXPECT_EQ(installed.status, 400) << c.name;
      // Twenty characters are enough to tell the two kinds of failure apart: "parse installations
      // " for an unreadable list and "Failed to list GitHu" for a refusal. The reason after them
      // is not compared.
      EXPECT_EQ(installed.body.substr(0, 20), call("list_github_app_installations").body.substr(0, 20)) << c.name;
    } else {
      EXPECT_EQ(installed.body, c.installed) << c.name;
    }
  }
  for (const auto& request : api_.requests()) EXPECT_EQ(request.header("authorization"), "Bearer access-1");
}

TEST_F(CloudCommands, InstallLinkSendsTheProjectOnlyWhenOneIsGiven) {
  sign_in("access-1");
  api_.route("POST", "/github-app/install-token", {.body = R"({"url":" https://github.com/apps/k/installations/new "})"});
  struct Case {
    std::string args, sent;
  };
  // A null, absent, empty or blank projectId sends an empty object. Any other value goes out
  // untouched, so " p1 " keeps its spaces, as does the URL in the answer.
  for (const auto& [args, sent] : std::vector<Case>{
           {R"({"projectId":null})", "{}"},
           {"{}", "{}"},
           {R"({"projectId":""})", "{}"},
           {R"({"projectId":"   "})", "{}"},
           {R"({"projectId":" p1 "})", R"({"projectId":" p1 "})"},
       }) {
    auto answer = call("get_github_app_install_url", args);
    EXPECT_EQ(answer.body, R"(" https://github.com/apps/k/installations/new ")") << args;
    // The stub keeps the requests of earlier rows too, so the last one belongs to this call.
    auto request = api_.requests().back();
    EXPECT_EQ(request.body, sent) << args;
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("authorization"), "Bearer access-1");
  }

  // A blank URL and an absent one fail differently: the first reply can be read but holds nothing
  // to open, the second does not have the expected shape.
  for (const auto& c : std::vector<Exchange>{
           {"blank url", {.body = R"({"url":"  "})"}, 400, "Install URL missing from response"},
           {"no url", {.body = R"({"link":"x"})"}, 400, "parse install-token response: …"},
           {"refused", {.status = 404, .body = "not here"}, 400, "Failed to start GitHub App install (404 Not Found): not here"},
       }) {
    api_.route("POST", "/github-app/install-token", c.reply);
    expect_answer(call("get_github_app_install_url", "{}"), c);
  }
}

TEST_F(CloudCommands, AccountServicesAppendTheirPathsToTheBaseAsGiven) {
  sign_in();
  // The base gets a trailing slash here. The billing call still asks for "/billing", while the two
  // GitHub calls join it as it stands and ask for paths that begin with "//".
  testkit::ScopedEnv base("KORVANTH_API_URL", api_.url() + "/");
  api_.route("GET", "/billing", {.body = R"({"plan":"pro"})"});
  // The answers of the last two calls are ignored; this handler replies to whatever path they ask
  // for, so that their targets can be compared afterwards.
  api_.handle([](const testkit::HttpExchange& request) {
    return testkit::HttpReply{.body = request.path() == "/billing" ? R"({"plan":"pro"})" : R"({"url":"u"})"};
  });
  EXPECT_EQ(call("get_user_billing").body, R"({"plan":"pro"})");
  (void)call("list_github_app_installations");
  (void)call("get_github_app_install_url", "{}");
  std::vector<std::string> targets;
  for (const auto& request : api_.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/billing", "//v1/github/installations", "//github-app/install-token"}));
}

// Without sign_in there is no refresh token, and each command must fail on that before it contacts
// the API, even the one whose arguments are valid.
TEST_F(CloudCommands, SignedOutAccountServicesSendNothing) {
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_user_billing", ""},
           {"list_github_app_installations", ""},
           {"is_github_app_installed", ""},
           {"get_github_app_install_url", R"({"projectId":null})"},
       }) {
    auto answer = call(command, args);
    EXPECT_EQ(answer.status, 400) << command;
    EXPECT_EQ(answer.body, "No refresh token in keychain") << command;
  }
  EXPECT_TRUE(api_.requests().empty());
}

// KORVANTH_API_URL holds the API base, the site followed by "/api"; the page opens pages on the site itself.
TEST_F(CloudCommands, TheAccountServiceAddressIsTheSiteOfTheApiBaseOrNoneForTheLocalMode) {
  for (const auto& [base, answer] : std::vector<std::pair<std::string, std::string>>{
           {"https://accounts.example/api", R"("https://accounts.example")"},
           {"https://accounts.example/api//", R"("https://accounts.example")"},
           {"https://example.com/korvanth/api/", R"("https://example.com/korvanth")"},
           {"http://127.0.0.1:9/", R"("http://127.0.0.1:9")"},
           {"https://accounts.example//", R"("https://accounts.example")"},
           {"https://example.com/rapi", R"("https://example.com/rapi")"},
           {"", "null"},
           {"  ", "null"},
       }) {
    testkit::ScopedEnv env("KORVANTH_API_URL", base);
    auto got = call("account_service_url");
    EXPECT_EQ(got.status, 200) << base;
    EXPECT_EQ(got.body, answer) << base;
  }
  EXPECT_TRUE(api_.requests().empty());
}

}  // namespace
