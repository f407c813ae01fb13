// Shared application state for agent tests: a temporary data folder, workspaces added by the test, the
// default agent executable in the settings, and a recording sink as the host's event sink.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agents/codex.h"
#include "api/state.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace testkit {

struct AgentState {
  explicit AgentState(std::optional<std::string> default_codex_bin = std::nullopt);

  // Adds a main workspace (or a worktree of `parent_id`) whose folder is made under the data folder.
  types::WorkspaceEntry add_workspace(const std::string& id,
                                      types::AgentProvider provider = types::AgentProvider::Codex,
                                      std::optional<std::string> parent_id = std::nullopt);
  agents::AgentHost host() const { return {sink, "0.1.0-test"}; }
  // The session stored for the workspace, if any.
  std::optional<agents::AgentSession> session(const std::string& id);
  // Stops every session in the agent-session map and every parked one.
  void kill_all();
  ~AgentState() { kill_all(); }

  TempDir data;
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

}  // namespace testkit
