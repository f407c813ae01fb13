// A workspace's agent backend, chosen by its agent provider, and the agent commands of the web interface:
// thin relays that make sure the workspace's agent session exists, send one request through it and answer
// the agent server's whole response message.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "backend/events.h"
#include "result.h"
#include "state.h"
#include "types.h"

namespace codex {

inline constexpr std::string_view kOpencodeUnavailable = "OpenCode is only available for cloud runs.";

// What starting an agent needs from the running program: where its events go and the program's version,
// which the agent server is told as the client version.
struct AgentHost {
  backend::events::SharedEventSink events;
  std::string client_version;
};

// Starts a new agent session for the entry's own provider: a Codex agent server in the entry's folder, a
// Claude session, or the error for OpenCode. Stores nothing; a start failure is the backend's text unchanged.
Result<AgentSession> spawn_workspace_session(const types::WorkspaceEntry& entry,
                                             const std::optional<std::string>& default_bin,
                                             const std::optional<std::filesystem::path>& codex_home,
                                             const AgentHost& host);

}  // namespace codex
