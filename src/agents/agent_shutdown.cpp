/*
 * Takes the agents out of the shared state first and stops them afterwards. stop_all_agents moves
 * the Codex servers and Claude sessions into local vectors under the maps' own locks, then does
 * the slow stopping with those locks released. The sidecar is stopped last, because the Claude
 * sessions cancel their turns through it.
 */
#include "agents/agent_shutdown.h"

#include <system_error>
#include <thread>
#include <variant>

#include "agents/agent_session.h"
#include "agents/app_server.h"
#include "agents/claude_code.h"
#include "agents/sidecar.h"

namespace agent_shutdown {

using agents::app_server::WorkspaceSession;

void shut_down_servers(const std::vector<std::shared_ptr<WorkspaceSession>>& servers) {
  std::vector<std::thread> stoppers;
  for (const auto& server : servers) {
    if (!server) continue;
    try {
      // The lambda holds its own shared_ptr, so the server outlives the call on its thread.
      stoppers.emplace_back([server] { server->shut_down(); });
    } catch (const std::system_error&) {
      server->shut_down();  // no thread to spare: stop it here
    }
  }
  // Joining is required: destroying a thread that is still joinable ends the program.
  for (auto& stopper : stoppers) stopper.join();
}

void stop_all_agents(const api::AppHandle& app) {
  std::vector<std::shared_ptr<WorkspaceSession>> servers;
  std::vector<agents::AgentSession::Claude> claude_sessions;
  if (app.state) {
    AppState& state = *app.state;
    {
      std::lock_guard lock(agents::runtime(state).sessions_mutex);
      for (auto& [id, session] : agents::runtime(state).sessions) {
        if (auto* codex = std::get_if<agents::AgentSession::Codex>(&session.backend)) {
          // Moving the pointer out leaves an empty session behind, which the clear below drops.
          servers.push_back(std::move(*codex));
        } else if (auto* claude = std::get_if<agents::AgentSession::Claude>(&session.backend)) {
          claude_sessions.push_back(std::move(*claude));
        }
      }
      agents::runtime(state).sessions.clear();
    }
    {
      std::lock_guard lock(agents::runtime(state).parked_codex_mutex);
      for (auto& [id, server] : agents::runtime(state).parked_codex_sessions) servers.push_back(std::move(server));
      agents::runtime(state).parked_codex_sessions.clear();
    }
  }
  for (const auto& claude : claude_sessions) {
    if (claude) claude->kill_all_in_flight_turns();
  }
  shut_down_servers(servers);
  if (app.state) sidecar::client(*app.state)->stop();
}

}  // namespace agent_shutdown
