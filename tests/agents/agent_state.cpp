/*
 * Builds an AppState over a temporary folder and puts workspaces straight into its map. Sessions
 * are read from the agent runtime tied to that state, and the destructor goes through the same
 * runtime to stop what a test left running.
 */
#include "agent_state.h"

namespace testkit {

AgentState::AgentState(std::optional<std::string> default_codex_bin) {
  types::AppSettings settings;
  settings.codex_bin = std::move(default_codex_bin);
  state = std::make_shared<AppState>(data.path(), storage::WorkspaceMap{}, settings, types::AppKeys{});
}

types::WorkspaceEntry AgentState::add_workspace(const std::string& id, types::AgentProvider provider,
                                                std::optional<std::string> parent_id) {
  types::WorkspaceEntry entry;
  entry.id = id;
  entry.name = id;
  entry.path = (data / ("ws-" + id)).string();
  std::filesystem::create_directories(entry.path);
  entry.settings.agent_provider = provider;
  if (parent_id) {
    entry.kind = types::WorkspaceKind::Worktree;
    entry.parent_id = std::move(parent_id);
  }
  // The folder and the entry are ready before the lock, so the mutex covers just the map write; an
  // id used twice replaces the earlier entry.
  std::lock_guard lock(state->workspaces_mutex);
  state->workspaces[id] = entry;
  return entry;
}

std::optional<agents::AgentSession> AgentState::session(const std::string& id) {
  std::lock_guard lock(agents::runtime(*state).sessions_mutex);
  auto it = agents::runtime(*state).sessions.find(id);
  if (it == agents::runtime(*state).sessions.end()) return std::nullopt;
  return it->second;
}

void AgentState::kill_all() {
  // Copies are collected under one lock at a time and killed after both are released, so kill()
  // does not run while either mutex is held.
  std::vector<agents::AgentSession> sessions;
  {
    std::lock_guard lock(agents::runtime(*state).sessions_mutex);
    for (auto& [id, session] : agents::runtime(*state).sessions) sessions.push_back(session);
  }
  {
    std::lock_guard lock(agents::runtime(*state).parked_codex_mutex);
    for (auto& [id, parked] : agents::runtime(*state).parked_codex_sessions) sessions.push_back(agents::AgentSession{parked});
  }
  for (auto& session : sessions) session.kill();
}

}  // namespace testkit
