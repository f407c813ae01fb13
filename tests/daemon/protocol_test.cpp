// The daemon's connection protocol: framing, ids, the token handshake and the limits on a connection.
#include <gtest/gtest.h>

#include "daemon_client.h"

namespace daemon_test {
namespace {

TEST(DaemonProtocol, OnlyAuthIsServedUntilTheTokenMatches) {
  Daemon daemon;
  Client client(daemon.port());
  client.send_line(R"({"id":1,"method":"ping"})");
  EXPECT_EQ(client.read_line(), R"({"error":{"message":"unauthorized"},"id":1})");
  for (const json& params : {json("secret-token "), json({{"token", 7}}), json(nullptr), json("")}) {
    EXPECT_EQ(client.error_of("auth", params), "invalid token") << params.dump();
  }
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

TEST(DaemonProtocol, LinesWithoutAValidIdOrThatAreNotJsonGetNoReplyAndKeepTheConnection) {
  Daemon daemon;
  auto client = Client::authenticated(daemon);
  for (const std::string line :
       {R"({"method":"ping"})", R"({"id":"7","method":"ping"})", R"({"id":-1,"method":"ping"})",
        R"({"id":1.5,"method":"ping"})", R"({"id":null,"method":"ping"})", "not json", "{\"id\":", "[1,2]", "42",
        "   ", ""}) {
    client->send_line(line);
  }
  // The next reply is the one for this ping: nothing was answered before it.
  client->send_line("   {\"id\":18446744073709551615,\"method\":\"ping\",\"params\":[1]}\r");
  EXPECT_EQ(client->read_line(), R"({"id":18446744073709551615,"result":{"ok":true}})");
}

TEST(DaemonProtocol, LongLinesAreReadWholeUpToTheLimit) {
  Daemon daemon;
  auto client = Client::authenticated(daemon);
  const std::string padding(100000, 'x');
  client->send(json{{"id", 5}, {"method", "ping"}, {"params", {{"pad", padding}}}});
  EXPECT_EQ(client->read_line(), R"({"id":5,"result":{"ok":true}})");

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
