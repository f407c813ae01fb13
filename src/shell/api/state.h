// The shared application state: one object for the whole run, handed to every command by shared pointer.
// Every member has its own mutex and no lock covers two members; where a command holds two, the order is
// workspaces before sessions, parked Codex sessions before settings and sessions, terminals before a
// terminal's own mutex. Changes of the workspace map rewrite "workspaces.json" before its lock is released.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/storage.h"
#include "core/types.h"
#include "platform/credential_store.h"

namespace backend::app_server {
class WorkspaceSession;
}
namespace backend::claude_code {
class ClaudeSession;
}
namespace terminal {
struct TerminalSession;
}

// The agent behind one workspace: a running Codex agent server, or a Claude session. Copies share the
// backend; dropping the last copy does not stop an agent server, only kill() does.
struct AgentSession {
  using Codex = std::shared_ptr<backend::app_server::WorkspaceSession>;
  using Claude = std::shared_ptr<backend::claude_code::ClaudeSession>;
  std::variant<Codex, Claude> backend;

  // The agent server's whole response message ({"id", "result"} or {"id", "error"}).
  Result<nlohmann::json> send_request(const std::string& method, const nlohmann::json& params) const;
  // Answers a request of the agent server (an approval, say).
  Result<void> send_response(std::uint64_t id, const nlohmann::json& result) const;
  // Stops the agent and waits for it to end.
  void kill() const;
};

// What the dictation service keeps between commands; starts idle with the "base" model.
struct DictationState {
  std::string model_id = "base";
  bool downloading = false;
  bool capturing = false;
  bool transcribing = false;
  bool model_loaded = false;
};

struct AppState {
  // Without a credential store, every use of one answers that none is set up.
  AppState(std::filesystem::path data_dir_, storage::WorkspaceMap workspaces_, types::AppSettings settings_,
           types::AppKeys keys_, std::shared_ptr<credential_store::Store> credentials_ = nullptr);

  // Fixed at start; read without a lock.
  const std::filesystem::path data_dir;
  const std::filesystem::path workspaces_path;
  const std::filesystem::path settings_path;
  const std::filesystem::path keys_path;
  const std::filesystem::path db_path;
  // The system's secret store, the only place of the product session; it locks for itself.
  const std::shared_ptr<credential_store::Store> credentials;

  std::mutex workspaces_mutex;
  storage::WorkspaceMap workspaces;

  std::mutex settings_mutex;
  types::AppSettings settings;

  std::mutex keys_mutex;
  types::AppKeys keys;

  // Workspace id to its agent session; a workspace is "connected" while it has an entry here.
  std::mutex sessions_mutex;
  std::map<std::string, AgentSession> sessions;

  // Workspace id to the lock held across the whole start of that workspace's agent; never removed.
  std::mutex start_locks_mutex;
  std::map<std::string, std::shared_ptr<std::mutex>> start_locks;

  // Codex agent servers kept running while their workspace uses Claude.
  std::mutex parked_codex_mutex;
  std::map<std::string, std::shared_ptr<backend::app_server::WorkspaceSession>> parked_codex_sessions;

  // "{workspaceId}:{terminalId}" to the terminal.
  std::mutex terminals_mutex;
  std::map<std::string, std::shared_ptr<terminal::TerminalSession>> terminals;

  std::mutex dictation_mutex;
  DictationState dictation;

  // The start lock of one workspace, created on first use.
  std::shared_ptr<std::mutex> start_lock(const std::string& workspace_id);

  // Copies out under the member's lock.
  types::AppSettings settings_copy();
  types::AppKeys keys_copy();
  Result<types::WorkspaceEntry> workspace(const std::string& workspace_id);
  // True while the workspace has an agent session.
  bool is_connected(const std::string& workspace_id);
};

using SharedAppState = std::shared_ptr<AppState>;
