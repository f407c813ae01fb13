// The GitHub OAuth sign-in: the loopback listener that waits for the one redirect carrying the flow's state and
// hands its address to the page as "oauth_redirect", and the code exchange against a stub of GitHub's token
// endpoint.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "cloud/fixture.h"
#include "core/program_env.h"
#include "platform/oauth_listener.h"

namespace {

using namespace std::chrono_literals;
using bridge_client::http::verb;
using cloud_test::CloudCommands;

// A browser's request to the listener; status 0 when the connection was refused.
bridge_client::HttpAnswer browse(std::uint16_t port, const std::string& target, const std::string& host = "") {
  return bridge_client::request(port, verb::get, target, "", {}, host, 5s);
}

TEST_F(CloudCommands, ListenerAcceptsOnlyTheRedirectWithItsStateThenCloses) {
  bridge_client::EventClient events(bridge_->port(), {bridge_->events_target()});
  ASSERT_TRUE(events.connected) << events.error;
  ASSERT_TRUE(bridge_->wait_for_event_clients(1));

  auto first = call("start_auth_flow", R"({"state":"s t+1"})");
  auto second = call("start_auth_flow", R"({"state":"other"})");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const auto port = static_cast<std::uint16_t>(std::stoi(first.body));
  const auto other_port = static_cast<std::uint16_t>(std::stoi(second.body));
  EXPECT_NE(port, other_port);

  // Requests that are not the redirect: refused, and the listener keeps waiting.
  for (const std::string target : {"/favicon.ico", "/callback?code=c", "/callback?code=c&state=other",
                                   "/callback?state=s%20t%2B1x&code=c", "/callback?state=other&state=s%20t%2B1"}) {
    auto refused = browse(port, target);
    EXPECT_EQ(refused.status, 400) << target;
  }
  EXPECT_EQ(bridge_client::request(port, verb::post, "/callback?state=s%20t%2B1").status, 405);

  // The redirect: its state decoded as a page reads it ("+" as a space, escapes decoded).
  const std::string redirect = "/callback?code=abc&state=s+t%2B1";
  auto accepted = browse(port, redirect);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_NE(accepted.body.find("return to Korvanth"), std::string::npos) << accepted.body;
  auto frame = events.next();
  ASSERT_TRUE(frame);
  auto event = nlohmann::json::parse(*frame);
  EXPECT_EQ(event["event"], "oauth_redirect");
  EXPECT_EQ(event["payload"], "http://127.0.0.1:" + std::to_string(port) + redirect);

  // Closed after its redirect; the other flow still waits for its own. The address is the listener's own, whatever
  // Host the request named.
  EXPECT_EQ(browse(port, redirect).status, 0);
  auto other = browse(other_port, "/?state=other&error=access_denied", "evil.example");
  EXPECT_EQ(other.status, 200);
  frame = events.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(nlohmann::json::parse(*frame)["payload"],
            "http://127.0.0.1:" + std::to_string(other_port) + "/?state=other&error=access_denied");
}

TEST(OAuthListener, AnAbandonedSignInClosesItsPortAtTheDeadline) {
  std::atomic<int> redirects = 0;
  auto port = oauth_listener::start("st", [&](std::string) { ++redirects; }, 300ms);
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(browse(*port, "/favicon.ico").status, 400) << "waiting for its redirect meanwhile";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (browse(*port, "/favicon.ico").status != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(browse(*port, "/?state=st").status, 0) << "the port is closed";
  EXPECT_EQ(redirects, 0);
}

TEST(OAuthListener, ListensOnTheLoopbackAddressOnlyAndNeedsAState) {
  std::atomic<int> redirects = 0;
  auto port = oauth_listener::start("st", [&](std::string) { ++redirects; });
  ASSERT_TRUE(port) << port.error();
  namespace net = boost::asio;
  net::io_context io;
  boost::system::error_code ec;
  // Every IPv4 address of this machine but 127.0.0.1 (127.0.1.1 included) refuses the connection.
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  for (ifaddrs* it = interfaces; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    const net::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
    if (address == net::ip::make_address_v4("127.0.0.1")) continue;
    net::ip::tcp::socket socket(io);
    socket.connect({address, *port}, ec);
    EXPECT_TRUE(ec) << "reachable on " << address.to_string();
  }
  ::freeifaddrs(interfaces);
  net::ip::tcp::socket other_loopback(io);
  other_loopback.connect({net::ip::make_address("127.0.1.1"), *port}, ec);
  EXPECT_TRUE(ec) << "reachable on 127.0.1.1";
  // A connection that sends nothing does not hold up the redirect.
  net::ip::tcp::socket idle(io);
  idle.connect({net::ip::make_address("127.0.0.1"), *port}, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(browse(*port, "/?state=st").status, 200);
  EXPECT_EQ(redirects, 1);
}

TEST_F(CloudCommands, StartAuthFlowNeedsTheFlowsState) {
  for (const auto& [args, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "invalid args `state` for command `start_auth_flow`: command start_auth_flow missing required key state"},
           {R"({"state":" "})", "The sign-in state must not be blank"},
       }) {
    auto answer = call("start_auth_flow", args);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, error);
  }
}

class CodeExchange : public CloudCommands {
 protected:
  testkit::StubHttpServer github_;
  testkit::ScopedEnv github_env_{{"KORVANTH_GITHUB_WEB_URL", github_.url()}, {"GITHUB_CLIENT_SECRET", "shh"}};
};

TEST_F(CodeExchange, CodeIsExchangedWithTheClientSecret) {
  github_.route("POST", "/login/oauth/access_token",
                {.body = R"({"access_token":"gho_1","token_type":"bearer","scope":"repo","extra":1})"});
  auto answer = call("exchange_github_code", R"({"code":"c1","clientId":"Iv1.x"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"("gho_1")");
  auto requests = github_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"client_id":"Iv1.x","client_secret":"shh","code":"c1"})");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

TEST_F(CodeExchange, FailedExchangesSayWhy) {
  struct Case {
    std::string name;
    testkit::HttpReply reply;
    std::string error;  // the whole text, or its beginning when it ends in "…"
  };
  for (const auto& c : std::vector<Case>{
           {"refused code", {.body = R"({"error":"bad_verification_code","error_description":"The code is wrong."})"},
            "Failed to parse token response: …"},
           {"not JSON", {.body = "access_token=x&scope=", .content_type = "application/x-www-form-urlencoded"},
            "Failed to parse token response: …"},
           {"server error with an empty body", {.status = 500, .body = ""}, "GitHub token exchange failed: "},
           {"server error", {.status = 503, .body = " busy "}, "GitHub token exchange failed:  busy "},
       }) {
    github_.route("POST", "/login/oauth/access_token", c.reply);
    auto answer = call("exchange_github_code", R"({"code":"c1","clientId":"id"})");
    EXPECT_EQ(answer.status, 400) << c.name;
    if (c.error.ends_with("…")) {
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(answer.body.starts_with(prefix) && answer.body.size() > prefix.size()) << c.name << ": " << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.error) << c.name;
    }
    EXPECT_EQ(answer.body.find("shh"), std::string::npos) << c.name;
  }

  // The secret read above moved out of the environment into the program; without one anywhere, nothing is sent.
  testkit::ScopedEnv no_secret("GITHUB_CLIENT_SECRET", std::nullopt);
  program_env::clear();
  const std::size_t sent = github_.requests().size();
  EXPECT_EQ(call("exchange_github_code", R"({"code":"c1","clientId":"id"})").body,
            "GITHUB_CLIENT_SECRET not set. Cannot exchange OAuth code.");
  EXPECT_EQ(github_.requests().size(), sent);
  EXPECT_EQ(call("exchange_github_code", R"({"clientId":"id"})").status, 400);
}

}  // namespace
