/*
 * Ties the members of the task records to the key names they carry in JSON, and reads a supervisor
 * state back from a JSON value. A definition pairs member pointers with keys, and the order of the
 * pairs is the key order of the output, so moving a line changes what the page receives.
 * TaskContext nests a TaskRow and a list of TaskRepoRow, whose own definitions shape the inner
 * objects.
 */
#include "sessions/task_types.h"

using json_read::field;
using json_read::omit_when_absent;
using task::CloudTaskRow;
using task::TaskContext;
using task::TaskRepoRow;
using task::TaskRow;
using task::TaskSupervisorState;
using task::TaskTitleByWorkspace;

// Keys are spelled apart from the C++ members, so renaming a member leaves the JSON as it was,
// while changing a key string changes what the page must read.
JSON_READ_DEFINE_RECORD(TaskRow, "TaskRow",
                        field<&TaskRow::id>("id"),
                        field<&TaskRow::title>("title"),
                        field<&TaskRow::status>("status"),
                        field<&TaskRow::handoff>("handoff"))

JSON_READ_DEFINE_RECORD(TaskRepoRow, "TaskRepoRow",
                        field<&TaskRepoRow::task_id>("taskId"),
                        field<&TaskRepoRow::repo_id>("repoId"),
                        field<&TaskRepoRow::checkout_id>("checkoutId"),
                        field<&TaskRepoRow::workspace_id>("workspaceId"),
                        field<&TaskRepoRow::session_id>("sessionId"),
                        field<&TaskRepoRow::role>("role"),
                        field<&TaskRepoRow::agent_status>("agentStatus"),
                        field<&TaskRepoRow::automation_status>("automationStatus"),
                        field<&TaskRepoRow::pr_number>("prNumber"),
                        field<&TaskRepoRow::pr_url>("prUrl"),
                        field<&TaskRepoRow::pr_status>("prStatus"),
                        field<&TaskRepoRow::repo_name>("repoName"))

JSON_READ_DEFINE_RECORD(TaskContext, "TaskContext",
                        field<&TaskContext::task>("task"),
                        field<&TaskContext::repos>("repos"))

JSON_READ_DEFINE_RECORD(CloudTaskRow, "CloudTaskRow",
                        field<&CloudTaskRow::id>("id"),
                        field<&CloudTaskRow::title>("title"),
                        field<&CloudTaskRow::status>("status"),
                        field<&CloudTaskRow::repo_name>("repoName"),
                        field<&CloudTaskRow::pr_url>("prUrl"),
                        field<&CloudTaskRow::created_at>("createdAt"))

JSON_READ_DEFINE_RECORD(TaskTitleByWorkspace, "TaskTitleByWorkspace",
                        field<&TaskTitleByWorkspace::workspace_id>("workspaceId"),
                        field<&TaskTitleByWorkspace::task_id>("taskId"),
                        field<&TaskTitleByWorkspace::title>("title"),
                        field<&TaskTitleByWorkspace::created_at>("createdAt"))

JSON_READ_DEFINE_RECORD(TaskSupervisorState, "TaskSupervisorState",
                        field<&TaskSupervisorState::turn_count>("turnCount"),
                        field<&TaskSupervisorState::phase>("phase"),
                        field<&TaskSupervisorState::status>("status"),
                        omit_when_absent<&TaskSupervisorState::last_response>("lastResponse"))

namespace task {

// Reads with the same key list that writes the state, so a stored state comes back as it was
// saved. For example, {"turnCount":3,"phase":"plan","status":null} gives turn_count 3, phase
// "plan" and no status or last_response, while a turnCount of -1 fails the whole read.
Result<TaskSupervisorState> supervisor_state_from_json(const nlohmann::json& value) {
  return json_read::read_value<TaskSupervisorState>(value);
}

}  // namespace task
