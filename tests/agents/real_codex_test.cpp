// The agent-server client against the real Codex CLI (offline: a fresh agent home, a loopback model server).
#include <gtest/gtest.h>

#include <future>

#include "agents/app_server.h"
#include "agents/codex.h"
#include "support/agent_state.h"
#include "support/fake_app_server.h"
#include "support/real_codex.h"
#include "workspaces/workspaces.h"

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
  // Fails at once: released when the output has ended, or the write to the closed pipe fails first.
  auto after = (*session)->send_request("thread/list", json::object());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error() == "request canceled" || after.error() == "Broken pipe") << after.error();
}

// A workspace whose agent is the real CLI with a fresh home and a loopback model server.
struct RealWorkspace {
  RealWorkspace() : app(codex_binary()) { entry = app.add_workspace("w"); }
  testkit::RealCodexHome homes;
  testkit::AgentState app;
  types::WorkspaceEntry entry;

  std::string start_thread() {
    auto thread = codex::start_thread(*app.state, app.host(), "w", false);
    EXPECT_TRUE(thread) << thread.error();
    return thread ? thread->at("result").at("thread").at("id").get<std::string>() : "";
  }
  // Events of `method` for this workspace, waiting for at least one.
  std::vector<json> wait_for(const std::string& method, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    testkit::wait_for_method(*app.sink, method, limit);
    return testkit::messages_with_method(*app.sink, method);
  }
};

TEST(RealCodexCommands, ConcurrentFirstCommandsShareOneAgent) {
  RealWorkspace w;
  auto first = std::async(std::launch::async, [&] { return codex::start_thread(*w.app.state, w.app.host(), "w", false); });
  auto second = std::async(std::launch::async, [&] { return codex::model_list(*w.app.state, w.app.host(), "w"); });
  auto thread = first.get();
  auto models = second.get();
  ASSERT_TRUE(thread) << thread.error();
  ASSERT_TRUE(models) << models.error();
  EXPECT_TRUE(thread->at("result").at("thread").at("id").is_string()) << thread->dump();
  EXPECT_TRUE(models->at("result").at("data").is_array()) << models->dump();
  EXPECT_EQ(testkit::messages_with_method(*w.app.sink, "codex/connected").size(), 1u);

  auto listed = codex::list_threads(*w.app.state, "w", std::nullopt, 20);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->at("result").contains("data")) << listed->dump();
}

TEST(RealCodexCommands, TurnStreamsAndCompletes) {
  RealWorkspace w;
  w.homes.model.add_reply(testkit::FakeModelServer::text_reply("Hello from the model"));
  const auto thread_id = w.start_thread();
  codex::UserMessage message{.workspace_id = "w", .thread_id = thread_id, .text = "  say hello  "};
  message.model = "fake-model";
  auto turn = codex::send_user_message(*w.app.state, w.app.host(), message);
  ASSERT_TRUE(turn) << turn.error();
  ASSERT_TRUE(turn->contains("result")) << turn->dump();
  const auto turn_id = turn->at("result").at("turn").at("id");

  auto completed = w.wait_for("turn/completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["params"]["turn"]["id"], turn_id);
  EXPECT_EQ(completed[0]["params"]["turn"]["status"], "completed") << completed[0].dump();
  std::string streamed;
  for (const auto& delta : testkit::messages_with_method(*w.app.sink, "item/agentMessage/delta")) {
    streamed += delta["params"]["delta"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Hello from the model");
  // The model saw the trimmed text.
  auto requests = w.homes.model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].dump().find("say hello"), std::string::npos);
  EXPECT_EQ(requests[0].dump().find("  say hello  "), std::string::npos);
}

TEST(RealCodexCommands, ApprovedCommandLetsTheTurnFinish) {
  RealWorkspace w;
  w.homes.model.add_reply(testkit::FakeModelServer::command_call("call_1", "touch made-by-agent.txt"));
  w.homes.model.add_reply(testkit::FakeModelServer::text_reply("done"));
  const auto thread_id = w.start_thread();
  // Access mode "current" asks before anything that is not known to be safe.
  codex::UserMessage message{.workspace_id = "w", .thread_id = thread_id, .text = "make a file"};
  message.model = "fake-model";
  ASSERT_TRUE(codex::send_user_message(*w.app.state, w.app.host(), message));

  auto approvals = w.wait_for("item/commandExecution/requestApproval");
  ASSERT_EQ(approvals.size(), 1u);
  const auto& approval = approvals[0];
  EXPECT_TRUE(approval["id"].is_number_unsigned()) << approval.dump();
  EXPECT_TRUE(testkit::messages_with_method(*w.app.sink, "turn/completed").empty());
  ASSERT_TRUE(codex::respond_to_server_request(*w.app.state, w.app.host(), "w", approval["id"].get<std::uint64_t>(),
                                               {{"decision", "accept"}}));

  auto completed = w.wait_for("turn/completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["params"]["turn"]["status"], "completed") << completed[0].dump();
  EXPECT_FALSE(testkit::messages_with_method(*w.app.sink, "serverRequest/resolved").empty());
  // The command ran after the approval and its output went back to the model.
  auto requests = w.homes.model.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].dump().find("function_call_output"), std::string::npos);
}

TEST(RealCodexCommands, InterruptEndsARunningTurn) {
  RealWorkspace w;
  w.homes.model.add_reply(testkit::FakeModelServer::endless_reply());
  const auto thread_id = w.start_thread();
  codex::UserMessage message{.workspace_id = "w", .thread_id = thread_id, .text = "think forever"};
  message.model = "fake-model";
  auto turn = codex::send_user_message(*w.app.state, w.app.host(), message);
  ASSERT_TRUE(turn) << turn.error();
  const std::string turn_id = turn->at("result").at("turn").at("id");
  ASSERT_FALSE(w.wait_for("item/agentMessage/delta").empty());

  auto interrupted = codex::turn_interrupt(*w.app.state, w.app.host(), "w", thread_id, turn_id);
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_TRUE(interrupted->contains("result")) << interrupted->dump();
  auto completed = w.wait_for("turn/completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["params"]["turn"]["status"], "interrupted") << completed[0].dump();
}

TEST(RealCodexCommands, SwitchToClaudeAndBackRevivesTheSameAgent) {
  RealWorkspace w;
  w.start_thread();
  auto codex_pid = [&] {
    auto session = w.app.session("w");
    auto* codex = session ? std::get_if<AgentSession::Codex>(&session->backend) : nullptr;
    return codex ? (*codex)->pid() : 0;
  };
  const pid_t pid = codex_pid();
  ASSERT_NE(pid, 0);
  types::WorkspaceSettings settings;
  settings.agent_provider = types::AgentProvider::Claude;
  ASSERT_TRUE(workspaces::update_workspace_settings(*w.app.state, w.app.host(), "w", settings));
  EXPECT_EQ(codex_pid(), 0);
  settings.agent_provider = types::AgentProvider::Codex;
  auto back = workspaces::update_workspace_settings(*w.app.state, w.app.host(), "w", settings);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(codex_pid(), pid);
  // The revived agent answers, and it is the only one: the parked map is empty again.
  auto models = codex::model_list(*w.app.state, w.app.host(), "w");
  ASSERT_TRUE(models) << models.error();
  EXPECT_TRUE(models->contains("result")) << models->dump();
  std::lock_guard lock(w.app.state->parked_codex_mutex);
  EXPECT_TRUE(w.app.state->parked_codex_sessions.empty());
}

}  // namespace
