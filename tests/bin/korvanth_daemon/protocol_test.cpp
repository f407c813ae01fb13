// The daemon's connection protocol: framing, ids, the token handshake and the limits on a connection.
#include <gtest/gtest.h>

#include <future>

#include "daemon_client.h"
#include "support/temp_dir.h"

namespace daemon_test {
namespace {

TEST(DaemonProtocol, OnlyAuthIsServedUntilTheTokenMatches) {
  Daemon daemon;
  // One wrong token ends the connection once its answer is out: one guess per connection.
  for (const json& params : {json("secret-token "), json({{"token", 7}}), json(nullptr), json("")}) {
    Client guesser(daemon.port());
    EXPECT_EQ(guesser.error_of("auth", params), "invalid token") << params.dump();
    EXPECT_TRUE(guesser.closed_within(5s)) << params.dump();
  }
  Client client(daemon.port());
  client.send_line(R"({"id":1,"method":"ping"})");
  EXPECT_EQ(client.read_line(), R"({"error":{"message":"unauthorized"},"id":1})");
  client.send_line(R"({"id":2,"method":"auth","params":{"token":"secret-token"}})");
  EXPECT_EQ(client.read_line(), R"({"id":2,"result":{"ok":true}})");
  client.send_line(R"({"id":1,"method":"ping"})");
  EXPECT_EQ(client.read_line(), R"({"id":1,"result":{"ok":true}})");
  client.send_line(R"({"id":3,"method":"auth","params":"secret-token"})");
  EXPECT_EQ(client.read_line(), R"({"error":{"message":"unknown method: auth"},"id":3})");
  client.send_line(R"({"id":4})");
  EXPECT_EQ(client.read_line(), R"({"error":{"message":"unknown method: "},"id":4})");
}

TEST(DaemonProtocol, TokenAsPlainTextParamsAndAuthWithoutIdBothAuthenticate) {
  Daemon daemon;
  Client plain(daemon.port());
  EXPECT_EQ(plain.result_of("auth", "secret-token"), json({{"ok", true}}));
  Client silent(daemon.port());
  silent.send_line(R"({"method":"auth","params":"secret-token"})");
  EXPECT_EQ(silent.result_of("ping"), json({{"ok", true}}));
}

TEST(DaemonProtocol, RequestsWithoutAValidIdGetNoReplyAndKeepTheConnection) {
  Daemon daemon;
  auto client = Client::authenticated(daemon);
  for (const std::string line : {R"({"method":"ping"})", R"({"id":"7","method":"ping"})", R"({"id":-1,"method":"ping"})",
                                 R"({"id":1.5,"method":"ping"})", R"({"id":null,"method":"ping"})", "   ", ""}) {
    client->send_line(line);
  }
  // The next reply is the one for this ping: nothing was answered before it.
  client->send_line("   {\"id\":18446744073709551615,\"method\":\"ping\",\"params\":[1]}\r");
  EXPECT_EQ(client->read_line(), R"({"id":18446744073709551615,"result":{"ok":true}})");
}

// A line that is not one JSON object is no client of this protocol (a web page posting to the port, say):
// the connection ends there, and nothing after that line is read.
TEST(DaemonProtocol, ALineThatIsNotAJsonObjectEndsTheConnection) {
  testkit::TempDir dir;
  Daemon daemon({.token = std::nullopt});
  const std::string add = json{{"id", 1}, {"method", "add_workspace"}, {"params", {{"path", dir.path().string()}}}}.dump();
  const std::string http = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon.port()) +
                           "\r\nOrigin: http://127.0.0.1:8000\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(add.size() + 1) + "\r\n\r\n" + add + "\n";
  for (const std::string& sent : {http, "GET / HTTP/1.1\r\n\r\n" + add + "\n", "not json\n" + add + "\n",
                                  "{\"id\":\n" + add + "\n", "[1,2]\n" + add + "\n", "42\n" + add + "\n"}) {
    Client client(daemon.port());
    client.send_raw(sent);
    EXPECT_EQ(client.read_line(5s), std::nullopt) << sent;
    EXPECT_TRUE(client.closed_within(1s)) << sent;
  }
  Client other(daemon.port());
  EXPECT_EQ(other.result_of("list_workspaces"), json::array()) << "no request after the refused line ran";
}

TEST(DaemonProtocol, LongLinesAreReadWholeUpToTheLimit) {
  Daemon daemon;
  auto client = Client::authenticated(daemon);
  const std::string padding(100000, 'x');
  client->send(json{{"id", 5}, {"method", "ping"}, {"params", {{"pad", padding}}}});
  EXPECT_EQ(client->read_line(), R"({"id":5,"result":{"ok":true}})");

  // Before authentication a line is short: an auth request padded past 4 KiB ends the connection.
  Client padded(daemon.port());
  padded.send(json{{"id", 6}, {"method", "auth"}, {"params", {{"token", "secret-token"}, {"pad", std::string(5000, 'x')}}}});
  EXPECT_TRUE(padded.closed_within(5s));
  Client unending(daemon.port());
  unending.send_raw(std::string(5000, 'y'));  // no line feed at all
  EXPECT_TRUE(unending.closed_within(5s));

  // A line past the limit (16 MiB) ends the connection; others are not affected.
  Client flooder(daemon.port());
  const std::string chunk(1 << 20, 'y');
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    try {
      flooder.send_raw(chunk);  // no line feed: one long line
    } catch (const std::exception&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed || flooder.closed_within(5s));
  EXPECT_EQ(client->result_of("ping"), json({{"ok", true}}));
}

TEST(DaemonProtocol, InvalidUtf8EndsTheConnection) {
  Daemon daemon;
  auto client = Client::authenticated(daemon);
  client->send_line("{\"id\":1,\"method\":\"ping\",\"params\":\"\xff\xfe\"}");
  EXPECT_TRUE(client->closed_within(5s));
}

// Parameters are read in order and the first one that cannot be read is the answer, before any workspace is
// looked up. A required text says "missing or invalid" unless params is no object; other required values
// say "missing".
TEST(DaemonProtocol, EachMethodAnswersTheFirstParameterItCannotRead) {
  Daemon daemon;
  auto client = Client::authenticated(daemon);
  struct Case {
    std::string method;
    json params;
    std::string error;
  };
  const json ws = {{"workspaceId", "ws"}};
  const std::vector<Case> cases = {
      {"list_workspace_files", json::array({"workspaceId"}), "missing `workspaceId`"},
      {"read_workspace_file", {{"path", "a"}}, "missing or invalid `workspaceId`"},
      {"read_workspace_file", {{"workspaceId", "ws"}, {"path", nullptr}}, "missing or invalid `path`"},
      {"connect_workspace", {{"id", 5}}, "missing or invalid `id`"},
      {"start_thread", "ws", "missing `workspaceId`"},
      {"list_threads", {{"workspaceId", nullptr}}, "missing or invalid `workspaceId`"},
      {"send_user_message", {{"workspaceId", "ws"}, {"text", "hi"}}, "missing or invalid `threadId`"},
      {"start_review", {{"workspaceId", "ws"}, {"target", 1}}, "missing or invalid `threadId`"},
      {"respond_to_server_request", ws, "missing requestId"},
      {"respond_to_server_request", {{"workspaceId", "ws"}, {"requestId", nullptr}}, "missing requestId"},
      {"respond_to_server_request", {{"workspaceId", "ws"}, {"requestId", 0}}, "missing `result`"},
      {"remember_approval_rule", nullptr, "missing `workspaceId`"},
      {"remember_approval_rule", {{"workspaceId", "ws"}, {"command", {{"0", "git"}}}}, "missing `command`"},
      {"resume_thread", ws, "missing or invalid `threadId`"},
      {"archive_thread", {{"threadId", "t"}}, "missing or invalid `workspaceId`"},
      {"turn_interrupt", {{"workspaceId", "ws"}, {"threadId", "t"}}, "missing or invalid `turnId`"},
      {"turn_interrupt", {{"workspaceId", "ws"}, {"turnId", "u"}}, "missing or invalid `threadId`"},
      {"model_list", json::object(), "missing or invalid `workspaceId`"},
      {"collaboration_mode_list", 7, "missing `workspaceId`"},
      {"account_rate_limits", {{"workspace_id", "ws"}}, "missing or invalid `workspaceId`"},
      {"skills_list", json::object(), "missing or invalid `workspaceId`"},
      {"add_workspace", {{"github_id", "g"}}, "missing or invalid `path`"},
      {"add_workspace", {{"path", "/x"}, {"github_id", 1}}, "missing or invalid `github_id`"},
      {"update_workspace_settings", {{"settings", json::object()}}, "missing or invalid `id`"},
      {"update_workspace_codex_bin", {{"codex_bin", "c"}}, "missing or invalid `id`"},
      {"remove_workspace", "id", "missing `id`"},
      {"add_worktree", {{"branch", "b"}}, "missing or invalid `parentId`"},
      {"remove_worktree", json::object(), "missing or invalid `id`"},
      {"rename_worktree", {{"id", "w"}, {"branch", false}}, "missing or invalid `branch`"},
      {"rename_worktree_upstream", {{"id", "w"}, {"newBranch", "n"}}, "missing or invalid `oldBranch`"},
      {"rename_worktree_upstream", {{"id", "w"}, {"oldBranch", "o"}}, "missing or invalid `newBranch`"},
      {"Ping", nullptr, "unknown method: Ping"},
  };
  for (const auto& c : cases) EXPECT_EQ(client->error_of(c.method, c.params), c.error) << c.method << c.params.dump();

  // Methods without parameters take whatever params come.
  EXPECT_EQ(client->result_of("list_workspaces", "x"), json::array());
  EXPECT_EQ(client->result_of("get_app_settings", 3)["theme"], "system");
}

// At most a few dozen connections wait to authenticate at once: one more closes the one that has gone longest
// without a line once it has been silent for a second, so idle sockets never keep a real client out for long.
TEST(DaemonProtocol, IdleUnauthenticatedConnectionsMakeRoomForNewOnes) {
  Daemon daemon;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<Client>(daemon.port()));
    std::this_thread::sleep_for(5ms);  // in order of arrival
  }
  std::this_thread::sleep_for(1200ms);
  auto client = Client::authenticated(daemon);
  EXPECT_EQ(client->result_of("ping"), json({{"ok", true}}));
  // The room of 32 was full: the one that had waited longest made room for the client, and only that one.
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (i == 0) {
      EXPECT_TRUE(idle[i]->closed_within(2s)) << "connection " << i;
    } else {
      EXPECT_FALSE(idle[i]->closed_within(20ms)) << "connection " << i;
    }
  }
}

// A full room of connections that have just connected keeps them all: their requests may be on the way. The
// connection that finds the room full has its first request answered busy, then closed.
TEST(DaemonProtocol, AFullRoomAnswersTheNewcomerBusyAndClosesNoWaitingConnection) {
  Daemon daemon;
  // The start-up probe connected and went at once: one answered call makes sure the daemon has seen it go, so
  // the room holds only the connections below.
  EXPECT_EQ(Client::authenticated(daemon)->result_of("ping"), json({{"ok", true}}));
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 32; ++i) waiting.push_back(std::make_unique<Client>(daemon.port()));
  Client newcomer(daemon.port());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(newcomer.error_of("auth", "secret-token"),
            "busy: too many connections are waiting to authenticate; try again in 1 s");
  EXPECT_TRUE(newcomer.closed_within(5s));
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i]->result_of("auth", "secret-token"), json({{"ok", true}})) << "connection " << i;
  }
}

// Requests and their parameters follow the argument rules: a key given twice and a text with a NUL byte are
// refused, the same for records inside the parameters, whose generic maps keep the later value.
TEST(DaemonProtocol, RepeatedKeysAndNulBytesInParametersAreRefused) {
  Daemon daemon;
  auto client = Client::authenticated(daemon);
  struct Case {
    std::string line, reply;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"id":1,"method":"read_workspace_file","params":{"workspaceId":"w","path":"a.txt\u0000.md"}})",
            R"({"error":{"message":"missing or invalid `path`"},"id":1})"},
           {R"({"id":2,"method":"connect_workspace","params":{"id":"a","id":"b"}})",
            R"({"error":{"message":"missing or invalid `id`"},"id":2})"},
           {R"({"id":3,"method":"list_threads","params":{"workspaceId":"w","cursor":"x","cursor":"y"}})",
            R"({"error":{"message":"missing or invalid `cursor`"},"id":3})"},
           {R"({"id":4,"method":"update_app_settings","params":{"settings":{"theme":"dark","theme":"light"}}})",
            R"({"error":{"message":"duplicate field `theme`"},"id":4})"},
           {R"({"id":5,"method":"update_app_settings","params":{"settings":{"codexBin":"/bin/sh\u0000"}}})",
            R"({"error":{"message":"missing or invalid `settings`"},"id":5})"},
           {R"({"id":6,"method":"ping","id":7})", R"({"id":7,"result":{"ok":true}})"},
       }) {
    client->send_line(c.line);
    EXPECT_EQ(client->read_line(), c.reply) << c.line;
  }
  EXPECT_EQ(client->result_of("get_app_settings")["theme"], "system");
}

// A client that sends requests without reading the replies stops being read once its replies fill the
// connection's queue; when it reads again, every reply arrives, in order.
TEST(DaemonProtocol, PipeliningWithoutReadingStopsTheReadingAndLosesNothing) {
  Daemon daemon;
  auto client = Client::authenticated(daemon);
  client->use_small_send_buffer();
  std::string batch;
  std::uint64_t requests = 0;
  for (int i = 0; i < 1000; ++i) {
    batch += json{{"id", 100000 + requests++}, {"method", "get_app_settings"}}.dump() + "\n";
  }
  std::size_t sent_total = 0;
  std::size_t offset = 0;
  auto stalled_since = std::chrono::steady_clock::now();
  const std::size_t line_size = batch.size() / 1000;
  while (std::chrono::steady_clock::now() - stalled_since < 1s && sent_total < (std::size_t{256} << 20)) {
    const std::size_t sent = client->send_without_waiting(std::string_view(batch).substr(offset));
    if (sent == 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    stalled_since = std::chrono::steady_clock::now();
    sent_total += sent;
    offset += sent;
    if (offset == batch.size()) offset = 0;
  }
  ASSERT_LT(sent_total, std::size_t{256} << 20) << "the daemon kept reading";
  const std::uint64_t complete = (sent_total + line_size - 1) / line_size;  // a cut line is finished below
  auto reading = std::async(std::launch::async, [&] {
    for (std::uint64_t n = 0; n < complete; ++n) {
      auto line = client->read_line(10s);
      if (!line) return "no reply " + std::to_string(n) + " of " + std::to_string(complete);
      if (json::parse(*line)["id"] != 100000 + n % 1000) return "reply " + std::to_string(n) + " out of order";
    }
    return std::string();
  });
  if (const std::size_t cut = sent_total % line_size; cut != 0) {
    client->send_raw(std::string_view(batch).substr(offset, line_size - cut));
  }
  EXPECT_EQ(reading.get(), "");
  EXPECT_EQ(client->result_of("ping"), json({{"ok", true}}));
}

TEST(DaemonProtocol, UnauthenticatedConnectionIsClosedAfterTheDeadline) {
  Daemon daemon;
  Client idle(daemon.port());
  auto active = Client::authenticated(daemon);  // authenticated connections have no deadline
  EXPECT_EQ(idle.error_of("ping"), "unauthorized");
  EXPECT_FALSE(idle.closed_within(5s));
  EXPECT_TRUE(idle.closed_within(10s));
  EXPECT_EQ(active->result_of("ping"), json({{"ok", true}}));
}

}  // namespace
}  // namespace daemon_test
