// The one client of the product's services: where the bearer token comes from, the header it travels in, that it
// never shows in what comes back, and the texts of failed calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/state.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "sync/product_api.h"

namespace {

// Distinctive enough that finding it in a body or an error text can only mean that the token
// leaked through.
constexpr const char* kToken = "tok-5ecret-abc";

// A state over a temporary folder and a stand-in token source, installed while the fixture lives.
class ProductApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installing returns the source it replaces, which is kept for TearDown. The lambda captures
    // this fixture, so it must not stay installed after the test.
    previous_ = product_api::install_token_source([this](AppState&) -> Result<std::string> {
      ++asked;
      return std::string(kToken);
    });
  }
  void TearDown() override { product_api::install_token_source(std::move(previous_)); }

  testkit::TempDir dir;
  AppState state{dir.path(), storage::WorkspaceMap{}, types::AppSettings{}, types::AppKeys{}};
  int asked = 0;
  testkit::StubHttpServer server;

 private:
  product_api::TokenSource previous_;
};

TEST_F(ProductApi, TheTokenComesFromTheInstalledSourceAndCloudCallsWaitForCloudServices) {
  EXPECT_EQ(product_api::access_token(state), Result<std::string>(kToken));
  state.settings.cloud_enabled = false;
  EXPECT_FALSE(product_api::cloud_access_token(state).has_value()) << "nothing may be sent with cloud services off";
  state.settings.cloud_enabled = true;
  // Two layers: the outer one is empty when cloud services are off, the inner one holds the token
  // or the reason there is none.
  const auto token = product_api::cloud_access_token(state);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, Result<std::string>(kToken));
  // One call from access_token and one from cloud_access_token with the setting on; the call with
  // it off never reached the source.
  EXPECT_EQ(asked, 2);

  // An empty source stands for no session. The fixture's own source is held meanwhile and put back
  // below, so TearDown still finds the expected order.
  auto installed = product_api::install_token_source({});
  EXPECT_EQ(product_api::access_token(state).error(), "no account session is set up");
  product_api::install_token_source(std::move(installed));
}

TEST_F(ProductApi, SendsTheBearerHeaderAndHidesTheTokenWhereverItComesBack) {
  server.route("POST", "/echo", {.status = 403, .body = std::string(R"({"error":"bad token )") + kToken + R"("})"});
  auto answer = product_api::send(
      {.method = "POST", .url = server.url() + "/echo", .json_body = R"({"a":1})", .headers = {{"Accept", "x/y"}}},
      std::string(kToken));
  // A 403 is still an answer: send() reports the status and body, and fails only when no response
  // arrives, as in the last case below.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, R"({"error":"bad token [token]"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kToken);
  // The request named only Accept; the content type comes along with the JSON body.
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("accept"), "x/y");
  EXPECT_EQ(sent.body, R"({"a":1})");

  // Without a token (the session refresh) no Authorization header goes out.
  server.route("GET", "/plain", {.body = "ok"});
  ASSERT_TRUE(product_api::send({.url = server.url() + "/plain"}, std::nullopt));
  EXPECT_EQ(server.requests().back().header("authorization"), "");

  // A transport failure that names the token shows it hidden too.
  auto unreachable = product_api::send({.url = std::string("http://") + kToken + ".invalid/"}, std::string(kToken));
  // Names under .invalid never resolve, so the request fails before any server is reached, with
  // the token as part of the host name.
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().find(kToken), std::string::npos) << unreachable.error();
}

TEST(ProductApiTexts, FailedCallsNameTheCallTheStatusAndTheDetail) {
  struct Case {
    std::string text, expected;
  };
  // An empty detail and a missing one differ: "" keeps the colon and the space after the status,
  // std::nullopt ends the text at the status. error_detail falls back to the trimmed body when the
  // "error" field is empty.
  for (const auto& c : std::vector<Case>{
           {product_api::request_failed("Billing", "timed out"), "Billing request failed: timed out"},
           {product_api::refusal("Failed to load billing", 403, "nope"), "Failed to load billing (403 Forbidden): nope"},
           {product_api::refusal("sync failed", 500, ""), "sync failed (500 Internal Server Error): "},
           {product_api::refusal("Cloud run history failed", 502, std::nullopt), "Cloud run history failed (502 Bad Gateway)"},
           {product_api::error_detail(R"({"error":"Plan expired"})"), "Plan expired"},
           {product_api::error_detail(" plain text \n"), "plain text"},
           {product_api::error_detail(R"({"error":""})"), R"({"error":""})"},
       }) {
    EXPECT_EQ(c.text, c.expected);
  }
}

}  // namespace
