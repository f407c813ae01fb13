// Records of the task store and their JSON forms, as the task commands answer them.
// Key orders are the ones the page reads; the stored supervisor state lives inside the task metadata,
// where it is written with sorted keys like the rest of the metadata. The records belong to the task
// family as a whole, so they live in namespace `task`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/result.h"

namespace task {

struct TaskRow {
  std::string id;
  std::string title;
  std::string status;
  bool handoff = true;
};

struct TaskRepoRow {
  std::string task_id;
  std::string repo_id;
  std::optional<std::string> checkout_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> session_id;
  std::string role;
  std::string agent_status;
  std::string automation_status;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_url;
  std::optional<std::string> pr_status;
  // Name of the repos row with that id; none when there is no such row.
  std::optional<std::string> repo_name;
};

struct TaskContext {
  TaskRow task;
  std::vector<TaskRepoRow> repos;
};

struct CloudTaskRow {
  std::string id;
  std::string title;
  std::string status;
  std::optional<std::string> repo_name;
  std::optional<std::string> pr_url;
  std::string created_at;
};

struct TaskTitleByWorkspace {
  std::string workspace_id;
  std::string task_id;
  std::string title;
  std::string created_at;
};

// What the page keeps after each task supervisor turn.
struct TaskSupervisorState {
  std::uint32_t turn_count = 0;
  std::optional<std::string> phase;
  std::optional<std::string> status;
  // Any JSON value, kept unchanged; none is never null.
  std::optional<nlohmann::json> last_response;
};

// Reads a supervisor state by the strict rules: an object whose "turnCount" is an integer
// 0..4294967295 (0 when absent), "phase" and "status" strings or null, "lastResponse" anything (null is
// none); other keys are ignored, a key given twice is refused.
Result<TaskSupervisorState> supervisor_state_from_json(const nlohmann::json& value);

}  // namespace task

// JSON forms, written with json_read::to_json: keys in the order the page reads them, absent optional
// values as null; a supervisor state leaves "lastResponse" out when it has none.
JSON_READ_TYPE(task::TaskRow);
JSON_READ_TYPE(task::TaskRepoRow);
JSON_READ_TYPE(task::TaskContext);
JSON_READ_TYPE(task::CloudTaskRow);
JSON_READ_TYPE(task::TaskTitleByWorkspace);
JSON_READ_TYPE(task::TaskSupervisorState);
