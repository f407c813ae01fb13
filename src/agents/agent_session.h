// The agent behind each workspace: a running Codex agent server or a Claude session, kept in the agents' part of
// the application state. A workspace's agent starts on its first agent command, exactly once even when several
// commands arrive together, while other workspaces start in parallel. A change of settings switches a running
// session to a new agent provider; a Codex agent server switched away to Claude keeps running, parked, and comes
// back when the workspace returns to Codex. An agent that has ended (it crashed or was killed) is never restarted
// by itself: the workspace reads as not connected, and the next agent command starts a new one in its place.
//
// Lock order: the workspace map before the agent-session map; the parked Codex servers before the settings and
// the agent-session map; a workspace's start lock before everything else of it.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/app_server.h"
#include "agents/claude_code.h"
#include "api/state.h"
#include "core/events.h"
#include "core/result.h"
#include "core/types.h"

namespace api {
struct AppHandle;
}

namespace agents {

// The agent behind one workspace: a running Codex agent server, or a Claude session. Copies share the
// backend; dropping the last copy does not stop an agent server, only kill() does.
struct AgentSession {
  using Codex = std::shared_ptr<agents::app_server::WorkspaceSession>;
  using Claude = std::shared_ptr<agents::claude_code::ClaudeSession>;
  std::variant<Codex, Claude> backend;

  // The agent server's whole response message ({"id", "result"} or {"id", "error"}); with `limit`, an error once
  // that passes without an answer.
  Result<nlohmann::json> send_request(const std::string& method, const nlohmann::json& params,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
  // Answers a request of the agent server (an approval, say).
  Result<void> send_response(std::uint64_t id, const nlohmann::json& result) const;
  // Stops the agent and waits for it to end.
  void kill() const;
  // True once the agent has gone for good (its process ended); such a session is replaced, never used again.
  bool has_ended() const;
  // Called on the session that replaces `ended`: takes over what the agent knew, so that the user's threads
  // carry on in the new agent.
  void take_over_from(const AgentSession& ended) const;
};

inline constexpr std::string_view kOpencodeUnavailable = "OpenCode is only available for cloud runs.";

// What starting and asking an agent needs from the running program: where its events go, the program's
// version, which the agent server is told as the client version, how long a request that is not a turn
// may wait for its answer, and what a Claude session needs.
struct AgentHost {
  events::SharedEventSink events;
  std::string client_version;
  std::chrono::milliseconds request_limit{agents::app_server::kRequestLimit};
  // What a Claude session runs its turns with: the shared sidecar and the state (keys, database).
  agents::claude_code::ClaudeHost claude;
};

// The host of the running program: its event sink and version.
AgentHost host_of(const api::AppHandle& app);

// The agents' part of the application state.
struct Runtime {
  // Workspace id to its agent session; a workspace is "connected" while it has one here that has not ended.
  std::mutex sessions_mutex;
  std::map<std::string, AgentSession> sessions;

  // Workspace id to the lock held across the whole start of that workspace's agent; never removed.
  std::mutex start_locks_mutex;
  std::map<std::string, std::shared_ptr<std::mutex>> start_locks;

  // Workspace id to the lock that lets the agent commands reach that workspace's agent one request at a time;
  // never removed. Approval answers never take it.
  std::mutex request_locks_mutex;
  std::map<std::string, std::shared_ptr<std::mutex>> request_locks;

  // Codex agent servers kept running while their workspace uses Claude.
  std::mutex parked_codex_mutex;
  std::map<std::string, std::shared_ptr<agents::app_server::WorkspaceSession>> parked_codex_sessions;

  // The start lock and the request lock of one workspace, created on first use.
  std::shared_ptr<std::mutex> start_lock(const std::string& workspace_id);
  std::shared_ptr<std::mutex> request_lock(const std::string& workspace_id);
};

inline Runtime& runtime(AppState& state) { return state.part<Runtime>(); }

// The start locks of `ids`, taken in id order so that two callers with overlapping sets cannot deadlock. Held
// while sessions are stopped and entries change, so that no agent command starts a session for a workspace
// whose folder is going away.
class StartLocks {
 public:
  StartLocks(AppState& state, std::vector<std::string> ids);
  ~StartLocks();
  StartLocks(const StartLocks&) = delete;
  StartLocks& operator=(const StartLocks&) = delete;

 private:
  std::vector<std::shared_ptr<std::mutex>> mutexes_;
};

// Starts a new agent session for the entry's own provider: a Codex agent server in the entry's folder, a
// Claude session, or the error for OpenCode. Stores nothing; a start failure is the backend's text unchanged.
Result<AgentSession> spawn_workspace_session(const types::WorkspaceEntry& entry,
                                             const std::optional<std::string>& default_bin,
                                             const std::optional<std::filesystem::path>& agent_home,
                                             const AgentHost& host);

// Starts (and does not store) an agent session for `entry` with the program's Codex executable, in the agent
// home of the entry under its parent's folder `parent_path`.
Result<AgentSession> start_agent_session(AppState& state, const AgentHost& host, const types::WorkspaceEntry& entry,
                                         const std::optional<std::string>& parent_path);

// Makes sure the agent-session map holds a session for the workspace that has not ended, starting one when there
// is none or replacing an ended one. Must be called with no lock of `state` held. A failed start stores nothing;
// the next call starts again.
Result<void> ensure_session(const std::string& workspace_id, AppState& state, const AgentHost& host);

// True while the workspace has an agent session that has not ended.
bool is_connected(AppState& state, const std::string& workspace_id);

// The workspace's session, when it has one (ended or not).
std::optional<AgentSession> find_session(AppState& state, const std::string& workspace_id);

// Moves the workspace's running session, if any, over to the agent provider `entry` now names: a Codex server
// is parked when Claude takes over, a parked one comes back for Codex, anything else is replaced. A failed start
// keeps the session that ran; its text is "Failed to switch coding agent: " and the start's error.
Result<void> switch_agent_provider(AppState& state, const AgentHost& host, const types::WorkspaceEntry& entry,
                                   const std::optional<std::string>& parent_path);

// Stops the agent sessions of `ids`, holding the agent-session map across every kill, then the Codex agent
// servers parked for them (a parked server of a workspace that is gone or moved would run on unowned).
void stop_sessions(AppState& state, const std::vector<std::string>& ids);

// For a workspace whose folder moved: stops its session and, when it had one running, starts a new one from
// `entry` in its place. The caller holds the workspace's start lock. A failed start is logged and leaves the
// workspace unconnected.
void restart_session(AppState& state, const AgentHost& host, const types::WorkspaceEntry& entry,
                     const std::optional<std::string>& parent_path);

}  // namespace agents
