// The task commands of the page ("db_task_..."): each opens its own connection, runs one or two task
// store operations and answers their records as JSON (null for none or for nothing to return).
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "sessions/task_db.h"
#include "sessions/task_types.h"

namespace commands {
class Registry;
}

namespace task::commands {

// The longest title a task can be given.
inline constexpr std::size_t kMaxTaskTitle = 1000;

using Json = nlohmann::ordered_json;
using Path = std::filesystem::path;

// `handoff` defaults to true when not given.
Result<Json> db_task_create(const Path& db_path, std::string_view title, const std::optional<std::string>& prompt,
                            const std::optional<std::string>& environment, const std::optional<std::string>& repo_name,
                            std::optional<bool> handoff);
Result<Json> db_task_get(const Path& db_path, std::string_view task_id);
Result<Json> db_task_get_by_workspace(const Path& db_path, std::string_view workspace_id);
Result<Json> db_task_get_prompt(const Path& db_path, std::string_view task_id);
Result<Json> db_task_list_cloud(const Path& db_path);
Result<Json> db_task_list_repos(const Path& db_path, std::string_view task_id);
Result<Json> db_task_list_sessions(const Path& db_path, std::string_view task_id);
Result<Json> db_task_messages(const Path& db_path, std::string_view task_id);
Result<Json> db_task_titles_for_workspaces(const Path& db_path, const std::vector<std::string>& workspace_ids);
Result<Json> db_task_attach_repo(const Path& db_path, std::string_view task_id, std::string_view repo_id,
                                 const task::db::RepoAttachment& attachment, const std::optional<std::string>& role);
Result<Json> db_task_attach_primary_branch(const Path& db_path, std::string_view task_id,
                                           std::string_view workspace_id, std::string_view session_id,
                                           std::string_view branch_id);
Result<Json> db_task_update_status(const Path& db_path, std::string_view task_id, std::string_view status);
Result<Json> db_task_update_handoff(const Path& db_path, std::string_view task_id, bool handoff);
// `items_json` must be the text of a JSON array; it is stored in compact, key-sorted form.
Result<Json> db_task_messages_replace(const Path& db_path, std::string_view task_id, std::string_view items_json);
Result<Json> db_task_get_supervisor_state(const Path& db_path, std::string_view task_id);
Result<Json> db_task_update_supervisor_state(const Path& db_path, std::string_view task_id,
                                             const TaskSupervisorState& state);
Result<Json> db_task_repo_update_agent_status(const Path& db_path, std::string_view task_id, std::string_view repo_id,
                                              std::string_view agent_status);
Result<Json> db_task_repo_update_automation(const Path& db_path, std::string_view task_id, std::string_view repo_id,
                                            const task::db::AutomationUpdate& update);

// Gives the eighteen task commands their bodies.
void register_commands(::commands::Registry& registry);

}  // namespace task::commands
