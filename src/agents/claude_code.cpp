#include "agents/claude_code.h"

namespace backend::claude_code {

Result<nlohmann::json> ClaudeSession::send_request(const std::string&, const nlohmann::json&) {
  return fail(std::string(kNotAvailable));
}

void ClaudeSession::kill_all_in_flight_turns() { kills_.fetch_add(1); }

std::shared_ptr<ClaudeSession> spawn_claude_session(const types::WorkspaceEntry& entry, events::SharedEventSink sink) {
  auto session = std::make_shared<ClaudeSession>(entry, sink);
  sink->emit_app_server_event(
      events::AppServerEvent{entry.id, {{"method", "claude/connected"}, {"params", {{"workspaceId", entry.id}}}}});
  return session;
}

}  // namespace backend::claude_code
