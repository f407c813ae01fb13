// The shared application state: one object for the whole run, handed to every command by shared pointer.
// Every member has its own mutex and no lock covers two members; where a command holds two, the order is
// workspaces before sessions, parked Codex sessions before settings and sessions, terminals before a
// terminal's own mutex. Changes of the workspace map rewrite "workspaces.json" before its lock is released.
#pragma once
#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
namespace dictation {
struct SessionHandle;
struct CachedWhisperContext;
}

// The agent behind one workspace: a running Codex agent server, or a Claude session. Copies share the
// backend; dropping the last copy does not stop an agent server, only kill() does.
struct AgentSession {
  using Codex = std::shared_ptr<backend::app_server::WorkspaceSession>;
  using Claude = std::shared_ptr<backend::claude_code::ClaudeSession>;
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

// Where a dictation stands.
enum class DictationPhase { Idle = 0, Listening = 1, Processing = 2 };

// A cancel flag shared by the state and one background task. Two flags are the same flag only when they are
// the same object.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Everything dictation keeps between commands (src/dictation/). Starts idle, with the "base" model missing.
struct DictationState {
  // The model most recently asked about, or most recently reported by a download.
  types::DictationModelStatus status{.state = types::DictationModelState::Missing, .model_id = "base"};
  // The running capture: present exactly while the phase is listening.
  std::shared_ptr<dictation::SessionHandle> session;
  // The last loaded speech model, kept for later dictations of the same model.
  std::shared_ptr<dictation::CachedWhisperContext> cached_context;
  // The most recently started model download: its cancel flag and what stops its thread.
  CancelFlag download_cancel;
  std::optional<std::stop_source> download_task;
  // The flag of the running transcription.
  CancelFlag processing_cancel;
  DictationPhase phase = DictationPhase::Idle;
  // A dictation_start is between its phase check and storing its capture; a second start is refused.
  bool starting = false;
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
  std::map<std::string, std::shared_ptr<backend::app_server::WorkspaceSession>> parked_codex_sessions;

  // "{workspaceId}:{terminalId}" to the terminal.
  std::mutex terminals_mutex;
  std::map<std::string, std::shared_ptr<terminal::TerminalSession>> terminals;

  std::mutex dictation_mutex;
  DictationState dictation;

  // The start lock and the request lock of one workspace, created on first use.
  std::shared_ptr<std::mutex> start_lock(const std::string& workspace_id);
  std::shared_ptr<std::mutex> request_lock(const std::string& workspace_id);

  // Copies out under the member's lock.
  types::AppSettings settings_copy();
  types::AppKeys keys_copy();
  Result<types::WorkspaceEntry> workspace(const std::string& workspace_id);
};

using SharedAppState = std::shared_ptr<AppState>;
