// The workspace side of agent sessions: starting a workspace's agent on its first agent command, exactly
// once even when several commands arrive together, while other workspaces start in parallel; and the change
// of a workspace's settings, which switches a running session to a new agent provider. A Codex agent server
// switched away to Claude keeps running, parked, and comes back when the workspace returns to Codex.
#pragma once
#include <string>

#include "codex.h"
#include "result.h"
#include "state.h"
#include "storage.h"
#include "types.h"

namespace commands {
class Registry;
}

namespace workspaces {

// Makes sure the agent-session map holds a session for the workspace, starting one when there is none.
// Must be called with no lock of `state` held. A failed start stores nothing; the next call starts again.
Result<void> ensure_session(const std::string& workspace_id, AppState& state, const codex::AgentHost& host);

// Replaces the entry's settings field by field and answers a copy of the whole entry; the caller holds the
// workspace map's lock.
Result<types::WorkspaceEntry> apply_workspace_settings_update(storage::WorkspaceMap& workspaces, const std::string& id,
                                                              const types::WorkspaceSettings& settings);

// Body of `update_workspace_settings`: saves the new settings and, when the provider changed and the workspace
// has a running session, switches it over. Answers the updated workspace.
Result<types::WorkspaceInfo> update_workspace_settings(AppState& state, const codex::AgentHost& host,
                                                       const std::string& id, const types::WorkspaceSettings& settings);

// Gives the dispatcher the bodies of the workspace commands above.
void register_commands(commands::Registry& registry);

}  // namespace workspaces
