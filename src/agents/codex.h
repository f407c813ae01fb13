// A workspace's agent backend, chosen by its agent provider, and the agent commands of the web interface:
// thin relays that make sure the workspace's agent session exists, send one request through it and answer
// the agent server's whole response message.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_session.h"
#include "core/events.h"
#include "core/result.h"
#include "api/state.h"
#include "core/types.h"

namespace commands {
class Registry;
}

namespace agents {

// ---- Agent commands ----
// Each makes sure the workspace's agent session exists (starting it on first use, or anew when the one before
// has ended), sends one request through it and answers the agent server's whole response message, an "error"
// member included. The requests of one workspace reach its agent one at a time, while other workspaces go on
// in parallel; a request that is not a turn gets the host's request limit to be answered, so an agent that
// hangs holds up only its own workspace, and only for that long. `send_user_message` does not wait for the
// requests before it, `turn_interrupt` does not wait behind the request it interrupts, and
// `respond_to_server_request` never waits behind a request, so an approval answer always gets through.

Result<nlohmann::json> model_list(AppState& state, const AgentHost& host, const std::string& workspace_id);
Result<nlohmann::json> collaboration_mode_list(AppState& state, const AgentHost& host,
                                               const std::string& workspace_id);
Result<nlohmann::json> account_rate_limits(AppState& state, const AgentHost& host, const std::string& workspace_id);
Result<nlohmann::json> skills_list(AppState& state, const AgentHost& host, const std::string& workspace_id);
Result<nlohmann::json> resume_thread(AppState& state, const AgentHost& host, const std::string& workspace_id,
                                     const std::string& thread_id);
Result<nlohmann::json> archive_thread(AppState& state, const AgentHost& host, const std::string& workspace_id,
                                      const std::string& thread_id);
// How long "turn/interrupt" may take: a Stop answers within it whatever the agent does.
inline constexpr std::chrono::milliseconds kInterruptLimit{800};

// Stops a turn. An agent that does not answer within kInterruptLimit (or fails to) is taken as stuck: the turn
// is reported interrupted ("turn/completed" with status "interrupted"), the agent is killed so that the
// workspace's next command starts a new one (which takes over its threads), and the Stop succeeds.
Result<nlohmann::json> turn_interrupt(AppState& state, const AgentHost& host, const std::string& workspace_id,
                                      const std::string& thread_id, const std::string& turn_id);
Result<nlohmann::json> start_review(AppState& state, const AgentHost& host, const std::string& workspace_id,
                                    const std::string& thread_id, const nlohmann::json& target,
                                    const std::optional<std::string>& delivery);
// Asks only a session that already exists and has not ended; without one: {"cursor": null, "threads": []},
// nothing started.
Result<nlohmann::json> list_threads(AppState& state, const AgentHost& host, const std::string& workspace_id,
                                    const std::optional<std::string>& cursor, const std::optional<std::uint32_t>& limit);
// Writes {"id": request_id, "result": result} to the agent server (nothing for a Claude session).
Result<void> respond_to_server_request(AppState& state, const AgentHost& host, const std::string& workspace_id,
                                       std::uint64_t request_id, const nlohmann::json& result);

Result<nlohmann::json> start_thread(AppState& state, const AgentHost& host, const std::string& workspace_id,
                                    bool plan_mode);

struct UserMessage {
  std::string workspace_id;
  std::string thread_id;
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> effort;       // reaches only a Claude session
  std::optional<std::string> access_mode;  // "current" when absent
  std::vector<std::string> images;
  bool plan_mode = false;
};
// Starts a turn with the trimmed text and the images; "empty user message" when there is neither. Without a
// model of the user's, the collaboration mode carries the thread's model, so the chosen mode always applies.
Result<nlohmann::json> send_user_message(AppState& state, const AgentHost& host, const UserMessage& message);

// Gives the dispatcher the bodies of the agent commands above (part of agents::register_commands).
void register_thread_commands(commands::Registry& registry);

}  // namespace agents
