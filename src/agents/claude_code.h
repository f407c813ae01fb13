// The Claude Code backend of a workspace whose agent provider is "claude". For now a placeholder that
// announces itself and answers every request with a clear error; the sidecar-driven session replaces it.
#pragma once
#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/result.h"
#include "core/types.h"

namespace backend::claude_code {

inline constexpr std::string_view kNotAvailable = "Claude Code is not available yet.";

class ClaudeSession {
 public:
  ClaudeSession(types::WorkspaceEntry entry, events::SharedEventSink sink)
      : entry_(std::move(entry)), sink_(std::move(sink)) {}

  const types::WorkspaceEntry& entry() const { return entry_; }
  Result<nlohmann::json> send_request(const std::string& method, const nlohmann::json& params);
  // Cancels the session's running turns; returns at once.
  void kill_all_in_flight_turns();
  // A Claude session has no process of its own that could end under it.
  bool has_ended() const { return false; }
  // How many times the session was stopped.
  int kill_count() const { return kills_.load(); }

 private:
  types::WorkspaceEntry entry_;
  events::SharedEventSink sink_;
  std::atomic<int> kills_{0};
};

// A new session for the entry, announced with "claude/connected". Starts no process and cannot fail.
std::shared_ptr<ClaudeSession> spawn_claude_session(const types::WorkspaceEntry& entry, events::SharedEventSink sink);

}  // namespace backend::claude_code
