// Saving a workspace's settings and switching its running agent between Codex and Claude.
#include <gtest/gtest.h>
#include <signal.h>

#include "agents/app_server.h"
#include "agents/claude_code.h"
#include "core/storage.h"
#include "agent_state.h"
#include "support/fake_app_server.h"
#include "workspaces/workspaces.h"

namespace {

using types::AgentProvider;

// The app is given the fake's executable as its Codex program, so `fake` is declared before `app`
// and is destroyed after it.
struct Fixture {
  Fixture() : app(fake.executable().string()) { app.add_workspace("w"); }

  types::WorkspaceSettings settings(AgentProvider provider) {
    types::WorkspaceSettings s;
    s.agent_provider = provider;
    return s;
  }
  Result<types::WorkspaceInfo> update(const types::WorkspaceSettings& s, const std::string& id = "w") {
    return workspaces::update_workspace_settings(*app.state, app.host(), id, s);
  }
  // Gives 0 both without a session and with a Claude session, so a test that compares pids also
  // has to rule out 0.
  pid_t codex_pid() {
    auto session = app.session("w");
    auto* codex = session ? std::get_if<agents::AgentSession::Codex>(&session->backend) : nullptr;
    return codex ? (*codex)->pid() : 0;
  }
  // Shares ownership of the session, so a test can still read its kill count after the workspace
  // has moved on to another agent.
  std::shared_ptr<agents::claude_code::ClaudeSession> claude() {
    auto session = app.session("w");
    auto* claude = session ? std::get_if<agents::AgentSession::Claude>(&session->backend) : nullptr;
    return claude ? *claude : nullptr;
  }
  std::size_t parked() {
    std::lock_guard lock(agents::runtime(*app.state).parked_codex_mutex);
    return agents::runtime(*app.state).parked_codex_sessions.size();
  }
  // Changes the app-wide default program, not the workspace's own `codex_bin`. The two are
  // separate, and the failed-switch test depends on that.
  void set_default_bin(std::optional<std::string> bin) {
    std::lock_guard lock(app.state->settings_mutex);
    app.state->settings.codex_bin = std::move(bin);
  }
  // Expects workspace "w" to exist, which the constructor sees to.
  types::WorkspaceSettings stored() { return app.state->workspace("w")->settings; }

  testkit::FakeAppServer fake;
  testkit::AgentState app;
};

TEST(WorkspaceSettings, OtherFieldsLeaveTheSessionAlone) {
  Fixture f;
  ASSERT_TRUE(agents::ensure_session("w", *f.app.state, f.app.host()));
  const pid_t pid = f.codex_pid();
  f.set_default_bin("/nonexistent/codex");  // the provider does not change, so nothing is checked

  auto s = f.settings(AgentProvider::Codex);
  s.sidebar_collapsed = true;
  s.sort_order = 4;
  s.git_root = "sub";
  auto info = f.update(s);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->connected);
  EXPECT_EQ(info->entry.settings, s);
  EXPECT_EQ(f.codex_pid(), pid);
  // Reads the file back, because the returned info alone would not show that the settings reached
  // the disk.
  auto saved = storage::read_workspaces(f.app.state->workspaces_path);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->at("w").settings, s);
}

TEST(WorkspaceSettings, ProviderChangeWithoutSessionOnlySaves) {
  Fixture f;
  auto info = f.update(f.settings(AgentProvider::Claude));
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(info->connected);
  // Saving a provider does not start an agent. Tests that need a running Claude session call
  // ensure_session afterwards.
  EXPECT_FALSE(f.app.session("w"));
  EXPECT_EQ(f.stored().agent_provider, AgentProvider::Claude);
}

TEST(WorkspaceSettings, RefusedChanges) {
  Fixture f;
  struct Case {
    std::string id;
    AgentProvider provider;
    std::optional<std::string> default_bin;
    std::string error;
  };
  const std::string fake_bin = f.fake.executable().string();
  // The cases fix the order of the checks. An unknown workspace with OpenCode gets the cloud
  // message, and with a missing Codex program it gets the CLI message, so both checks come before
  // the lookup. Only the Claude case gets as far as "workspace not found".
  const std::vector<Case> cases = {
      {"w", AgentProvider::Opencode, fake_bin, "OpenCode is only available for cloud runs."},
      {"nope", AgentProvider::Opencode, fake_bin, "OpenCode is only available for cloud runs."},
      {"nope", AgentProvider::Claude, fake_bin, "workspace not found"},
      {"nope", AgentProvider::Codex, "/nonexistent/codex",
       "Codex CLI not found. Install Codex and ensure `codex` is on your PATH."},
  };
  // Saves Claude first, so the loop has a known provider to compare with after each refusal.
  ASSERT_TRUE(f.update(f.settings(AgentProvider::Claude)));
  for (const auto& c : cases) {
    f.set_default_bin(c.default_bin);
    auto info = f.update(f.settings(c.provider), c.id);
    ASSERT_FALSE(info) << c.id;
    EXPECT_EQ(info.error(), c.error);
    EXPECT_EQ(f.stored().agent_provider, AgentProvider::Claude);
  }
}

// Switching away from Codex parks its running process instead of ending it, and switching back
// takes the same process out again. Claude sessions are not kept this way: the old one is killed.
TEST(WorkspaceSettings, CodexToClaudeAndBackRevivesTheParkedAgent) {
  Fixture f;
  ASSERT_TRUE(agents::ensure_session("w", *f.app.state, f.app.host()));
  const pid_t pid = f.codex_pid();
  ASSERT_NE(pid, 0);

  auto to_claude = f.update(f.settings(AgentProvider::Claude));
  ASSERT_TRUE(to_claude) << to_claude.error();
  EXPECT_TRUE(to_claude->connected);
  auto claude = f.claude();
  ASSERT_TRUE(claude);
  EXPECT_EQ(f.parked(), 1u);
  EXPECT_FALSE(testkit::process_gone(pid));
  EXPECT_EQ(testkit::messages_with_method(*f.app.sink, "claude/connected").size(), 1u);

  // Counted before the switch, since the first start may already have reported a connection. An
  // unchanged count afterwards shows that revival does not announce a new one.
  const auto connected_before = testkit::messages_with_method(*f.app.sink, "codex/connected").size();
  auto back = f.update(f.settings(AgentProvider::Codex));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->connected);
  EXPECT_EQ(f.codex_pid(), pid);  // the same agent server, not a new one
  EXPECT_EQ(f.parked(), 0u);
  EXPECT_EQ(claude->kill_count(), 1);
  EXPECT_EQ(testkit::messages_with_method(*f.app.sink, "codex/connected").size(), connected_before);
  // A matching pid does not prove that the connection still works, so a real request goes through
  // it.
  EXPECT_TRUE(f.app.session("w")->send_request("model/list", nlohmann::json::object()));
}

TEST(WorkspaceSettings, ParkedAgentThatEndedIsReplacedNotRevived) {
  Fixture f;
  ASSERT_TRUE(agents::ensure_session("w", *f.app.state, f.app.host()));
  const pid_t pid = f.codex_pid();
  ASSERT_TRUE(f.update(f.settings(AgentProvider::Claude)));
  ASSERT_EQ(f.parked(), 1u);
  ::kill(pid, SIGKILL);  // the parked agent crashes while the workspace uses Claude
  // A kill signal takes effect asynchronously. The switch back has to come after the process has
  // ended, otherwise it could still find a live agent to revive.
  ASSERT_TRUE(testkit::wait_for_method(*f.app.sink, "codex/stderr"));
  EXPECT_TRUE(testkit::process_gone(pid));

  auto back = f.update(f.settings(AgentProvider::Codex));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->connected);
  EXPECT_NE(f.codex_pid(), pid);
  // Needed beside the check above: 0, meaning no Codex session, would also differ from the old
  // pid.
  EXPECT_NE(f.codex_pid(), 0);
  EXPECT_EQ(f.parked(), 0u);
  EXPECT_TRUE(f.app.session("w")->send_request("model/list", nlohmann::json::object()));
}

// Claude is the first agent here, so nothing was ever parked and the switch has to start a Codex
// process itself.
TEST(WorkspaceSettings, ClaudeToCodexWithoutParkedAgentStartsOne) {
  Fixture f;
  ASSERT_TRUE(f.update(f.settings(AgentProvider::Claude)));
  ASSERT_TRUE(agents::ensure_session("w", *f.app.state, f.app.host()));
  auto claude = f.claude();
  ASSERT_TRUE(claude);

  auto back = f.update(f.settings(AgentProvider::Codex));
  ASSERT_TRUE(back) << back.error();
  EXPECT_NE(f.codex_pid(), 0);
  EXPECT_EQ(claude->kill_count(), 1);
}

TEST(WorkspaceSettings, FailedSwitchKeepsThePreviousSession) {
  Fixture f;
  ASSERT_TRUE(f.update(f.settings(AgentProvider::Claude)));
  ASSERT_TRUE(agents::ensure_session("w", *f.app.state, f.app.host()));
  auto claude = f.claude();
  {
    // The check runs the default executable; the start runs the workspace's own, which is missing.
    std::lock_guard lock(f.app.state->workspaces_mutex);
    // Only this workspace's program is broken. The default still points to the fake, so the early
    // check passes and the failure comes at the start, after the settings have been accepted.
    f.app.state->workspaces["w"].codex_bin = "/nonexistent/codex";
  }
  auto back = f.update(f.settings(AgentProvider::Codex));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "Failed to switch coding agent: No such file or directory");
  // Compares pointers: it must be the very same session, not a new one of the same kind.
  EXPECT_EQ(f.claude(), claude);
  EXPECT_EQ(claude->kill_count(), 0);
  // The new provider stays saved although the switch failed, so the stored provider and the
  // running agent can differ after this error.
  EXPECT_EQ(f.stored().agent_provider, AgentProvider::Codex);
}

}  // namespace
