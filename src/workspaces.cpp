#include "workspaces.h"

#include "codex_home.h"

namespace workspaces {

Result<void> ensure_session(const std::string& workspace_id, AppState& state, const codex::AgentHost& host) {
  // Held across the whole start, so a second caller for the same workspace waits and then finds the session.
  auto start_lock = state.start_lock(workspace_id);
  std::lock_guard starting(*start_lock);
  {
    std::lock_guard lock(state.sessions_mutex);
    if (state.sessions.contains(workspace_id)) return {};
  }

  types::WorkspaceEntry entry;
  std::optional<std::string> parent_path;
  {
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(workspace_id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    entry = it->second;
    if (entry.parent_id) {
      if (auto parent = state.workspaces.find(*entry.parent_id); parent != state.workspaces.end()) {
        parent_path = parent->second.path;
      }
    }
  }
  const auto codex_bin = state.settings_copy().codex_bin;
  const auto codex_home = codex_home::resolve_workspace_codex_home(entry.kind == types::WorkspaceKind::Worktree,
                                                                   entry.path, parent_path);

  auto session = codex::spawn_workspace_session(entry, codex_bin, codex_home, host);
  if (!session) return fail(session.error());
  std::lock_guard lock(state.sessions_mutex);
  state.sessions.insert_or_assign(workspace_id, std::move(*session));
  return {};
}

}  // namespace workspaces
