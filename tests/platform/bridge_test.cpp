// The loopback bridge against a real client: access checks, command answers, static files and event delivery.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "platform/shell_bridge.h"
#include "support/bridge_client_beast.h"

namespace {

using bridge_client::EventClient;
using bridge_client::Headers;
using bridge_client::http::verb;
using namespace std::chrono_literals;

const shell_bridge::Asset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", "<!doctype html><p>page</p>"},
    {"/assets/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
    {"/assets/with space.css", "text/css; charset=utf-8", "p{}"},
};

// A bridge on a free port whose commands are answered by test code on threads of their own.
class BridgeTest : public ::testing::Test {
 protected:
  void start(std::size_t max_queued_bytes = std::size_t{64} << 20, std::size_t ack_window_bytes = std::size_t{256} << 10) {
    shell_bridge::Options options;
    options.port = 0;
    options.token = *shell_bridge::new_token();
    options.assets = kAssets;
    options.max_queued_bytes = max_queued_bytes;
    options.ack_window_bytes = ack_window_bytes;
    options.on_invoke = [this](std::string command, std::string body, shell_bridge::Reply reply) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(command);
      }
      std::thread([this, command, body, reply]() mutable { run(command, body, reply); }).detach();
    };
    token_ = options.token;
    auto server = shell_bridge::Server::start(std::move(options));
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
  }

  void run(const std::string& command, const std::string& body, shell_bridge::Reply& reply) {
    if (command == "echo") return reply.ok(body.empty() ? "null" : body);
    if (command == "fail") return reply.error("Branch name is required.");
    if (command == "slow") {
      std::this_thread::sleep_for(500ms);
      return reply.ok("\"late\"");
    }
    if (command == "emit") {
      for (int i = 0; i < 100; ++i) server_->publish("test-event", std::to_string(i));
      return reply.ok("null");
    }
    if (command == "drop") return;  // the reply goes without an answer
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string events_target() const { return "/events?token=" + token_; }

  using RawPage = bridge_client::websocket::stream<bridge_client::tcp::socket>;
  // Connects a raw WebSocket page to the event socket at `target` and waits until the server counts it.
  void open_raw(RawPage& ws, const std::string& target) {
    ws.next_layer().connect({bridge_client::net::ip::make_address_v4("127.0.0.1"), port()});
    ws.handshake(bridge_client::host_of(port()), target);
    wait_for_event_client();
    ASSERT_EQ(server_->event_clients(), 1u);
  }
  // Reads on (an event published before may come first) until the server's close, which must carry `code`.
  static void expect_closed_with(RawPage& ws, bridge_client::beast::flat_buffer& buffer,
                                 bridge_client::beast::error_code& ec, bridge_client::websocket::close_code code) {
    for (int i = 0; i < 3 && !ec; ++i) ws.read(buffer, ec);
    EXPECT_EQ(ec, bridge_client::websocket::error::closed);
    EXPECT_EQ(ws.reason().code, code);
  }
  // Waits until the server counts a page on its event socket.
  void wait_for_event_client() {
    for (int i = 0; i < 100 && server_->event_clients() < 1; ++i) std::this_thread::sleep_for(10ms);
  }
  // A terminal's flood: `outputs` frames of terminal "t" of workspace "w", each its number followed by `data`,
  // and after each output whose number is a multiple of `turn_every` a "turn" event carrying that number.
  void publish_flood(int outputs, const std::string& data, int turn_every) {
    for (int n = 0; n < outputs; ++n) {
      server_->publish("terminal-output", [&](std::string& out) {
        out += R"({"workspaceId":"w","terminalId":"t","data":")" + std::to_string(n) + data + "\"}";
      });
      if (n % turn_every == 0) server_->publish("turn", std::to_string(n));
    }
  }
  void expect_no_event_clients() {
    for (int i = 0; i < 200 && server_->event_clients() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->event_clients(), 0u);
  }
  std::uint16_t port() const { return server_->port(); }
  std::string origin(const std::string& host) const { return "http://" + host + ":" + std::to_string(port()); }

  std::string token_;
  std::unique_ptr<shell_bridge::Server> server_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(BridgeTest, CommandCallsAreRefusedWithoutTokenOrFromForeignHostsAndOrigins) {
  start();
  struct Case {
    std::string name;
    bool send_token;
    std::string token_override;  // sent instead of the real token when not empty
    std::string host;            // empty: the server's own
    Headers headers;
    int status;
  };
  std::string own = std::to_string(port());
  std::vector<Case> cases = {
      {"token", true, "", "", {}, 200},
      {"token and localhost", true, "", "localhost:" + own, {{"Origin", origin("localhost")}}, 200},
      {"token and own origin", true, "", "", {{"Origin", origin("127.0.0.1")}}, 200},
      {"no token", false, "", "", {}, 401},
      {"wrong token", true, std::string(64, 'a'), "", {}, 401},
      {"token in upper case", true, "UPPER", "", {}, 401},
      {"token prefix only", true, "PREFIX", "", {}, 401},
      {"foreign host", true, "", "evil.example:" + own, {}, 403},
      {"other port", true, "", "127.0.0.1:1", {}, 403},
      {"no host", true, "", "-", {}, 403},
      {"foreign origin", true, "", "", {{"Origin", "http://evil.example"}}, 403},
      {"origin on other port", true, "", "", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"opaque origin", true, "", "", {{"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    std::string token = token_;
    if (c.token_override == "UPPER") {
      for (char& ch : token) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    } else if (c.token_override == "PREFIX") {
      token = token_.substr(0, 32);
    } else if (!c.token_override.empty()) {
      token = c.token_override;
    }
    Headers headers = c.headers;
    if (c.send_token) headers.emplace_back("Authorization", "Bearer " + token);
    std::size_t before = calls().size();
    auto answer = bridge_client::request(port(), verb::post, "/invoke/echo", "{}", headers, c.host);
    EXPECT_EQ(answer.status, c.status) << c.name << " " << answer.error;
    EXPECT_EQ(calls().size(), before + (c.status == 200 ? 1 : 0)) << c.name << ": a refused call must run nothing";
    EXPECT_EQ(answer.body.find(token_), std::string::npos) << c.name << ": the token never appears in an answer";
  }
}

TEST_F(BridgeTest, CommandAnswersCarryResultOrErrorText) {
  start();
  struct Case {
    std::string command, body;
    int status;
    std::string content_type, answer;
  };
  for (const auto& c : std::vector<Case>{
           {"echo", R"({"a":[1,2]})", 200, "application/json", R"({"a":[1,2]})"},
           {"echo", "", 200, "application/json", "null"},
           {"fail", "{}", 400, "text/plain; charset=utf-8", "Branch name is required."},
           {"slow", "{}", 200, "application/json", "\"late\""},
           {"drop", "{}", 500, "text/plain; charset=utf-8", "command ended without an answer"},
       }) {
    auto answer = bridge_client::invoke(port(), token_, c.command, c.body);
    EXPECT_EQ(answer.status, c.status) << c.command << " " << answer.error;
    EXPECT_EQ(answer.header("content-type"), c.content_type) << c.command;
    EXPECT_EQ(answer.body, c.answer) << c.command;
  }
  EXPECT_EQ(bridge_client::request(port(), verb::get, "/invoke/echo", "", {{"Authorization", "Bearer " + token_}}).status,
            405);
}

TEST_F(BridgeTest, OverlappingCallsOnSeparateConnectionsDoNotWaitForEachOther) {
  start();
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  std::atomic<int> late = 0;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (bridge_client::invoke(port(), token_, "slow").body == "\"late\"") ++late;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(late.load(), 8);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms) << "8 calls of 500 ms ran one after another";
}

TEST_F(BridgeTest, StaticFilesNeedNoTokenAndEveryResponseCarriesThePolicy) {
  start();
  std::string own = std::to_string(port());
  std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self' data:; connect-src 'self' ws://127.0.0.1:" + own + " ws://localhost:" + own;
  struct Case {
    verb method;
    std::string target, host;
    int status;
    std::string content_type, body;
  };
  for (const auto& c : std::vector<Case>{
           {verb::get, "/", "", 200, "text/html; charset=utf-8", "<!doctype html><p>page</p>"},
           {verb::get, "/index.html?window=about", "", 200, "text/html; charset=utf-8", "<!doctype html><p>page</p>"},
           {verb::get, "/assets/app.js", "", 200, "text/javascript; charset=utf-8", "console.log(1)"},
           {verb::get, "/assets/with%20space.css", "", 200, "text/css; charset=utf-8", "p{}"},
           {verb::head, "/assets/app.js", "", 200, "text/javascript; charset=utf-8", ""},
           {verb::get, "/missing.js", "", 404, "text/plain; charset=utf-8", "Not found"},
           {verb::get, "/../index.html", "", 404, "text/plain; charset=utf-8", "Not found"},
           {verb::get, "/", "evil.example:" + own, 403, "text/plain; charset=utf-8", "Forbidden"},
           {verb::delete_, "/", "", 405, "text/plain; charset=utf-8", "Method not allowed"},
           {verb::post, "/invoke/echo", "", 401, "text/plain; charset=utf-8", "Unauthorized"},
       }) {
    auto answer = bridge_client::request(port(), c.method, c.target, "", {}, c.host);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << answer.error;
    EXPECT_EQ(answer.header("content-type"), c.content_type) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_EQ(answer.header("content-security-policy"), csp) << c.target;
  }
}

// A page file stored brotli-compressed, as the build stores every text file.
std::string brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(BridgeCompressedFiles, ServedAsStoredToBrotliClientsDecompressedToOthersAndRevalidatedByTag) {
  const std::string script = "console.log('" + std::string(4000, 'k') + "');";
  const std::string stored = brotli(script);
  const std::string page = brotli("<p>page</p>");
  const shell_bridge::Asset assets[] = {
      {"/index.html", "text/html; charset=utf-8", page, "br", "\"aa01\""},
      {"/assets/app-1234.js", "text/javascript; charset=utf-8", stored, "br", "\"bb02\""},
      {"/app-icon.png", "image/png", "PNG", "", "\"cc03\""},
  };
  shell_bridge::Options options;
  options.port = 0;
  options.token = *shell_bridge::new_token();
  options.assets = assets;
  auto server = shell_bridge::Server::start(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error();
  const auto port = (*server)->port();

  struct Case {
    std::string target;
    Headers headers;
    int status;
    std::string encoding, body, cache;
  };
  const std::string year = "public, max-age=31536000, immutable";
  for (const auto& c : std::vector<Case>{
           {"/assets/app-1234.js", {{"Accept-Encoding", "gzip, deflate, br, zstd"}}, 200, "br", stored, year},
           {"/assets/app-1234.js", {{"Accept-Encoding", "gzip"}}, 200, "", script, year},
           {"/assets/app-1234.js", {}, 200, "", script, year},
           {"/assets/app-1234.js", {{"Accept-Encoding", "br;q=0, gzip"}}, 200, "", script, year},
           {"/assets/app-1234.js", {{"Accept-Encoding", "*"}}, 200, "br", stored, year},
           {"/assets/app-1234.js", {{"If-None-Match", "\"bb02\""}}, 304, "", "", year},
           {"/assets/app-1234.js", {{"If-None-Match", "W/\"zz\", \"bb02\""}}, 304, "", "", year},
           {"/assets/app-1234.js", {{"If-None-Match", "\"old\""}, {"Accept-Encoding", "br"}}, 200, "br", stored, year},
           {"/", {}, 200, "", "<p>page</p>", "no-cache"},
           {"/app-icon.png", {{"Accept-Encoding", "br"}}, 200, "", "PNG", "no-cache"},
       }) {
    auto answer = bridge_client::request(port, verb::get, c.target, "", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << answer.error;
    EXPECT_EQ(answer.header("content-encoding"), c.encoding) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_EQ(answer.header("cache-control"), c.cache) << c.target;
    EXPECT_FALSE(answer.header("etag").empty()) << c.target;
  }
  auto compressed = bridge_client::request(port, verb::get, "/assets/app-1234.js", "", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(compressed.header("vary"), "Accept-Encoding");
  EXPECT_LT(compressed.body.size(), script.size() / 10);
}

TEST(BridgeCompressedFiles, DamagedStoredDataIsAnErrorNotAGarbledPage) {
  EXPECT_EQ(*shell_bridge::brotli_decompress(brotli("hello")), "hello");
  EXPECT_FALSE(shell_bridge::brotli_decompress("not brotli at all").has_value());
  EXPECT_FALSE(shell_bridge::brotli_decompress(brotli("hello").substr(0, 3)).has_value());
}

TEST_F(BridgeTest, OversizedBodyIsRefusedWithoutRunningTheCommand) {
  shell_bridge::Options options;
  options.port = 0;
  options.token = *shell_bridge::new_token();
  options.max_request_body = 1024;
  std::atomic<int> runs = 0;
  options.on_invoke = [&](std::string, std::string, shell_bridge::Reply reply) {
    ++runs;
    reply.ok("null");
  };
  std::string token = options.token;
  auto server = shell_bridge::Server::start(std::move(options));
  ASSERT_TRUE(server.has_value());
  auto answer = bridge_client::invoke((*server)->port(), token, "echo", std::string(4096, 'x'));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(runs.load(), 0);
}

namespace {

// What the server sends on `fd` until it closes the connection or `limit` passes; `closed` tells which.
std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (closed != nullptr) *closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      if (closed != nullptr) *closed = true;
      return out;
    }
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

// The header decides: a call that may not run is answered (and its connection closed) before any of its body is
// read, so a caller without the token cannot make the program read or hold a body.
TEST_F(BridgeTest, CallsAreScreenedOnTheirHeaderBeforeAnyBodyIsRead) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string own_origin = "Origin: " + origin("127.0.0.1") + "\r\n";
  const std::string bearer = "Authorization: Bearer " + token_ + "\r\n";
  const std::string huge = "Content-Length: 66060288\r\n";  // 63 MB that never come
  struct Case {
    std::string name, headers, status_line;
  };
  for (const auto& c : std::vector<Case>{
           {"no token", host + huge, "HTTP/1.1 401 Unauthorized"},
           {"wrong token", host + "Authorization: Bearer " + std::string(64, '0') + "\r\n" + huge,
            "HTTP/1.1 401 Unauthorized"},
           {"foreign host", "Host: evil.example\r\n" + bearer + huge, "HTTP/1.1 403 Forbidden"},
           {"two hosts", host + "Host: evil.example\r\n" + bearer + huge, "HTTP/1.1 403 Forbidden"},
           {"two hosts, both ours", host + host + bearer + huge, "HTTP/1.1 403 Forbidden"},
           {"two origins", host + own_origin + "Origin: http://evil.example\r\n" + bearer + huge, "HTTP/1.1 403 Forbidden"},
           {"body over the limit", host + bearer + "Content-Length: 104857600\r\n", "HTTP/1.1 413 Payload Too Large"},
       }) {
    const int fd = testkit::connect_to_loopback(port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /invoke/echo HTTP/1.1\r\n" + c.headers + "\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    bool closed = false;
    const std::string answer = read_until_closed(fd, 5s, &closed);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer;
    EXPECT_TRUE(closed) << c.name;
  }
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(calls_.empty());
}

// A raw keep-alive call on `fd`: the whole answer (header and body) as received, empty when the connection ended
// or nothing came within 5 s.
std::string call_on(int fd, std::uint16_t port, const std::string& token) {
  const std::string request = fmt::format(
      "POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: 3\r\n\r\n[1]",
      port, token);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (answer.find("\r\n\r\n") == std::string::npos || !answer.ends_with("[1]")) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return answer.starts_with("HTTP/1.1 503") ? answer : std::string();
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  return answer;
}

std::unique_ptr<shell_bridge::Server> limited_server(std::string& token, std::size_t limit,
                                                     shell_bridge::InvokeHandler on_invoke) {
  shell_bridge::Options options;
  options.port = 0;
  options.token = *shell_bridge::new_token();
  options.max_connections = limit;
  options.on_invoke = std::move(on_invoke);
  token = options.token;
  auto server = shell_bridge::Server::start(std::move(options));
  EXPECT_TRUE(server.has_value());
  return server ? std::move(*server) : nullptr;
}

// At the connection limit a connection that has sent nothing since it connected makes room for a new one; a
// kept-alive connection that has been served is never closed for it, since its next call may be on its way. With
// no room left, a new caller is answered 503 with Retry-After instead.
TEST(BridgeLimits, ServedConnectionsKeepTheirPlaceAndNewCallersAreToldBusy) {
  std::string token;
  auto server = limited_server(token, 8, [](std::string, std::string body, shell_bridge::Reply reply) { reply.ok(body); });
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  // Four that never send anything, four kept alive after one call each.
  std::vector<int> silent, kept;
  for (int i = 0; i < 4; ++i) silent.push_back(testkit::connect_to_loopback(port));
  for (int i = 0; i < 4; ++i) {
    kept.push_back(testkit::connect_to_loopback(port));
    EXPECT_TRUE(call_on(kept.back(), port, token).starts_with("HTTP/1.1 200")) << i;
  }
  std::this_thread::sleep_for(1200ms);  // the silent ones now count as idle
  // A new caller takes the place of the silent one that connected first.
  auto answer = bridge_client::invoke(port, token, "echo", "[1]");
  EXPECT_EQ(answer.status, 200) << answer.error;
  bool first_closed = false;
  read_until_closed(silent.front(), 2s, &first_closed);
  EXPECT_TRUE(first_closed);
  bool last_closed = true;
  read_until_closed(silent.back(), 100ms, &last_closed);
  EXPECT_FALSE(last_closed);
  for (int fd : silent) ::close(fd);
  std::this_thread::sleep_for(100ms);
  // The places that are left held by fresh connections: a new caller is told to come back, and the kept-alive
  // connections are served on.
  std::vector<int> fresh;
  for (int i = 0; i < 4; ++i) fresh.push_back(testkit::connect_to_loopback(port));
  std::this_thread::sleep_for(100ms);
  auto busy = bridge_client::invoke(port, token, "echo", "[1]");
  EXPECT_EQ(busy.status, 503) << busy.error;
  EXPECT_EQ(busy.header("retry-after"), "1");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(call_on(kept[i], port, token).starts_with("HTTP/1.1 200")) << i;
    ::close(kept[i]);
  }
  for (int fd : fresh) ::close(fd);
}

// Far more callers than places, each with a call the program holds for a while: every call is answered, 200 (and
// run) or 503 with Retry-After (and not run); none is cut off with its request sent and no answer.
TEST(BridgeLimits, EveryCallerOverTheLimitGetsAnAnswerOrBusy) {
  std::atomic<int> ran = 0;
  std::string token;
  auto server = limited_server(token, 8, [&ran](std::string, std::string body, shell_bridge::Reply reply) {
    std::thread([&ran, body = std::move(body), reply = std::move(reply)]() mutable {
      std::this_thread::sleep_for(20ms);  // busy long enough for the callers to pile up
      ++ran;
      reply.ok(body);
    }).detach();
  });
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  constexpr int kCallers = 200;
  std::vector<bridge_client::HttpAnswer> answers(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] { answers[i] = bridge_client::invoke(port, token, "echo", "[1]"); });
    }
  }
  int served = 0;
  int refused = 0;
  for (const auto& answer : answers) {
    if (answer.status == 200) ++served;
    if (answer.status == 503 && answer.header("retry-after") == "1") ++refused;
  }
  EXPECT_EQ(served + refused, kCallers);
  EXPECT_GT(refused, 0);
  for (auto deadline = std::chrono::steady_clock::now() + 2s; ran < served && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ran.load(), served);
}

// Answers given at once on the network thread are written straight to the socket: they must keep the message
// form of every answer (status line, header lines, keep-alive for each HTTP version), with bodies that came
// with their header, came later, or came together with the next request.
// Where a command is answered: on the network thread before the call returns, on another thread while the call
// is still being handed over, or on another thread later (the answer is then written by that thread).
enum class AnsweredOn { Inline, OtherThreadAtOnce, OtherThreadLater };

class BridgeAnswers : public ::testing::TestWithParam<AnsweredOn> {
 protected:
  static void answer(const std::string& command, const std::string& body, shell_bridge::Reply& reply) {
    if (command == "fail") return reply.error("Unknown workspace");
    if (command == "large") return reply.ok("\"" + std::string(std::stoul(body), 'a') + "\"");
    reply.ok(body);
  }
  shell_bridge::InvokeHandler handler() const {
    return [on = GetParam()](std::string command, std::string body, shell_bridge::Reply reply) {
      if (on == AnsweredOn::Inline) return answer(command, body, reply);
      std::thread answering([command, body, reply]() mutable { answer(command, body, reply); });
      if (on == AnsweredOn::OtherThreadAtOnce) return answering.join();
      answering.detach();
    };
  }
};

INSTANTIATE_TEST_SUITE_P(Threads, BridgeAnswers,
                         ::testing::Values(AnsweredOn::Inline, AnsweredOn::OtherThreadAtOnce,
                                           AnsweredOn::OtherThreadLater));

TEST_P(BridgeAnswers, KeepTheMessageFormOverOneConnection) {
  namespace http = bridge_client::http;
  namespace net = bridge_client::net;
  shell_bridge::Options options;
  options.port = 0;
  options.token = *shell_bridge::new_token();
  options.on_invoke = handler();
  const std::string token = options.token;
  auto server = shell_bridge::Server::start(std::move(options));
  ASSERT_TRUE(server.has_value());
  const std::uint16_t port = (*server)->port();
  const std::string head_fields =
      "Host: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token + "\r\n";
  auto call = [&](std::string_view version, std::string_view command, std::string_view body,
                  std::string_view extra = "") {
    return fmt::format("POST /invoke/{} HTTP/{}\r\n{}{}Content-Length: {}\r\n\r\n{}", command, version, head_fields,
                       extra, body.size(), body);
  };

  net::io_context io;
  bridge_client::tcp::socket socket(io);
  socket.open(bridge_client::tcp::v4());
  socket.set_option(net::socket_base::receive_buffer_size(4096));  // a page that takes little at a time
  socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
  bridge_client::beast::flat_buffer buffer;
  struct Expected {
    unsigned version;
    unsigned status;
    std::string body, content_type, connection;
  };
  auto expect_answer = [&](const Expected& e, const std::string& name) {
    http::response<http::string_body> res;
    bridge_client::beast::error_code ec;
    http::read(socket, buffer, res, ec);
    ASSERT_FALSE(ec) << name << ": " << ec.message();
    EXPECT_EQ(res.version(), e.version) << name;
    EXPECT_EQ(res.result_int(), e.status) << name;
    EXPECT_EQ(res.body(), e.body) << name;
    EXPECT_EQ(res[http::field::content_type], e.content_type) << name;
    EXPECT_EQ(res[http::field::connection], e.connection) << name;
    EXPECT_EQ(res[http::field::content_length], std::to_string(e.body.size())) << name;
    EXPECT_EQ(res[http::field::cache_control], "no-store") << name;
    EXPECT_EQ(res[http::field::server], "korvanth") << name;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << name;
    EXPECT_TRUE(res["Content-Security-Policy"].starts_with("default-src 'self'")) << name;
  };
  const std::string json = "application/json", text = "text/plain; charset=utf-8";

  net::write(socket, net::buffer(call("1.1", "echo", "[1]")));
  expect_answer({11, 200, "[1]", json, ""}, "body with its header");

  // The body arrives after the header was read.
  const std::string split = call("1.1", "echo", R"({"later":true})");
  net::write(socket, net::buffer(split.substr(0, split.size() - 5)));
  std::this_thread::sleep_for(50ms);
  net::write(socket, net::buffer(split.substr(split.size() - 5)));
  expect_answer({11, 200, R"({"later":true})", json, ""}, "body after its header");

  // Two requests in one write: the second waits in the buffer behind the first.
  net::write(socket, net::buffer(call("1.1", "fail", "{}") + call("1.0", "echo", "[2]", "Connection: keep-alive\r\n")));
  expect_answer({11, 400, "Unknown workspace", text, ""}, "error");
  expect_answer({10, 200, "[2]", json, "keep-alive"}, "HTTP/1.0 keep-alive");

  // Large answers to a page that reads slowly come whole, and the connection goes on: one that the answering
  // thread writes itself, one too large for that, left to the network thread.
  for (const std::size_t size : {std::size_t{200} << 10, std::size_t{3} << 20}) {
    net::write(socket, net::buffer(call("1.1", "large", std::to_string(size))));
    std::this_thread::sleep_for(100ms);
    expect_answer({11, 200, "\"" + std::string(size, 'a') + "\"", json, ""}, fmt::format("{} bytes", size));
  }

  net::write(socket, net::buffer(call("1.1", "echo", "[3]", "Connection: close\r\n")));
  expect_answer({11, 200, "[3]", json, "close"}, "HTTP/1.1 close");
  char byte = 0;
  bridge_client::beast::error_code ec;
  socket.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
}

TEST_F(BridgeTest, EventSocketChecksTokenHostAndOrigin) {
  start();
  std::string own = std::to_string(port());
  struct Case {
    std::string name, target, host;
    Headers headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"token", events_target(), "", {{"Origin", origin("127.0.0.1")}}, 101},
           {"token via localhost", events_target(), "localhost:" + own, {{"Origin", origin("localhost")}}, 101},
           {"no token", "/events", "", {}, 401},
           {"wrong token", "/events?token=" + std::string(64, '0'), "", {}, 401},
           {"foreign origin", events_target(), "", {{"Origin", "http://evil.example"}}, 403},
           {"foreign host", events_target(), "evil.example:" + own, {}, 403},
           {"other path", "/socket?token=" + token_, "", {}, 404},
       }) {
    EventClient client(port(), {c.target, c.host, c.headers, 0});
    EXPECT_EQ(client.status, c.status) << c.name << " " << client.error;
    EXPECT_EQ(client.connected, c.status == 101) << c.name;
  }
}

TEST_F(BridgeTest, EventsReachEveryPageInOrder) {
  start();
  std::vector<std::unique_ptr<EventClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<EventClient>(port(), EventClient::Options{events_target()}));
    ASSERT_TRUE(clients.back()->connected) << clients.back()->error;
  }
  for (int i = 0; i < 100 && server_->event_clients() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->event_clients(), 3u);

  auto answer = bridge_client::invoke(port(), token_, "emit");
  ASSERT_EQ(answer.status, 200);
  for (auto& client : clients) {
    for (int i = 0; i < 100; ++i) {
      auto frame = client->next();
      ASSERT_TRUE(frame.has_value()) << "event " << i;
      EXPECT_EQ(*frame, R"({"event":"test-event","payload":)" + std::to_string(i) + "}");
    }
  }
}

// Frames of every length class (the header's 7-bit, 16-bit and 64-bit lengths), small ones copied together for
// a write and large ones sent from where they were written, reach the page whole and in order, through both ways
// of publishing.
TEST_F(BridgeTest, EventsOfEverySizeArriveWholeAndInOrder) {
  start();
  EventClient page(port(), {events_target()});
  ASSERT_TRUE(page.connected) << page.error;
  wait_for_event_client();
  // Texts around each boundary: a frame holds 30 bytes more ({"event":"sized","payload":"..."}), so 95 and 96
  // make frames of 125 and 126 bytes, 65,505 and 65,506 frames of 65,535 and 65,536.
  const std::vector<std::size_t> sizes = {0, 1, 95, 96, 16 * 1024, 65'505, 65'506, 3, 300'000, 7, 1 << 20, 2};
  std::vector<std::string> expected;
  for (std::size_t n = 0; n < sizes.size(); ++n) {
    std::string text(sizes[n], static_cast<char>('a' + n));
    if (n % 2 == 0) {
      server_->publish("sized", "\"" + text + "\"");
    } else {
      server_->publish("sized", [&text](std::string& out) { out += '"' + text + '"'; });
    }
    expected.push_back(R"({"event":"sized","payload":")" + text + "\"}");
  }
  for (std::size_t n = 0; n < expected.size(); ++n) {
    auto frame = page.next();
    ASSERT_TRUE(frame.has_value()) << "event " << n << ": " << page.error;
    ASSERT_EQ(frame->size(), expected[n].size()) << "event " << n;
    EXPECT_TRUE(*frame == expected[n]) << "event " << n << " garbled";
  }
}

TEST_F(BridgeTest, PageThatStopsReadingIsDisconnectedWhileOthersKeepReceiving) {
  start(std::size_t{1} << 20);
  EventClient fast(port(), {events_target()});
  EventClient stuck(port(), {events_target(), "", {}, 4096});
  ASSERT_TRUE(fast.connected && stuck.connected);
  for (int i = 0; i < 100 && server_->event_clients() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->event_clients(), 2u);

  // Publish in rounds that the fast page reads in full; the stuck page never reads.
  std::string padding(4000, 'x');
  int sent = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (server_->event_clients() == 2 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 50; ++i, ++sent) {
      server_->publish("tick", "{\"n\":" + std::to_string(sent) + ",\"pad\":\"" + padding + "\"}");
    }
    for (int i = sent - 50; i < sent; ++i) {
      auto frame = fast.next();
      ASSERT_TRUE(frame.has_value()) << "fast page lost event " << i;
      ASSERT_NE(frame->find("\"n\":" + std::to_string(i) + ","), std::string::npos) << "event " << i << " out of order";
    }
  }
  ASSERT_EQ(server_->event_clients(), 1u) << "the stuck page was never disconnected after " << sent << " events";

  server_->publish("after", "true");
  auto frame = fast.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, R"({"event":"after","payload":true})");

  // The stuck page finds its connection ended once it reads what had reached it.
  for (int i = 0; i < 100000 && !stuck.ended; ++i) {
    if (!stuck.next(2s)) break;
  }
  EXPECT_TRUE(stuck.ended);
}

// A burst far larger than any count of frames a page could take while it is not yet reading: with the
// production bound, a page that reads afterwards gets every event, in order.
TEST_F(BridgeTest, ReadingPageKeepsEveryEventOfALongBurst) {
  start();
  EventClient page(port(), {events_target()});
  ASSERT_TRUE(page.connected) << page.error;
  wait_for_event_client();
  constexpr int kBurst = 50000;
  for (int i = 0; i < kBurst; ++i) server_->publish("tick", std::to_string(i));
  for (int i = 0; i < kBurst; ++i) {
    auto frame = page.next();
    ASSERT_TRUE(frame.has_value()) << "the page lost event " << i;
    ASSERT_EQ(*frame, R"({"event":"tick","payload":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(server_->event_clients(), 1u);
}

// The payload text of a frame as the server sends it (unmasked, one whole message).
std::string frame_text(const shell_bridge::Frame& frame) {
  const std::string_view bytes = frame.view();
  const auto marker = static_cast<unsigned char>(bytes[1]) & 0x7F;
  return std::string(bytes.substr(marker == 127 ? 10 : marker == 126 ? 4 : 2));
}

// A terminal's output of `size` characters, numbered by `n` at its start.
std::shared_ptr<const shell_bridge::Frame> output_frame(std::string_view terminal, int n, std::size_t size = 1000) {
  std::string data = std::to_string(n);
  data.resize(size, 'y');
  return shell_bridge::encode_event("terminal-output", [&](std::string& out) {
    out += R"({"workspaceId":"w","terminalId":")" + std::string(terminal) + R"(","data":")" + data + "\"}";
  }, "terminal-output");
}

std::shared_ptr<const shell_bridge::Frame> other_frame(std::string_view name, std::size_t size = 10) {
  return shell_bridge::encode_event(name, [&](std::string& out) { out += '"' + std::string(size, 'x') + '"'; },
                                    "terminal-output");
}

// What a frame is, shortly: "t1:3" (output 3 of terminal t1), "skipped t1", or another event's name.
std::string label(const shell_bridge::Frame& frame) {
  const auto text = nlohmann::json::parse(frame_text(frame));
  const std::string event = text["event"];
  if (event == "terminal-output") {
    const std::string data = text["payload"]["data"];
    return text["payload"]["terminalId"].get<std::string>() + ":" + data.substr(0, data.find('y'));
  }
  if (event == "terminal-output-skipped") return "skipped " + text["payload"]["terminalId"].get<std::string>();
  return event;
}

// A page's queue keeps at most its room (here two outputs' worth) of each terminal's output: the oldest frames
// not yet sent go, one "skipped" notice goes right before the terminal's next frame, and every other event stays
// where it was. A frame already taken for sending is never touched.
TEST(BridgeFrameQueue, ThinsEachTerminalsStaleOutputAndNothingElse) {
  using Step = std::variant<std::shared_ptr<const shell_bridge::Frame>, std::size_t>;  // push, or take(limit)
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    std::vector<std::string> sent;  // everything taken, in order, with what is left taken at the end
  };
  const std::size_t room = 2 * output_frame("t1", 1)->size();
  for (const auto& [name, steps, sent] : std::initializer_list<Case>{
           {"within its room nothing goes",
            {output_frame("t1", 1), other_frame("status"), output_frame("t1", 2)},
            {"t1:1", "status", "t1:2"}},
           {"two terminals with other events between",
            {output_frame("t1", 1), other_frame("turn"), output_frame("t2", 1), output_frame("t1", 2),
             output_frame("t1", 3), other_frame("status"), output_frame("t1", 4)},
            {"turn", "t2:1", "skipped t1", "t1:3", "status", "t1:4"}},
           {"one notice for one gap however long",
            {output_frame("t1", 1), output_frame("t1", 2), output_frame("t1", 3), output_frame("t1", 4),
             other_frame("turn"), output_frame("t1", 5)},
            {"skipped t1", "t1:4", "turn", "t1:5"}},
           {"a frame taken for sending stays whole and counts no more",
            {output_frame("t1", 1), output_frame("t1", 2), std::size_t{1}, output_frame("t1", 3),
             output_frame("t1", 4)},
            {"t1:1", "skipped t1", "t1:3", "t1:4"}},
           {"a gap after a taken notice gets its own",
            {output_frame("t1", 1), output_frame("t1", 2), output_frame("t1", 3), std::size_t{1},
             output_frame("t1", 4), output_frame("t1", 5)},
            {"skipped t1", "t1:2", "skipped t1", "t1:4", "t1:5"}},
           {"other events are never thinned, however large",
            {other_frame("big", room * 4), other_frame("big", room * 4), output_frame("t1", 1)},
            {"big", "big", "t1:1"}},
       }) {
    shell_bridge::FrameQueue queue(room, "terminal-output");
    std::vector<std::shared_ptr<const shell_bridge::Frame>> out;
    for (const auto& step : steps) {
      if (const auto* frame = std::get_if<0>(&step)) queue.push(*frame);
      else queue.take(std::get<1>(step), out);
    }
    queue.take(std::numeric_limits<std::size_t>::max(), out);
    std::vector<std::string> labels;
    for (const auto& frame : out) labels.push_back(label(*frame));
    EXPECT_EQ(labels, sent) << name;
    EXPECT_TRUE(queue.empty()) << name;
    EXPECT_EQ(queue.bytes(), 0u) << name;
  }
}

TEST(BridgeFrameQueue, NamesTheTerminalOfAnOutputFrame) {
  struct Case {
    std::string_view event;
    std::string payload;
    std::string stream;
  };
  for (const auto& [event, payload, stream] : std::initializer_list<Case>{
           {"terminal-output", R"({"workspaceId":"w","terminalId":"t","data":"y"})", R"({"workspaceId":"w","terminalId":"t")"},
           // An id that holds the member's text is escaped, so it cannot end the name early.
           {"terminal-output", R"({"workspaceId":"w","terminalId":"a\",\"data\":","data":"y"})",
            R"({"workspaceId":"w","terminalId":"a\",\"data\":")"},
           {"terminal-output", R"({"workspaceId":"w"})", ""},
           {"app-server-event", R"({"workspace_id":"w","data":"y"})", ""},
       }) {
    auto frame = shell_bridge::encode_event(event, [&](std::string& out) { out += payload; }, "terminal-output");
    EXPECT_EQ(frame->stream, stream) << payload;
    EXPECT_EQ(frame_text(*frame), R"({"event":")" + std::string(event) + R"(","payload":)" + payload + "}");
  }
}

// Follows the frames a page gets while publish_flood() floods it: every "turn" in order, the outputs' numbers
// rising, and a notice naming the terminal before any gap in them.
struct FloodFollower {
  int turn_every;
  int next_turn = 0;
  int last_output = -1;
  int notices = 0;

  void take(const std::string& frame) {
    const auto text = nlohmann::json::parse(frame);
    if (text["event"] == "turn") {
      ASSERT_EQ(text["payload"], next_turn) << "an event was lost or moved";
      next_turn += turn_every;
    } else if (text["event"] == "terminal-output-skipped") {
      EXPECT_EQ(text["payload"], nlohmann::json({{"workspaceId", "w"}, {"terminalId", "t"}}));
      ++notices;
    } else {
      const std::string output = text["payload"]["data"];
      const int n = std::stoi(output.substr(0, output.find('y')));
      ASSERT_GT(n, last_output) << "output out of order";
      if (n > last_output + 1) {
        EXPECT_GT(notices, 0) << "output " << n << " came after a gap without a notice";
      }
      last_output = n;
    }
  }
};

// A page that reads nothing while a terminal floods it (its socket's buffers small) is never disconnected for
// it: it later gets every other event in order, a notice of the skipped output, and the terminal's newest output.
TEST_F(BridgeTest, PageBehindATerminalFloodKeepsEveryOtherEventAndTheNewestOutput) {
  start(std::size_t{4} << 20);
  EventClient page(port(), {events_target(), "", {}, 4096});
  ASSERT_TRUE(page.connected) << page.error;
  wait_for_event_client();
  constexpr int kOutputs = 2000;  // 128 MB of output, far past the page's 4 MiB bound
  publish_flood(kOutputs, std::string(64 * 1024, 'y'), 100);
  ASSERT_EQ(server_->event_clients(), 1u) << "the page was disconnected";
  FloodFollower follower{100};
  while (follower.last_output < kOutputs - 1) {
    auto frame = page.next();
    ASSERT_TRUE(frame.has_value()) << "after output " << follower.last_output << ": " << page.error;
    ASSERT_NO_FATAL_FAILURE(follower.take(*frame));
  }
  EXPECT_EQ(follower.next_turn, kOutputs);
  EXPECT_GT(follower.notices, 0);
}

// A page that asks for flow control (acks=1) has at most the window of event frames written to it until it
// acknowledges them: a flood waits in its queue, where the terminal's stale output goes, instead of in the sockets'
// buffers. Acknowledging lets the rest flow, every other event in order and the newest output last. A page that
// did not ask gets frames past the window without acknowledging anything.
TEST_F(BridgeTest, PageThatAcknowledgesHasAtMostItsWindowInFlight) {
  constexpr std::size_t kWindow = 64 * 1024;
  start(std::size_t{64} << 20, kWindow);
  const std::string data(16 * 1024, 'y');
  constexpr int kOutputs = 200;
  const auto flood = [&] { publish_flood(kOutputs, data, 20); };
  // Reads what arrives until nothing has for a while: the frames, and their bytes.
  const auto read_quiet = [](EventClient& page, std::vector<std::string>& frames) {
    std::size_t bytes = 0;
    while (auto frame = page.next(300ms)) {
      bytes += frame->size();
      frames.push_back(std::move(*frame));
    }
    return bytes;
  };

  {
    SCOPED_TRACE("a page that does not acknowledge");
    EventClient page(port(), {events_target()});
    ASSERT_TRUE(page.connected) << page.error;
    wait_for_event_client();
    flood();
    std::vector<std::string> frames;
    EXPECT_GT(read_quiet(page, frames), 4 * kWindow);
  }
  expect_no_event_clients();

  EventClient page(port(), {events_target() + "&acks=1"});
  ASSERT_TRUE(page.connected) << page.error;
  wait_for_event_client();
  flood();
  std::vector<std::string> frames;
  const std::size_t first = read_quiet(page, frames);
  // At most the window, with the one frame that began inside it.
  EXPECT_LE(first, kWindow + data.size() + 100);
  EXPECT_GT(first, 0u);
  ASSERT_LT(frames.size(), static_cast<std::size_t>(kOutputs));

  // Acknowledging after every read lets the rest come: every turn in order, the terminal's newest output last.
  FloodFollower follower{20};
  std::size_t taken = 0;
  for (int rounds = 0; follower.last_output < kOutputs - 1 && rounds < 10000; ++rounds) {
    for (; taken < frames.size(); ++taken) ASSERT_NO_FATAL_FAILURE(follower.take(frames[taken]));
    if (follower.last_output == kOutputs - 1) break;
    ASSERT_TRUE(page.send(std::to_string(frames.size())));
    auto frame = page.next(2s);
    ASSERT_TRUE(frame.has_value()) << "nothing came after acknowledging " << frames.size() << " frames";
    frames.push_back(std::move(*frame));
  }
  EXPECT_EQ(follower.last_output, kOutputs - 1);
  EXPECT_EQ(follower.next_turn, kOutputs);
  EXPECT_GT(follower.notices, 0) << "the flood was sent whole: nothing waited in the queue";
  EXPECT_EQ(server_->event_clients(), 1u);
}

// What a page with flow control may send: a count it has not received yet is a broken page (closed as a protocol
// error); any other text, a count going back, or binary data change nothing it receives.
TEST_F(BridgeTest, AcknowledgementsThatCannotBeTrustedCloseOrAreIgnored) {
  namespace websocket = bridge_client::websocket;
  namespace net = bridge_client::net;
  start();
  struct Case {
    std::string name;
    std::vector<std::string> messages;  // sent after the page has received three events
    bool binary = false;
    bool stays_open = true;
  };
  for (const auto& c : std::vector<Case>{
           {"a count of what was received", {"3"}},
           {"a count going back", {"3", "1"}},
           {"not a count", {"three", "-1", "+3", " 3", "3.0", "", std::string(30, '9')}},
           {"binary", {"4"}, true},
           {"more than was received", {"5"}, false, false},
           {"more than a count can hold", {std::string(20, '9')}},
       }) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    RawPage ws(io);
    open_raw(ws, events_target() + "&acks=1");
    bridge_client::beast::flat_buffer buffer;
    bridge_client::beast::error_code ec;
    for (int i = 0; i < 3; ++i) {
      server_->publish("before", std::to_string(i));
      buffer.clear();
      ws.read(buffer, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    ws.binary(c.binary);
    for (const auto& message : c.messages) ws.write(net::buffer(message));
    server_->publish("after", "1");
    buffer.clear();
    ws.read(buffer, ec);
    if (c.stays_open) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(bridge_client::beast::buffers_to_string(buffer.data()), R"({"event":"after","payload":1})");
      ws.close(websocket::close_code::normal, ec);
    } else {
      expect_closed_with(ws, buffer, ec, websocket::close_code::protocol_error);
    }
    expect_no_event_clients();
  }
}

// What a page sends over its event socket: control frames are answered, data is ignored up to 64 KiB a message,
// and a larger message ends the connection with "message too big".
TEST_F(BridgeTest, EventSocketAnswersPingsAndClosesAndRefusesOversizedMessages) {
  namespace websocket = bridge_client::websocket;
  namespace net = bridge_client::net;
  start();
  struct Case {
    std::string name;
    std::size_t message_bytes;
    std::size_t fragment_bytes;  // 0: one frame
    bool stays_open;
  };
  const Case cases[] = {
      {"small text", 10, 0, true},
      {"fragmented text within the limit", 60 * 1024, 1024, true},
      {"over 64 KiB in fragments", 70 * 1024, 4096, false},
      {"over 64 KiB in one frame", 70 * 1024, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    RawPage ws(io);
    std::vector<std::string> pongs;
    ws.control_callback([&](websocket::frame_type kind, bridge_client::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    open_raw(ws, events_target());

    ws.ping("are you there");
    ws.auto_fragment(c.fragment_bytes != 0);
    if (c.fragment_bytes != 0) ws.write_buffer_bytes(c.fragment_bytes);
    ws.write(net::buffer(std::string(c.message_bytes, 'x')));
    server_->publish("after", "1");
    bridge_client::beast::flat_buffer buffer;
    bridge_client::beast::error_code ec;
    ws.read(buffer, ec);
    if (c.stays_open) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(bridge_client::beast::buffers_to_string(buffer.data()), R"({"event":"after","payload":1})");
      // The pong comes from the socket's reader and may follow the event; later events bring it in.
      for (int i = 0; i < 100 && pongs.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        server_->publish("again", "1");
        buffer.clear();
        ws.read(buffer, ec);
        ASSERT_FALSE(ec) << ec.message();
      }
      EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
      ws.close(websocket::close_code::normal, ec);  // waits for the server's close frame
      EXPECT_FALSE(ec) << ec.message();
    } else {
      expect_closed_with(ws, buffer, ec, websocket::close_code::too_big);
    }
    expect_no_event_clients();
  }
}

TEST_F(BridgeTest, AnswerAfterTheServerStoppedIsDropped) {
  start();
  std::promise<shell_bridge::Reply> held;
  auto future = held.get_future();
  shell_bridge::Options options;
  options.port = 0;
  options.token = token_;
  options.on_invoke = [&](std::string, std::string, shell_bridge::Reply reply) { held.set_value(reply); };
  auto server = shell_bridge::Server::start(std::move(options));
  ASSERT_TRUE(server.has_value());
  std::uint16_t p = (*server)->port();
  std::thread caller([&] { bridge_client::invoke(p, token_, "echo"); });
  shell_bridge::Reply reply = future.get();
  server->reset();
  reply.ok("null");  // must not touch the stopped server
  caller.join();
}

TEST(BridgeStart, PortInUseIsAnError) {
  auto first = shell_bridge::Server::start({.port = 0, .token = "t"});
  ASSERT_TRUE(first.has_value());
  std::uint16_t taken = (*first)->port();
  auto second = shell_bridge::Server::start({.port = taken, .token = "t"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Failed to listen on 127.0.0.1:" + std::to_string(taken) + ": Address already in use");
}

// A socket bound to [::1] at `port`; -1 when that address is taken (or the machine has no IPv6 loopback).
int bind_ipv6_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0) return fd;
  ::close(fd);
  return -1;
}

bool has_ipv6_loopback() {
  const int probe = bind_ipv6_loopback(0);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

// The status line of a GET of `target` sent to [::1]:port with `host`.
std::string ipv6_status_line(std::uint16_t port, const std::string& target, const std::string& host) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "no connection";
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// "localhost" may name [::1]: the server holds that address at its port too, so that nobody else can serve the
// page's name there, and serves it as it serves 127.0.0.1.
TEST(BridgeStart, HoldsTheIpv6LoopbackAtItsPortToo) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  auto server = shell_bridge::Server::start({.port = 0, .token = "t"});
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::uint16_t port = (*server)->port();
  EXPECT_EQ((*server)->listening_sockets().size(), 2u);
  for (const int fd : (*server)->listening_sockets()) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a child would inherit the listening socket " << fd;
  }
  EXPECT_EQ(bind_ipv6_loopback(port), -1) << "another program could serve [::1]:" << port;
  EXPECT_EQ(ipv6_status_line(port, "/missing", "localhost:" + std::to_string(port)), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(ipv6_status_line(port, "/missing", "evil.example"), "HTTP/1.1 403 Forbidden");

  // A port asked for whose [::1] side another program holds is not served at all.
  const std::uint16_t wanted = testkit::free_loopback_port();
  const int squatter = bind_ipv6_loopback(wanted);
  ASSERT_GE(squatter, 0);
  auto refused = shell_bridge::Server::start({.port = wanted, .token = "t"});
  ::close(squatter);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fmt::format("Failed to listen on [::1]:{}: Address already in use", wanted));
}

// A restart hands its listening socket over: the new server serves on it, and connections that waited in its
// queue meanwhile are answered. A socket that does not listen on loopback is not taken.
TEST(BridgeStart, ServesOnAHandedOverListeningSocket) {
  auto first = shell_bridge::Server::start({.port = 0, .token = "t"});
  ASSERT_TRUE(first.has_value());
  const std::uint16_t port = (*first)->port();
  std::vector<int> handed;
  for (const int fd : (*first)->listening_sockets()) handed.push_back(::dup(fd));
  ASSERT_GE(handed.front(), 0);
  first->reset();
  // The port was never free: nobody else can bind it now.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(other);

  std::future<bridge_client::HttpAnswer> waiting =
      std::async(std::launch::async, [port] { return bridge_client::request(port, verb::get, "/missing"); });
  std::this_thread::sleep_for(100ms);
  auto second = shell_bridge::Server::start({.port = port, .token = "t", .listening_sockets = handed});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)->port(), port);
  EXPECT_EQ(waiting.get().status, 404);
  if (has_ipv6_loopback()) {
    EXPECT_EQ(handed.size(), 2u);
    EXPECT_EQ(bind_ipv6_loopback(port), -1) << "the [::1] side was not kept";
  }

  // Not a listening socket: the port is bound as usual.
  auto third = shell_bridge::Server::start({.port = 0, .token = "t", .listening_sockets = {::socket(AF_INET, SOCK_STREAM, 0)}});
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_NE((*third)->port(), 0);
  EXPECT_EQ(bridge_client::request((*third)->port(), verb::get, "/missing").status, 404);
}

TEST(BridgeToken, IsFreshLowerCaseHex) {
  auto a = shell_bridge::new_token();
  auto b = shell_bridge::new_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(BridgePort, Parsing) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  for (const auto& c : std::vector<Case>{{"47320", 47320}, {"0", 0}, {"65535", 65535}, {"65536", {}},
                                         {"", {}}, {"-1", {}}, {"80x", {}}, {" 80", {}}}) {
    auto got = shell_bridge::parse_port(c.text);
    EXPECT_EQ(got.has_value(), c.port.has_value()) << c.text;
    if (got && c.port) {
      EXPECT_EQ(*got, *c.port);
    }
    if (!got) {
      EXPECT_EQ(got.error(), "Invalid port: " + c.text);
    }
  }
}

}  // namespace
