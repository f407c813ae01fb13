// The daemon's connection protocol: framing, ids, the token handshake and the limits on a connection.
#include <gtest/gtest.h>

#include "daemon_client.h"

namespace daemon_test {
namespace {

// The whole handshake runs on one connection, so the order of the sends matters: each step relies
// on the state the one before it left. Expected lines are compared as text, which also fixes the
// key order, "error" before "id" before "result".
TEST(DaemonProtocol, OnlyAuthIsServedUntilTheTokenMatches) {
  Daemon daemon;
  Client client(daemon.port());
  // The refusal still carries the request's id, and the connection stays open for the steps below.
  client.send_line(R"({"id":1,"method":"ping"})");
  EXPECT_EQ(client.read_line(), R"({"error":{"message":"unauthorized"},"id":1})");
  // None of these may pass as the token: a trailing space is not trimmed away, a number is not
  // text, and null and empty text count as wrong tokens rather than as no attempt.
  for (const json& params : {json("secret-token "), json({{"token", 7}}), json(nullptr), json("")}) {
    EXPECT_EQ(client.error_of("auth", params), "invalid token") << params.dump();
  }
  // The object form of the same token is accepted after five refused requests, so earlier failures
  // neither close the connection nor lock it.
  client.send_line(R"({"id":2,"method":"auth","params":{"token":"secret-token"}})");
  EXPECT_EQ(client.read_line(), R"({"id":2,"result":{"ok":true}})");
  client.send_line(R"({"id":1,"method":"ping"})");
  EXPECT_EQ(client.read_line(), R"({"id":1,"result":{"ok":true}})");
  // Once the connection is authenticated, auth is no longer a method it serves, so even the right
  // token gets the answer for an unknown name.
  client.send_line(R"({"id":3,"method":"auth","params":"secret-token"})");
  EXPECT_EQ(client.read_line(), R"({"error":{"message":"unknown method: auth"},"id":3})");
  // A request without a method is treated as one with an empty name, which is why the expected
  // text ends in a blank after the colon.
  client.send_line(R"({"id":4})");
  EXPECT_EQ(client.read_line(), R"({"error":{"message":"unknown method: "},"id":4})");
}

// Authentication belongs to a connection, so each accepted form gets a client of its own; on a
// shared one the first success would hide a failure of the second.
TEST(DaemonProtocol, TokenAsPlainTextParamsAndAuthWithoutIdBothAuthenticate) {
  Daemon daemon;
  Client plain(daemon.port());
  EXPECT_EQ(plain.result_of("auth", "secret-token"), json({{"ok", true}}));
  Client silent(daemon.port());
  // This auth has no id to reply to, so the ping that follows is what shows that the token was
  // taken.
  silent.send_line(R"({"method":"auth","params":"secret-token"})");
  EXPECT_EQ(silent.result_of("ping"), json({{"ok", true}}));
}

TEST(DaemonProtocol, LinesWithoutAValidIdOrThatAreNotJsonGetNoReplyAndKeepTheConnection) {
  Daemon daemon;
  auto client = Client::authenticated(daemon);
  // A valid id is a non-negative whole number: text, -1, 1.5 and null are refused like a missing
  // one. The remaining lines are broken JSON, JSON that is no object, and blank lines.
  for (const std::string line :
       {R"({"method":"ping"})", R"({"id":"7","method":"ping"})", R"({"id":-1,"method":"ping"})",
        R"({"id":1.5,"method":"ping"})", R"({"id":null,"method":"ping"})", "not json", "{\"id\":", "[1,2]", "42",
        "   ", ""}) {
    client->send_line(line);
  }
  // The next reply is the one for this ping: nothing was answered before it.
  client->send_line("   {\"id\":18446744073709551615,\"method\":\"ping\",\"params\":[1]}\r");
  // The id is 2^64 - 1, the largest unsigned 64-bit number, and must come back digit for digit;
  // passing through a double would round it. Leading blanks, the trailing carriage return and the
  // array as params do no harm.
  EXPECT_EQ(client->read_line(), R"({"id":18446744073709551615,"result":{"ok":true}})");
}

TEST(DaemonProtocol, LongLinesAreReadWholeUpToTheLimit) {
  Daemon daemon;
  auto client = Client::authenticated(daemon);
  // At 100,000 bytes the line is long but far below the limit, so it must be collected in full
  // before it is parsed.
  const std::string padding(100000, 'x');
  client->send(json{{"id", 5}, {"method", "ping"}, {"params", {{"pad", padding}}}});
  EXPECT_EQ(client->read_line(), R"({"id":5,"result":{"ok":true}})");

  // A line past the limit (16 MiB) ends the connection; others are not affected.
  Client flooder(daemon.port());
  // Each chunk is 1 MiB, so the 20 rounds below can send up to 20 MiB, 4 MiB more than the limit
  // allows.
  const std::string chunk(1 << 20, 'y');
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    try {
      // The close can show up in two ways: a send throws because the other end is gone, or the
      // sends still succeed and the close is noticed afterwards. The check after the loop accepts
      // either.
      flooder.send_raw(chunk);  // no line feed: one long line
    } catch (const std::exception&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed || flooder.closed_within(5s));
  EXPECT_EQ(client->result_of("ping"), json({{"ok", true}}));
}

// Apart from the two bytes the request is well formed and has an id. Unlike lines that are merely
// not JSON, which are skipped, bytes that are not UTF-8 cost the client its connection.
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
  // One request and the exact error text it must get.
  struct Case {
    std::string method;
    json params;
    std::string error;
  };
  const json ws = {{"workspaceId", "ws"}};
  // Several rows hold the finer rules. A requestId of null counts as missing, while 0 is a real id
  // and the check moves on to `result`. A `command` that is an object instead of a list is
  // refused, `workspace_id` does not stand in for `workspaceId`, and method names are
  // case-sensitive, so "Ping" is unknown.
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

// The two waits add up: the idle connection must still be open after five seconds and gone within
// about fifteen. The test therefore takes at least five seconds to run.
TEST(DaemonProtocol, UnauthenticatedConnectionIsClosedAfterTheDeadline) {
  Daemon daemon;
  Client idle(daemon.port());
  auto active = Client::authenticated(daemon);  // authenticated connections have no deadline
  // Being answered does not lift the deadline; a refused request leaves the connection as
  // unauthenticated as before.
  EXPECT_EQ(idle.error_of("ping"), "unauthorized");
  EXPECT_FALSE(idle.closed_within(5s));
  EXPECT_TRUE(idle.closed_within(10s));
  // This connection was opened at about the same time as the idle one, so by now it has outlived
  // the deadline.
  EXPECT_EQ(active->result_of("ping"), json({{"ok", true}}));
}

}  // namespace
}  // namespace daemon_test
