// A workspace's agent session: started once on first use, by provider, with the workspace's agent home.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agents/app_server.h"
#include "agents/claude_code.h"
#include "agents/codex.h"
#include "agent_state.h"
#include "support/fake_app_server.h"
#include "support/scoped_env.h"
#include "workspaces/workspaces.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The sink gathers the events of all workspaces, so they are filtered by id. The event comes with
// a start of an agent, which lets the tests count starts by its number.
std::vector<json> connected_events(const testkit::RecordingSink& sink, const std::string& workspace_id) {
  std::vector<json> out;
  for (const auto& m : testkit::messages_with_method(sink, "codex/connected")) {
    if (m["params"]["workspaceId"] == workspace_id) out.push_back(m);
  }
  return out;
}

TEST(EnsureSession, ConcurrentFirstCommandsStartOneAgent) {
  // The 300 ms handshake keeps the first start open long enough for the other three calls to
  // arrive while no session is stored yet.
  testkit::FakeAppServer fake(R"({"on": {"initialize": [{"sleep": 300}, {"reply": {}}]}})");
  testkit::AgentState app(fake.executable().string());
  app.add_workspace("w1");
  std::vector<std::future<Result<void>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [&] { return agents::ensure_session("w1", *app.state, app.host()); }));
  }
  // All four calls must succeed: those that lose the race wait for the start and then use its
  // session.
  for (auto& call : calls) ASSERT_TRUE(call.get());
  EXPECT_EQ(connected_events(*app.sink, "w1").size(), 1u);
  auto session = app.session("w1");
  ASSERT_TRUE(session);
  // The stored session works, and a later call keeps it.
  EXPECT_EQ(session->send_request("model/list", json::object())->at("id"), 2);
  ASSERT_TRUE(agents::ensure_session("w1", *app.state, app.host()));
  EXPECT_EQ(connected_events(*app.sink, "w1").size(), 1u);
}

// A start is exclusive per workspace, not for the whole application. The slow handshake takes 3 s
// and the check comes after 200 ms, which leaves about 2.8 s for the fast workspace to finish
// first.
TEST(EnsureSession, WorkspacesStartInParallel) {
  testkit::FakeAppServer slow(R"({"on": {"initialize": [{"sleep": 3000}, {"reply": {}}]}})");
  testkit::FakeAppServer fast;
  testkit::AgentState app;
  app.add_workspace("slow");
  app.add_workspace("fast");
  {
    // Each workspace gets its own binary here, as the application-wide setting could only name one
    // server for both.
    std::lock_guard lock(app.state->workspaces_mutex);
    app.state->workspaces["slow"].codex_bin = slow.executable().string();
    app.state->workspaces["fast"].codex_bin = fast.executable().string();
  }
  auto slow_start = std::async(std::launch::async,
                               [&] { return agents::ensure_session("slow", *app.state, app.host()); });
  std::this_thread::sleep_for(200ms);  // the slow start now holds its start lock
  ASSERT_TRUE(agents::ensure_session("fast", *app.state, app.host()));
  // The fast workspace did not wait for the slow one's handshake.
  EXPECT_EQ(slow_start.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(slow_start.get());
}

TEST(EnsureSession, FailuresStoreNothing) {
  testkit::FakeAppServer fake;
  testkit::AgentState app("/nonexistent/codex");
  app.add_workspace("w");
  app.add_workspace("open", types::AgentProvider::Opencode);

  struct Case {
    std::string id;
    std::string error;
  };
  // The three cases fail at successive steps: the lookup of the entry, the choice of provider and
  // the launch of the binary. The last error is the system's own text for a missing file.
  for (const auto& c : std::vector<Case>{{"missing", "workspace not found"},
                                         {"open", "OpenCode is only available for cloud runs."},
                                         {"w", "No such file or directory"}}) {
    auto result = agents::ensure_session(c.id, *app.state, app.host());
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(app.session(c.id));
  }

  // The next command starts again from the beginning, with the settings of that moment.
  {
    std::lock_guard lock(app.state->settings_mutex);
    app.state->settings.codex_bin = fake.executable().string();
  }
  ASSERT_TRUE(agents::ensure_session("w", *app.state, app.host()));
  EXPECT_TRUE(app.session("w"));

  // A later settings change does not touch the stored session.
  {
    std::lock_guard lock(app.state->settings_mutex);
    app.state->settings.codex_bin = "/nonexistent/codex";
  }
  // Succeeds with a path that cannot be launched, because a live session is returned before the
  // path matters.
  EXPECT_TRUE(agents::ensure_session("w", *app.state, app.host()));
}

TEST(EnsureSession, AgentHomeAndFolderOfTheWorkspace) {
  // The server reports its CODEX_HOME and working folder in a "fake/env" message during the
  // handshake, so the test sees what the process really got.
  testkit::FakeAppServer fake(R"({"on": {"initialize": [{"sendEnv": "CODEX_HOME"}, {"reply": {}}]}})");
  // Set before any agent starts, since a child process takes over the environment as it is at
  // launch.
  testkit::ScopedEnv env("CODEX_HOME", "/inherited/home");
  testkit::AgentState app(fake.executable().string());
  auto plain = app.add_workspace("plain");
  auto own = app.add_workspace("own");
  auto parent = app.add_workspace("parent");
  auto child = app.add_workspace("child", types::AgentProvider::Codex, "parent");
  auto orphan = app.add_workspace("orphan", types::AgentProvider::Codex, "gone-parent");
  // "plain" is left out on purpose: without the folder it must keep the inherited value. "child"
  // has a folder of its own, so the test also shows that the parent's wins.
  for (const auto& entry : {own, parent, child, orphan}) std::filesystem::create_directories(entry.path + "/.velmorrow");

  struct Case {
    std::string id;
    std::string cwd;
    std::string codex_home;
  };
  const std::vector<Case> cases = {
      {"plain", plain.path, "/inherited/home"},                    // no local home: inherited
      {"own", own.path, own.path + "/.velmorrow"},
      {"child", child.path, parent.path + "/.velmorrow"},          // a worktree shares its parent's
      {"orphan", orphan.path, orphan.path + "/.velmorrow"},        // a missing parent is no error
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(agents::ensure_session(c.id, *app.state, app.host())) << c.id;
    // Without this flag a workspace that reported nothing would pass, as the checks inside the
    // loop would never run.
    bool found = false;
    for (const auto& event : app.sink->app_server_events()) {
      if (event.workspace_id != c.id || event.message.value("method", "") != "fake/env") continue;
      found = true;
      EXPECT_EQ(event.message["params"]["value"], c.codex_home) << c.id;
      EXPECT_EQ(event.message["params"]["cwd"], c.cwd) << c.id;
    }
    EXPECT_TRUE(found) << c.id;
  }
}

// This provider announces itself with "claude/connected", so code that waits for "codex/connected"
// will not see it.
TEST(AgentSession, ClaudeVariant) {
  testkit::AgentState app;
  app.add_workspace("c", types::AgentProvider::Claude);
  ASSERT_TRUE(agents::ensure_session("c", *app.state, app.host()));
  auto session = app.session("c");
  ASSERT_TRUE(session);
  auto connected = testkit::messages_with_method(*app.sink, "claude/connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0], json::parse(R"({"method":"claude/connected","params":{"workspaceId":"c"}})"));

  auto answer = session->send_request("thread/start", json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE((*answer)["result"]["thread"]["id"].get<std::string>().starts_with("claude-"));
  EXPECT_TRUE(session->send_response(3, json::object()));
  session->kill();
  // std::get throws if the session holds another backend, so this line checks the variant as well
  // as the single kill.
  EXPECT_EQ(std::get<agents::AgentSession::Claude>(session->backend)->kill_count(), 1);
}

TEST(AgentSession, EndedAgentIsReplacedByTheNextCommandOnly) {
  testkit::FakeAppServer fake(R"({"on": {"quit": [{"exit": 0}]}})");
  testkit::AgentState app(fake.executable().string());
  app.add_workspace("w");
  ASSERT_TRUE(agents::ensure_session("w", *app.state, app.host()));
  // A copy, which goes on referring to the first agent after the workspace's stored session has
  // been replaced.
  auto ended = *app.session("w");
  const int first_pid = fake.pid();
  // The process exits with code 0 and no reply. Even such an orderly exit cancels the request that
  // was waiting.
  EXPECT_EQ(ended.send_request("quit", json::object()).error(), "request canceled");
  ASSERT_TRUE(testkit::wait_for_method(*app.sink, "codex/stderr"));
  EXPECT_TRUE(ended.has_ended());
  EXPECT_TRUE(testkit::process_gone(first_pid));
  ended.kill();  // already gone: returns, and may be repeated
  ended.kill();

  // Nothing restarts it by itself: the workspace reads as not connected and the thread list asks no one.
  std::this_thread::sleep_for(100ms);
  // Still one start after the pause, so the end of an agent does not trigger another by itself.
  EXPECT_EQ(connected_events(*app.sink, "w").size(), 1u);
  EXPECT_FALSE(agents::is_connected(*app.state, "w"));
  auto threads = agents::list_threads(*app.state, app.host(), "w", std::nullopt, 20);
  ASSERT_TRUE(threads) << threads.error();
  EXPECT_EQ(*threads, json::parse(R"({"cursor":null,"threads":[]})"));

  // The next agent command starts a new agent server in its place.
  auto models = agents::model_list(*app.state, app.host(), "w");
  ASSERT_TRUE(models) << models.error();
  // Id 2 again: request ids are counted per agent, so the replacement begins anew after its own
  // handshake.
  EXPECT_EQ(*models, json::parse(R"({"id":2,"result":{}})"));
  EXPECT_NE(fake.pid(), first_pid);
  EXPECT_EQ(connected_events(*app.sink, "w").size(), 2u);
  EXPECT_TRUE(agents::is_connected(*app.state, "w"));
  // The session is looked up afresh, because `ended` still stands for the old agent and would go
  // on reporting its end.
  EXPECT_FALSE(app.session("w")->has_ended());
}

}  // namespace
