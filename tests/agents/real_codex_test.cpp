// The agent-server client against the real Codex CLI (offline: a fresh agent home, a loopback model server).
#include <gtest/gtest.h>

#include "backend/app_server.h"
#include "support/fake_app_server.h"
#include "support/real_codex.h"

namespace {

using nlohmann::json;

std::string codex_binary() {
  auto binary = testkit::real_codex_binary();
  if (!binary) {
    ADD_FAILURE() << "the Codex CLI is not installed: run `npm ci` in tests/agents";
    return "";
  }
  return binary->string();
}

TEST(RealCodex, StartsAnswersAndStops) {
  const auto binary = codex_binary();
  ASSERT_FALSE(binary.empty());
  testkit::RealCodexHome homes;
  testkit::TempDir workspace;
  auto sink = std::make_shared<testkit::RecordingSink>();
  auto entry = testkit::workspace_entry("ws-real", workspace.path());
  auto session = backend::app_server::spawn_workspace_session(entry, binary, "0.1.0", sink,
                                                              homes.codex_home.path());
  ASSERT_TRUE(session) << session.error();
  auto connected = testkit::messages_with_method(*sink, "codex/connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["params"]["workspaceId"], "ws-real");

  auto thread = (*session)->send_request("thread/start", {{"cwd", workspace.path().string()}});
  ASSERT_TRUE(thread) << thread.error();
  EXPECT_EQ((*thread)["id"], 2);
  ASSERT_TRUE((*thread)["result"]["thread"]["id"].is_string()) << thread->dump();
  EXPECT_TRUE(testkit::wait_for_method(*sink, "thread/started"));

  auto models = (*session)->send_request("model/list", json::object());
  ASSERT_TRUE(models) << models.error();
  EXPECT_TRUE((*models)["result"]["data"].is_array()) << models->dump();

  const int pid = (*session)->pid();
  (*session)->kill();
  EXPECT_TRUE(testkit::process_gone(pid));
  auto after = (*session)->send_request("thread/list", json::object());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "request canceled");
}

}  // namespace
