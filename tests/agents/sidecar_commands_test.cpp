// The sidecar commands and the Anthropic-key command through the real bridge, over a stand-in sidecar.
#include <gtest/gtest.h>

#include "agents/sidecar.h"
#include "support/fake_sidecar.h"
#include "core/storage.h"
#include "shell/keys.h"
#include "support/bridge_harness.h"

namespace {

using nlohmann::json;
using testkit::FakeSidecar;

// Setting a key also acts on the sidecar, so both command groups share one registry and the tests
// can watch one command's effect through the other.
commands::Registry sidecar_registry() {
  commands::Registry registry;
  sidecar::register_commands(registry);
  keys::register_commands(registry);
  return registry;
}

// Members are built in declaration order: the state needs the directory, and the bridge needs the
// app. Keep that order when adding members.
class SidecarCommands : public ::testing::Test {
 protected:
  // Parsing each recorded line lets the tests compare JSON values, so the key order in the sent
  // text does not matter.
  std::vector<json> received() {
    std::vector<json> out;
    for (const auto& line : fake.received()) out.push_back(json::parse(line));
    return out;
  }
  // Leaving out `params` gives an empty object, while passing nullptr gives JSON null. The tests
  // tell these two apart.
  static json request(std::uint64_t id, const std::string& method, const json& params = json::object()) {
    return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  }

  SidecarCommands() {
    sidecar::install_client(*app.state, std::make_shared<sidecar::KorvanthSidecar>(fake.executable()));
  }

  testkit::TempDir dir;
  // "nope" answers with a JSON-RPC error. "echo" returns the value it was sent and the key found
  // in the process environment, which shows what key that process was started with.
  FakeSidecar fake{json{{"on", {{"nope", {{{"error", {{"code", -32601}, {"message", "Method not found: nope"}}}}}},
                                {"echo", {{{"reply", {{"params", "$params.value"}, {"key", "$env.ANTHROPIC_API_KEY"}}}}}}}}}};
  // The spaces around the key are deliberate: the refused-key test expects the stored text back
  // with them intact.
  api::AppHandle app{std::make_shared<AppState>(dir.path(), storage::WorkspaceMap{}, types::AppSettings{},
                                                types::AppKeys{.anthropic_api_key = " ant-1 ", .openai_api_key = {}}),
                     std::make_shared<event_sink::WebviewEventSink>()};
  testkit::BridgeHarness bridge{app, sidecar_registry()};
};

TEST_F(SidecarCommands, StatusStartAndStop) {
  auto status = bridge.call("sidecar_status");
  EXPECT_EQ(status.body, R"({"running":false,"anthropicApiKeyConfigured":null})");
  EXPECT_EQ(bridge.call("sidecar_stop").body, "null");
  EXPECT_EQ(fake.spawns(), 0u) << "neither starts anything";

  for (int i = 0; i < 2; ++i) {
    auto started = bridge.call("sidecar_start");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, R"({"ready":true})");
  }
  EXPECT_EQ(fake.spawns(), 1u) << "the second start finds it running with the same key";
  EXPECT_EQ(bridge.call("sidecar_status").body, R"({"running":true,"anthropicApiKeyConfigured":null})")
      << "the stand-in's status answer names no key state";

  EXPECT_EQ(bridge.call("sidecar_stop").body, "null");
  EXPECT_EQ(bridge.call("sidecar_status").body, R"({"running":false,"anthropicApiKeyConfigured":null})");
  // Id 3 accounts for the traffic: one request from the first start, one from the status question
  // while running, then the shutdown. The second start and the status question after the stop sent
  // nothing.
  EXPECT_EQ(received().back(), request(3, "shutdown"));
}

TEST_F(SidecarCommands, ANewKeyRestartsTheSidecarWithTheNextIds) {
  ASSERT_EQ(bridge.call("sidecar_start").status, 200);
  auto set = bridge.call("set_claude_code_api_key", R"({"apiKey":"ant-2"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, R"({"configured":true})");
  EXPECT_EQ(fake.spawns(), 2u);
  auto lines = received();
  ASSERT_EQ(lines.size(), 3u);
  // The old process is told to shut down before the new one is initialized. Ids go on from 2 to 3
  // across the restart, so the counter does not begin again with each process.
  EXPECT_EQ(lines[1], request(2, "shutdown"));
  EXPECT_EQ(lines[2], request(3, "initialize"));

  // A key changed behind the sidecar's back: sidecar_rpc restarts first, then sends the request unchanged.
  app.state->keys.anthropic_api_key = "ant-3";
  auto echoed = bridge.call("sidecar_rpc", R"({"method":"echo","params":{"value":[1,2]}})");
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  // "ant-3" comes from the environment of the third process, so the restart happened before the
  // request was sent.
  EXPECT_EQ(json::parse(echoed.body), json({{"params", {1, 2}}, {"key", "ant-3"}}));
  lines = received();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], request(4, "shutdown"));
  EXPECT_EQ(lines[4], request(5, "initialize"));
  EXPECT_EQ(lines[5], request(6, "echo", {{"value", {1, 2}}}));

  auto unknown = bridge.call("sidecar_rpc", R"({"method":"nope","params":null})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"code":-32601,"message":"Method not found: nope"})");
  // The null params are passed on as null, not turned into an empty object.
  EXPECT_EQ(received().back(), request(7, "nope", nullptr));
  // Still three: an error answer from the sidecar does not cause a restart.
  EXPECT_EQ(fake.spawns(), 3u);
}

TEST_F(SidecarCommands, AKeyWithALineBreakIsRefusedAndNothingChanges) {
  ASSERT_EQ(bridge.call("sidecar_start").status, 200);
  // In the raw string, \n is a JSON escape, so the command receives a key with a real line break.
  auto refused = bridge.call("set_claude_code_api_key", R"({"apiKey":"ant\nsecret"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, sidecar::kBadKey);
  EXPECT_EQ(app.state->keys_copy().anthropic_api_key, " ant-1 ");
  EXPECT_FALSE(std::filesystem::exists(app.state->keys_path)) << "nothing was written";
  EXPECT_EQ(fake.spawns(), 1u);
  EXPECT_TRUE(sidecar::client(*app.state)->is_running()) << "the running sidecar is left alone";
}

TEST_F(SidecarCommands, ClaudeCliInstalledAsksTheSidecarForItsClaudeCode) {
  // The stand-in sidecar knows no "--claude-code-path" and names no program: the answer is the sidecar's, so no.
  auto answer = bridge.call("is_claude_code_cli_installed");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "false");
}

TEST(SidecarClaudeCode, TheRealSidecarFindsTheAgentSdksOwnClaudeCode) {
  EXPECT_TRUE(sidecar::KorvanthSidecar(sidecar::executable_path()).has_claude_code())
      << "the agent SDK in sidecar/node_modules ships Claude Code for this platform";
  // A program that cannot be started counts as having no Claude Code; the question still gets a
  // plain false.
  EXPECT_FALSE(sidecar::KorvanthSidecar(std::filesystem::path("/nonexistent/korvanth-sidecar")).has_claude_code());
}

}  // namespace
