// Fan-out under load: many authenticated clients, a burst of agent events, every event delivered to every
// client that keeps reading, in publishing order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "daemon_client.h"
#include "support/fake_app_server.h"
#include "support/temp_dir.h"

namespace daemon_test {
namespace {

namespace fs = std::filesystem;

TEST(DaemonLoad, FiftyClientsEachReceiveTenThousandEventsInOrder) {
  constexpr int kClients = 50;
  constexpr int kEvents = 10000;
  std::string burst;
  for (int n = 0; n < kEvents; ++n) burst += json{{"method", "fake/n"}, {"params", {{"n", n}}}}.dump() + "\n";
  testkit::FakeAppServer fake(json{{"on", {{"model/list", json::array({{{"raw", burst}}, {{"reply", json::object()}}})}}}}
                                  .dump());
  testkit::TempDir scratch;
  testkit::TempDir data;
  const fs::path folder = scratch / "repo";
  fs::create_directories(folder);
  Daemon::write_workspaces(
      data.path(),
      json::array({{{"id", "ws"}, {"name", "repo"}, {"path", folder.string()}, {"codex_bin", fake.executable()}}}));
  Daemon daemon({.extra_args = {"--data-dir", data.path().string()}});

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Client::authenticated(daemon));
  auto driver = Client::authenticated(daemon);
  ASSERT_EQ(driver->result_of("connect_workspace", {{"id", "ws"}}), json({{"ok", true}}));

  std::atomic<int> complete{0};
  std::vector<std::string> problems(kClients);
  std::vector<std::thread> readers;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      int expected = 0;
      while (expected < kEvents) {
        auto line = clients[i]->read_line(30s);
        if (!line) {
          problems[i] = "stopped at event " + std::to_string(expected);
          return;
        }
        // Compact lines with sorted keys: the number follows "n": directly.
        const auto at = line->find(R"("method":"fake/n","params":{"n":)");
        if (at == std::string::npos) continue;
        const int n = std::atoi(line->c_str() + at + 32);
        if (n != expected) {
          problems[i] = "event " + std::to_string(n) + " where " + std::to_string(expected) + " was due";
          return;
        }
        ++expected;
      }
      ++complete;
    });
  }
  driver->result_of("model_list", {{"workspaceId", "ws"}});
  const double published = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& reader : readers) reader.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(problems[i], "") << "client " << i;
  EXPECT_EQ(complete.load(), kClients);
  std::printf("[ figures  ] %d events published in %.2f s; %d clients x %d events delivered in %.2f s (%.0f/s)\n",
              kEvents, published, kClients, kEvents, seconds, kClients * kEvents / seconds);
}

// A client that stops reading while an agent floods it is never skipped silently: everything it reads is
// gap-free and in order, then a "disconnect" notice says why, then the connection ends.
TEST(DaemonLoad, AClientThatFallsBehindIsToldAndDisconnected) {
  constexpr int kEvents = 5000;
  const std::string padding(4096, 'p');  // 20 MB in all: more than a client's queue and the socket buffers hold
  std::string burst;
  for (int n = 0; n < kEvents; ++n) {
    burst += json{{"method", "fake/n"}, {"params", {{"n", n}, {"pad", padding}}}}.dump() + "\n";
  }
  testkit::FakeAppServer fake(json{{"on", {{"model/list", json::array({{{"raw", burst}}, {{"reply", json::object()}}})}}}}
                                  .dump());
  testkit::TempDir scratch;
  testkit::TempDir data;
  fs::create_directories(scratch / "repo");
  Daemon::write_workspaces(data.path(), json::array({{{"id", "ws"},
                                                      {"name", "repo"},
                                                      {"path", (scratch / "repo").string()},
                                                      {"codex_bin", fake.executable()}}}));
  Daemon daemon({.extra_args = {"--data-dir", data.path().string()}});
  auto stalled = Client::authenticated(daemon);
  auto driver = Client::authenticated(daemon);
  ASSERT_EQ(driver->result_of("connect_workspace", {{"id", "ws"}}), json({{"ok", true}}));
  // The whole burst has been published once this is answered: 20 MB of events to read first, which takes a
  // loaded machine well over the usual limit.
  EXPECT_TRUE(driver->call("model_list", {{"workspaceId", "ws"}}, 120s).contains("result"));

  int expected = 0;
  std::optional<json> notice;
  while (auto line = stalled->read_line(30s)) {
    const json message = json::parse(*line);
    if (message.value("method", "") == "disconnect") {
      notice = message;
      continue;
    }
    ASSERT_FALSE(notice) << "nothing follows the notice";
    if (message.value("method", "") != "app-server-event") continue;
    const json& inner = message["params"]["message"];
    if (inner.value("method", "") != "fake/n") continue;
    ASSERT_EQ(inner["params"]["n"], expected) << "a gap without notice";
    ++expected;
  }
  ASSERT_TRUE(notice) << "read " << expected << " events, then the connection ended without a reason";
  EXPECT_LT(expected, kEvents);
  EXPECT_NE(notice->at("params").at("reason").get<std::string>().find("reconnect to resynchronise"), std::string::npos)
      << notice->dump();
  // The reader that kept up got everything, and the daemon serves on.
  EXPECT_EQ(Client::authenticated(daemon)->result_of("ping"), json({{"ok", true}}));
}

}  // namespace
}  // namespace daemon_test
