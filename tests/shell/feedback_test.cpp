/*
 * Exercises the submit_feedback command end to end against in-process HTTP servers that hold one
 * canned answer and record what arrives. Each test points the endpoint environment variable at a
 * URL with ScopedEnv, registers the command with a callback that supplies the sender's name, then
 * calls it through the submit_feedback helper. The canned answer has to be set before the call.
 * Outcomes are judged from both sides: the Result returned to the caller, and the requests and
 * bodies the server saw, which tell a refusal before sending from a failure reported by the
 * server.
 */
#include "shell/feedback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "api/commands.h"
#include "core/http_client.h"
#include "http_server.h"
#include "support/loopback_port.h"
#include "support/scoped_env.h"

namespace {

// Runs the command straight from the registry, without a bridge. The registry must already have
// been through register_commands, because the pointer from find is dereferenced directly.
Result<commands::Value> submit_feedback(const commands::Registry& registry, nlohmann::json args) {
  const auto* body = registry.find("submit_feedback");
  commands::Call call{api::AppHandle{}, "main", commands::Args("submit_feedback", std::move(args))};
  return (*body)(call);
}

TEST(Feedback, PostsTheTextImagesAndNameToTheEndpointSetting) {
  testkit::CannedHttpServer server;
  server.respond(201, "");
  testkit::ScopedEnv endpoint(std::string(feedback::kFeedbackUrlEnv), server.url() + "/feedback");
  commands::Registry registry;
  feedback::register_commands(registry, [] { return Result<std::string>("octo"); });

  const auto sent = submit_feedback(registry, {{"message", "  the diff view is great  "},
                                               {"images", {"data:image/png;base64,iVBORw0KGgo="}}});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "POST /feedback HTTP/1.1");
  // Comparing parsed JSON leaves key order out of the test. The two spaces on each side of the
  // message are gone, and the name is what the callback returned.
  EXPECT_EQ(nlohmann::json::parse(server.bodies()[0]),
            (nlohmann::json{{"message", "the diff view is great"}, {"images", {"data:image/png;base64,iVBORw0KGgo="}}, {"name", "octo"}}));
}

TEST(Feedback, NeedsNoGitHubSignIn) {
  testkit::CannedHttpServer server;
  server.respond(200, "");
  testkit::ScopedEnv endpoint(std::string(feedback::kFeedbackUrlEnv), server.url());
  commands::Registry registry;
  // A failing name lookup must not stop the post: the name goes out as an empty string instead.
  feedback::register_commands(registry, [] { return Result<std::string>(fail("gh is not signed in")); });
  ASSERT_TRUE(submit_feedback(registry, {{"message", "hi"}}));
  EXPECT_EQ(nlohmann::json::parse(server.bodies()[0])["name"], "");
}

TEST(Feedback, FailuresSayWhyAndSendNothingWhenTheyCan) {
  testkit::CannedHttpServer server;
  const std::string url = server.url() + "/f";
  struct Case {
    std::string endpoint;
    nlohmann::json args;
    int status;
    std::string answer;
    std::string error;
    std::size_t requests;
  };
  // The first four rows are refused before anything is sent, hence 0 requests. The last three
  // reach the server and show where the error text comes from: the response body if there is one,
  // else the standard phrase for the status, else the bare number. The server's status line always
  // carries the phrase "X", so "Service Unavailable" has to be derived from the code 503.
  const std::vector<Case> cases = {
      {"", {{"message", "hi"}}, 200, "", "No feedback endpoint is configured.", 0},
      {"http://example.com/f", {{"message", "hi"}}, 200, "", "The feedback endpoint must be an https address.", 0},
      {url, {{"message", "   "}}, 200, "", "Feedback is empty.", 0},
      {url, {{"message", "hi"}, {"images", {"file:///etc/passwd"}}}, 200, "", "Invalid image payload", 0},
      {url, {{"message", "hi"}}, 500, "database down", "database down", 1},
      {url, {{"message", "hi"}}, 503, "", "Service Unavailable", 1},
      {url, {{"message", "hi"}}, 418, "", "HTTP 418", 1},
  };
  commands::Registry registry;
  feedback::register_commands(registry, [] { return Result<std::string>("octo"); });
  // The server's request list grows across the rows, so each row is checked by the difference from
  // the count left by the previous one.
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server.respond(c.status, c.answer);
    testkit::ScopedEnv endpoint(std::string(feedback::kFeedbackUrlEnv), c.endpoint);
    const auto sent = submit_feedback(registry, c.args);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
    EXPECT_EQ(server.requests().size() - before, c.requests);
    before = server.requests().size();
  }
}

// Plain http goes to this machine only: not to another host hidden behind a user part, nor after a redirect from
// a loopback endpoint. Both refusals come before anything reaches the other host.
TEST(Feedback, PlainHttpReachesNoOtherHostByItsAddressOrARedirect) {
  const auto address = testkit::other_ipv4_address();
  if (!address) GTEST_SKIP() << "this machine has no address but loopback";
  testkit::CannedHttpServer elsewhere(*address);
  elsewhere.respond(200, "");
  testkit::CannedHttpServer local;
  // A 307 keeps the method and body, so a client that followed it would post the feedback again to
  // the other host.
  local.respond(307, "", "Location: " + elsewhere.url() + "/f\r\n");
  commands::Registry registry;
  feedback::register_commands(registry, [] { return Result<std::string>("octo"); });
  struct Case {
    std::string endpoint, error;
  };
  for (const auto& [endpoint, error] : std::vector<Case>{
           {"http://127.0.0.1@" + elsewhere.url().substr(7) + "/f", "The feedback endpoint must be an https address."},
           {"http://localhost.:" + elsewhere.url().substr(elsewhere.url().rfind(':') + 1) + "@" + *address + "/f",
            "The feedback endpoint must be an https address."},
           {local.url() + "/f", std::string(http_client::kPlainHttpRefused)},
       }) {
    testkit::ScopedEnv variable(std::string(feedback::kFeedbackUrlEnv), endpoint);
    const auto sent = submit_feedback(registry, {{"message", "hi"}});
    ASSERT_FALSE(sent) << endpoint;
    EXPECT_EQ(sent.error(), error) << endpoint;
  }
  // The single request is the third row's, answered with the redirect; the first two rows stop at
  // the endpoint check.
  EXPECT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST(Feedback, ImagesAndTheWholeRequestHaveASizeLimit) {
  testkit::CannedHttpServer server;
  server.respond(200, "");
  testkit::ScopedEnv endpoint(std::string(feedback::kFeedbackUrlEnv), server.url());
  commands::Registry registry;
  feedback::register_commands(registry, [] { return Result<std::string>("octo"); });
  const std::string prefix = "data:image/png;base64,";
  // Base64 turns 3 bytes into 4 characters. For 10 the sum is 10485760 / 3 = 3495253, times 4 =
  // 13981012 characters, which decode to 10485759 bytes, one below 10 MB.
  const auto image_of = [&](std::size_t megabytes) { return prefix + std::string((megabytes << 20) / 3 * 4, 'A'); };
  struct Case {
    std::vector<std::string> images;
    std::optional<std::string> error;
  };
  // The second row shows that images are numbered from 1 in the error. In the third each image is
  // within its own limit, but together they hold 27 MB, so the limit on the whole applies.
  for (const auto& [images, error] : std::vector<Case>{
           {{image_of(10)}, std::nullopt},
           {{image_of(1), image_of(40)}, "Image 2 is too large to send (max 10 MB)."},
           {{image_of(9), image_of(9), image_of(9)}, "The feedback with its images is too large to send (max 25 MB)."},
       }) {
    const auto before = server.requests().size();
    const auto sent = submit_feedback(registry, {{"message", "hi"}, {"images", images}});
    if (error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), *error);
      EXPECT_EQ(server.requests().size(), before);
    } else {
      EXPECT_TRUE(sent) << sent.error();
    }
  }
}

}  // namespace
