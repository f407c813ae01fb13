// The registered bodies of the agent and workspace-settings commands: argument decoding, the answer forms,
// and events reaching the page's sink.
#include <gtest/gtest.h>

#include "api/commands.h"
#include "shell/lib.h"
#include "agent_state.h"
#include "support/fake_app_server.h"

namespace {

using nlohmann::json;

// Runs a registered command body on JSON argument text, as the page would, and keeps what the
// body's events send to the sink. Calls go through the registry into the agent code, which starts
// the scripted server when a command needs it. The sink's lambda holds this fixture's address, so
// a fixture has to stay where it was built.
struct Fixture {
  Fixture() : app(fake.executable().string()) {
    entry = app.add_workspace("w");
    handle.state = app.state;
    handle.events = std::make_shared<event_sink::WebviewEventSink>(
        [this](std::string_view event, const event_sink::WritePayload& write_payload) {
          // The payload is written out before the lock is taken, so the mutex covers only the
          // parse and the append. events() copies the list under the same mutex.
          std::string payload;
          write_payload(payload);
          std::lock_guard lock(mutex);
          published.emplace_back(std::string(event), json::parse(payload));
        });
    registry = lib::build_registry();
  }
  // An unregistered name becomes an ordinary failure, so a misspelt command shows its name in the
  // assertion instead of calling through a null pointer.
  Result<commands::Value> call(const std::string& name, const std::string& args) {
    const auto* body = registry.find(name);
    if (body == nullptr) return fail("no body for " + name);
    commands::Call call{handle, "main", commands::Args(name, json::parse(args))};
    return (*body)(call);
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mutex);
    return published;
  }

  // Declared before `app`, because members are initialised in this order and `app` takes the path
  // of the fake's executable.
  testkit::FakeAppServer fake;
  testkit::AgentState app;
  types::WorkspaceEntry entry;
  api::AppHandle handle;
  commands::Registry registry;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> published;
};

TEST(AgentCommandBodies, ArgumentsAreCheckedBeforeAnythingStarts) {
  Fixture f;
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // The limit 4294967296 is 2^32, one more than an unsigned 32-bit number holds. The missing
  // `result` is refused here, while AnswersAndEvents passes an explicit null and succeeds, so
  // absent and null must stay distinct.
  const std::vector<Case> cases = {
      {"respond_to_server_request", R"({"workspaceId":"w","requestId":-1,"result":{}})",
       "invalid args `requestId` for command `respond_to_server_request`"},
      {"respond_to_server_request", R"({"workspaceId":"w","requestId":7})",
       "invalid args `result` for command `respond_to_server_request`"},
      {"start_review", R"({"workspaceId":"w","threadId":"t"})", "invalid args `target` for command `start_review`"},
      {"list_threads", R"({"workspaceId":"w","limit":4294967296})", "invalid args `limit` for command `list_threads`"},
      {"send_user_message", R"({"workspaceId":"w","threadId":"t"})",
       "invalid args `text` for command `send_user_message`"},
  };
  for (const auto& c : cases) {
    auto answer = f.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.args;
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
  }
  // The cases that fail must leave no session behind, which shows the arguments are decoded before
  // an agent is started.
  EXPECT_FALSE(f.app.session("w"));
}

TEST(AgentCommandBodies, AnswersAndEvents) {
  Fixture f;
  auto thread = f.call("start_thread", R"({"workspaceId":"w","planMode":null})");
  ASSERT_TRUE(thread) << thread.error();
  // The handshake of the agent's start comes first, so the first command's request has id 2.
  EXPECT_EQ(json(*thread), json::parse(R"({"id":2,"result":{}})"));
  // The agent's notifications reach the page as "app-server-event".
  auto events = f.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "app-server-event");
  EXPECT_EQ(events.back().second,
            json::parse(R"({"workspace_id":"w","message":{"method":"codex/connected","params":{"workspaceId":"w"}}})"));

  auto responded = f.call("respond_to_server_request", R"({"workspaceId":"w","requestId":7,"result":null})");
  ASSERT_TRUE(responded) << responded.error();
  EXPECT_TRUE(responded->is_null());
  // This command gets no reply to wait for, so the line itself is awaited. Two handshake lines and
  // "thread/start" precede it, which puts it at index 3.
  ASSERT_TRUE(f.fake.wait_for_lines(4));
  EXPECT_EQ(f.fake.received_lines()[3], R"({"id":7,"result":null})");

  auto sent = f.call("send_user_message",
                     R"({"workspaceId":"w","threadId":"t","text":"hi","model":null,"effort":null,
                         "accessMode":"read-only","images":null,"collaborationMode":null,
                         "workspacePath":"/elsewhere","planMode":false})");
  ASSERT_TRUE(sent) << sent.error();
  // Without a model the agent's default was asked for first, to go with the collaboration mode.
  EXPECT_EQ(json(*sent)["id"], 4);
  // "thread/start" took id 2, "model/list" id 3 and the turn id 4. The answer to request 7 took a
  // line but no new id, so "model/list" is at index 4.
  EXPECT_EQ(json::parse(f.fake.received_lines().at(4))["method"], "model/list");
}

TEST(AgentCommandBodies, WorkspaceSettingsAnswerTheWorkspace) {
  Fixture f;
  auto info = f.call("update_workspace_settings", R"({"id":"w","settings":{"sidebarCollapsed":true}})");
  ASSERT_TRUE(info) << info.error();
  const json answer = *info;
  EXPECT_EQ(answer["id"], "w");
  EXPECT_EQ(answer["connected"], false);
  // One setting was sent, yet the whole settings object comes back, with the others at null or
  // their default.
  EXPECT_EQ(answer["settings"], json::parse(
                                    R"({"sidebarCollapsed":true,"sortOrder":null,"gitRoot":null,"agentProvider":"codex"})"));
}

}  // namespace
