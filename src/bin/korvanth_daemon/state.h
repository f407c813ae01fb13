// The one shared state of the daemon: the workspace list and settings it serves (read once from the data
// directory, written back after every change), the agent servers it started, and the sink they publish
// through. Each member has its own mutex; the workspace map is locked before the sessions map where both
// are held, the settings always alone, and no lock is held across git, a file write or an agent request.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/app_server.h"
#include "bin/korvanth_daemon/events.h"
#include "core/json_read.h"
#include "core/result.h"
#include "core/storage.h"
#include "core/types.h"

namespace korvanth_daemon {

using Session = std::shared_ptr<agents::app_server::WorkspaceSession>;

class DaemonState {
 public:
  // Reads "workspaces.json" and "settings.json"; a missing or unreadable file gives the empty list or the
  // default settings, and an unreadable one is first renamed aside. Settles the database path, taking over a
  // legacy database file. Creates no folder.
  static std::shared_ptr<DaemonState> load(const std::filesystem::path& data_dir, std::shared_ptr<EventQueue> queue);

  // Runs one method by name; the value of the reply or its error text.
  // `params` is the request's argument tree (json_read::parse_tree).
  Result<nlohmann::json> handle_rpc_request(const std::string& method, const json_read::ordered_json& params);

  // The session of a connected workspace, or "workspace not connected".
  Result<Session> get_session(const std::string& workspace_id);
  // Removes the workspace's session, if any, and stops its agent server.
  void kill_session(const std::string& workspace_id);
  // Ends every agent server the daemon started, with everything in its process group (end of input, a short
  // grace, then SIGTERM and SIGKILL), and refuses to start any more. For the daemon's exit.
  void shut_down_agents();

 private:
  DaemonState(const std::filesystem::path& data_dir, std::shared_ptr<EventQueue> queue);

  // The methods, each with its parameters decoded (handle_rpc_request's table names them).
  Result<nlohmann::json> get_app_settings();
  Result<nlohmann::json> update_app_settings(const std::optional<json_read::ordered_json>& settings);
  Result<nlohmann::json> list_workspace_files(const std::string& workspace_id);
  Result<nlohmann::json> read_workspace_file(const std::string& workspace_id, const std::string& path);
  Result<nlohmann::json> connect_workspace(const std::string& id);
  Result<nlohmann::json> start_thread(const std::string& workspace_id, std::optional<bool> plan_mode);
  Result<nlohmann::json> list_threads(const std::string& workspace_id, const std::optional<std::string>& cursor,
                                      std::optional<std::uint32_t> limit);
  Result<nlohmann::json> send_user_message(const std::string& workspace_id, const std::string& thread_id,
                                           const std::string& message, const std::optional<std::string>& model,
                                           const std::optional<std::string>& access_mode,
                                           std::optional<std::vector<std::string>> images,
                                           std::optional<bool> plan_mode);
  Result<nlohmann::json> start_review(const std::string& workspace_id, const std::string& thread_id,
                                      nlohmann::json target, const std::optional<std::string>& delivery);
  Result<nlohmann::json> skills_list(const std::string& workspace_id);
  Result<nlohmann::json> respond_to_server_request(const std::string& workspace_id, std::uint64_t request_id,
                                                   nlohmann::json result);
  Result<nlohmann::json> remember_approval_rule(const std::string& workspace_id,
                                                const std::vector<std::string>& command);

  // Workspaces and worktrees (workspace_methods.cpp).
  Result<nlohmann::json> list_workspaces();
  Result<nlohmann::json> add_workspace(const std::string& path, const std::optional<std::string>& codex_bin,
                                       const std::string& github_id);
  Result<nlohmann::json> update_workspace_settings(const std::string& id,
                                                   const std::optional<json_read::ordered_json>& settings);
  Result<nlohmann::json> update_workspace_codex_bin(const std::string& id,
                                                    const std::optional<std::string>& codex_bin);
  // Applies `change` to the stored entry, saves the list and answers the entry's info; "workspace not found".
  Result<nlohmann::json> update_entry(const std::string& id, const std::function<void(types::WorkspaceEntry&)>& change);
  Result<nlohmann::json> remove_workspace(const std::string& id);
  Result<nlohmann::json> add_worktree(const std::string& parent_id, const std::string& requested_branch);
  Result<nlohmann::json> remove_worktree(const std::string& id);
  Result<nlohmann::json> rename_worktree(const std::string& id, const std::string& requested_branch);
  Result<nlohmann::json> rename_worktree_upstream(const std::string& id, const std::string& old_requested,
                                                  const std::string& new_requested);
  // Adds the primary worktree entry of a main workspace unless it has one.
  Result<void> register_primary_worktree(const types::WorkspaceEntry& main_entry);
  void ensure_primary_worktrees();
  // Writes every entry to "workspaces.json"; the caller holds workspaces_mutex_, so files land in the
  // order of the changes.
  Result<void> save_workspaces_locked();
  bool is_connected(const std::string& workspace_id);
  // Starts the workspace's agent server and stores its session (replacing any).
  Result<void> start_session(const types::WorkspaceEntry& entry, const std::optional<std::string>& parent_path);

  // Sends one request to the workspace's agent server and answers its whole response message.
  Result<nlohmann::json> forward(const std::string& workspace_id, const std::string& method, nlohmann::json params);
  // A copy of the entry, or "workspace not found".
  Result<types::WorkspaceEntry> workspace(const std::string& id);
  // The lock held across the whole start of one workspace's agent server, so that it starts once.
  std::shared_ptr<std::mutex> start_lock(const std::string& workspace_id);

  const std::filesystem::path workspaces_path_;
  const std::filesystem::path settings_path_;
  const std::filesystem::path db_path_;  // "korvanth.db" (or a legacy file that could not be moved)

  std::mutex workspaces_mutex_;
  storage::WorkspaceMap workspaces_;

  std::mutex sessions_mutex_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::shared_ptr<std::mutex>> start_locks_;  // under sessions_mutex_
  bool stopping_ = false;                                           // under sessions_mutex_

  std::mutex settings_mutex_;
  types::AppSettings settings_;

  std::shared_ptr<DaemonEventSink> events_;
};

}  // namespace korvanth_daemon
