// The task store: rows of `tasks` and `task_repos`, the task metadata and the task message list.
// Every operation runs on the caller's connection. Stored JSON (metadata, message list) is compact
// with sorted keys; readers treat unreadable stored JSON as empty, and the next write replaces it.
// Operations that read and then rewrite a task's JSON run in one write transaction, so that
// concurrent writers (the page's commands and cloud-run event handling) lose nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "core/result.h"
#include "sessions/task_types.h"

namespace task::db {

using Connection = ::db::Connection;

// ---- Message list (tasks.messages_json) ----

// The elements of the task's message list; empty when the row is missing or the column is NULL,
// blank, not JSON or not an array.
Result<std::vector<nlohmann::json>> list_task_message_values(Connection& conn, std::string_view task_id);
// Stores `text` unchanged as the message list and moves updated_at.
Result<void> set_task_messages_json(Connection& conn, std::string_view task_id, std::string_view text);

// ---- Tasks ----

struct NewTask {
  std::string title;
  std::optional<std::string> prompt;
  std::optional<std::string> environment;
  std::optional<std::string> repo_name;
  bool handoff = true;
};

// Inserts a task with status "spawning"; answers its new id. A blank title becomes "Untitled work".
Result<std::string> create_task(Connection& conn, const NewTask& task);
Result<std::optional<TaskRow>> get_task_row(Connection& conn, std::string_view task_id);
Result<std::optional<std::string>> get_task_prompt(Connection& conn, std::string_view task_id);
Result<std::vector<TaskRepoRow>> list_task_repos(Connection& conn, std::string_view task_id);

struct RepoAttachment {
  std::optional<std::string> checkout_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> session_id;
};

// Attaches a repository ("secondary" unless a role is given, agent status "pending"), links the
// session to the task and rebuilds the task's message snapshot.
Result<void> attach_task_repo(Connection& conn, std::string_view task_id, std::string_view repo_id,
                              const RepoAttachment& attachment, const std::optional<std::string>& role);
// Attaches the branch's repository as "primary" with the branch as checkout, agent status "running";
// sets the task "active". An unknown branch fails and writes nothing.
Result<void> attach_task_primary_branch(Connection& conn, std::string_view task_id, std::string_view workspace_id,
                                        std::string_view branch_id, std::string_view session_id);

Result<std::optional<TaskContext>> get_task_context(Connection& conn, std::string_view task_id);
// The task of the first task_repos row naming the workspace; none when no row does.
Result<std::optional<std::string>> find_task_id_for_workspace(Connection& conn, std::string_view workspace_id);
Result<std::optional<TaskContext>> get_task_by_workspace(Connection& conn, std::string_view workspace_id);
Result<std::vector<CloudTaskRow>> list_cloud_tasks(Connection& conn);
// The most recently updated task that has not failed, for each workspace that has one.
Result<std::vector<TaskTitleByWorkspace>> list_task_titles_for_workspaces(Connection& conn,
                                                                          const std::vector<std::string>& workspace_ids);
Result<std::vector<std::string>> list_task_session_ids(Connection& conn, std::string_view task_id);

// ---- Metadata ----

// The metadata object; empty when the row is missing or the stored text is not a JSON object.
Result<nlohmann::json> load_task_metadata(Connection& conn, std::string_view task_id);
Result<void> save_task_metadata(Connection& conn, std::string_view task_id, const nlohmann::json& metadata);
// Sets each key of an object `patch` on the stored metadata (shallow); a non-object merges nothing
// but still moves updated_at.
Result<void> merge_task_metadata(Connection& conn, std::string_view task_id, const nlohmann::json& patch);
Result<void> update_task_handoff(Connection& conn, std::string_view task_id, bool handoff);
Result<void> update_task_status(Connection& conn, std::string_view task_id, std::string_view status);

// The state under "supervisor", else under the older key "orchestrator"; none when absent or unreadable.
Result<std::optional<TaskSupervisorState>> get_task_supervisor_state(Connection& conn, std::string_view task_id);
Result<void> update_task_supervisor_state(Connection& conn, std::string_view task_id,
                                          const TaskSupervisorState& state);

// ---- Task repositories ----

// Inserts or updates the (task, repo) row; blank ids never clear stored ones.
Result<void> upsert_task_repo_row(Connection& conn, std::string_view task_id, std::string_view repo_id,
                                  const RepoAttachment& attachment, std::string_view role,
                                  std::string_view agent_status, std::string_view timestamp);

struct AutomationUpdate {
  std::string automation_status;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_url;
  std::optional<std::string> pr_status;
  std::optional<std::string> last_error;
};
// Absent pull-request values keep the stored ones; last_error is always replaced.
Result<void> update_task_repo_automation(Connection& conn, std::string_view task_id, std::string_view repo_id,
                                         const AutomationUpdate& update);
Result<void> update_task_repo_agent_status(Connection& conn, std::string_view task_id, std::string_view repo_id,
                                           std::string_view agent_status);

// ---- Cloud-run events and the snapshot ----

Result<void> replace_cloud_run_events(Connection& conn, std::string_view task_id,
                                      const std::vector<nlohmann::json>& events);
// Appends an object event unless an equal one is stored already; other values are ignored.
Result<void> append_cloud_run_event(Connection& conn, std::string_view task_id, const nlohmann::json& event);
// Rebuilds the task's message snapshot from the histories of its sessions, reading and writing in
// one write transaction.
Result<void> sync_task_messages_json(Connection& conn, std::string_view task_id);

}  // namespace task::db
