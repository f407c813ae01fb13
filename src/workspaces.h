// The workspace side of agent sessions: starting a workspace's agent on its first agent command, exactly
// once even when several commands arrive together, while other workspaces start in parallel.
#pragma once
#include <string>

#include "codex.h"
#include "result.h"
#include "state.h"

namespace workspaces {

// Makes sure the agent-session map holds a session for the workspace, starting one when there is none.
// Must be called with no lock of `state` held. A failed start stores nothing; the next call starts again.
Result<void> ensure_session(const std::string& workspace_id, AppState& state, const codex::AgentHost& host);

}  // namespace workspaces
