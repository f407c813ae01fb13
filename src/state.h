// The shared application state: one `AppState` built by the setup step and kept until the process ends.
// Every member but the four paths sits behind its own mutex; a command takes one member's lock at a time and
// releases it before slow work. Where two are held, the order is fixed:
//   workspace map before agent-session map;
//   parked Codex session map before settings and agent-session map;
//   terminal map before a terminal session's own mutex.
// Every change of the workspace map rewrites "workspaces.json" before the map's lock is released. The JSON
// stores are read once at start; afterwards these members are the truth. No database connection is kept:
// each operation opens its own on `db_path`.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "dictation.h"
#include "storage.h"
#include "types.h"

// Session types of the agent and terminal modules, defined there.
namespace backend::app_server {
class WorkspaceSession;
}
namespace backend::claude_code {
class ClaudeSession;
}
namespace terminal {
class TerminalSession;
}

namespace state {

// A value and the mutex that guards it.
template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

// One workspace's agent session: a Codex agent server or a Claude session. Copies share the session; dropping the
// last copy does not stop it (only an explicit kill does).
struct AgentSession {
  std::variant<std::shared_ptr<backend::app_server::WorkspaceSession>,
               std::shared_ptr<backend::claude_code::ClaudeSession>>
      session;
};

struct AppPaths {
  std::filesystem::path workspaces;  // "workspaces.json"
  std::filesystem::path settings;    // "settings.json"
  std::filesystem::path keys;        // "keys.json"
  std::filesystem::path db;          // the database file
};

struct AppState {
  // Shared handles: a task may keep one after the command that started it has answered.
  std::shared_ptr<Locked<storage::WorkspaceMap>> workspaces;
  std::shared_ptr<Locked<types::AppSettings>> app_settings;
  std::shared_ptr<Locked<types::AppKeys>> app_keys;

  // Workspace id to its running agent session; a workspace is "connected" exactly while it has one here.
  Locked<std::map<std::string, AgentSession>> sessions;
  // Workspace id to the lock held across the whole start of that workspace's agent. Created on first use,
  // never removed, so one workspace's agent starts once while others start in parallel.
  Locked<std::map<std::string, std::shared_ptr<std::mutex>>> workspace_start_locks;
  // Workspace id to a Codex agent server kept running while its workspace uses Claude.
  Locked<std::map<std::string, std::shared_ptr<backend::app_server::WorkspaceSession>>> parked_codex_sessions;
  // "{workspaceId}:{terminalId}" to an open terminal.
  Locked<std::map<std::string, std::shared_ptr<terminal::TerminalSession>>> terminals;
  Locked<dictation::DictationState> dictation;

  // Fixed at start; read without a lock.
  std::filesystem::path storage_path;  // "workspaces.json"
  std::filesystem::path settings_path;
  std::filesystem::path keys_path;
  std::filesystem::path db_path;
};

// The state the setup step registers: the stores' contents, empty maps and the initial dictation state.
std::shared_ptr<AppState> make_app_state(const AppPaths& paths, storage::WorkspaceMap workspaces,
                                         types::AppSettings settings, types::AppKeys keys);

// The start lock of one workspace, created on first use.
std::shared_ptr<std::mutex> workspace_start_lock(AppState& state, const std::string& workspace_id);

}  // namespace state
