// Ending every agent process the program started, when the program exits: each workspace's agent session,
// every Codex agent server parked while its workspace uses Claude, and the Claude Code sidecar. Each agent
// server gets end of input, a short grace, then SIGTERM and SIGKILL to its whole process group, so neither an
// agent that ignores the end of its input nor the commands it started outlive the program.
#pragma once
#include <memory>
#include <vector>

#include "api/app_handle.h"

namespace agents::app_server {
class WorkspaceSession;
}

namespace agent_shutdown {

// Shuts the given agent servers down side by side, so that stopping many takes as long as stopping one.
void shut_down_servers(const std::vector<std::shared_ptr<agents::app_server::WorkspaceSession>>& servers);

// Empties the agent-session and parked-server maps and ends every agent in them, then stops the sidecar.
void stop_all_agents(const api::AppHandle& app);

}  // namespace agent_shutdown
