/*
 * Turns task rows and the supervisor state into JSON with camelCase keys, and reads the supervisor
 * state back. The builders return ordered_json, so keys come out in the order written here. An
 * absent optional becomes null, except lastResponse, which is left out. Reading stops at the first
 * value of the wrong type or range and returns an error; missing keys keep the defaults of
 * TaskSupervisorState.
 */
#include "task/types.h"

#include <fmt/format.h>

#include <limits>

namespace task {

using ordered_json = nlohmann::ordered_json;

namespace {

// An empty optional becomes JSON null, so the key stays in the object: a row without a pull
// request still carries "prNumber": null.
template <class T>
ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

ordered_json to_json(const TaskRow& row) {
  return {{"id", row.id}, {"title", row.title}, {"status", row.status}, {"handoff", row.handoff}};
}

ordered_json to_json(const TaskRepoRow& row) {
  return {{"taskId", row.task_id},
          {"repoId", row.repo_id},
          {"checkoutId", optional_value(row.checkout_id)},
          {"workspaceId", optional_value(row.workspace_id)},
          {"sessionId", optional_value(row.session_id)},
          {"role", row.role},
          {"agentStatus", row.agent_status},
          {"automationStatus", row.automation_status},
          {"prNumber", optional_value(row.pr_number)},
          {"prUrl", optional_value(row.pr_url)},
          {"prStatus", optional_value(row.pr_status)},
          {"repoName", optional_value(row.repo_name)}};
}

ordered_json to_json(const TaskContext& context) {
  // Made an array explicitly, so a task without repositories gives []; a default-constructed value
  // would give null.
  ordered_json repos = ordered_json::array();
  for (const auto& repo : context.repos) repos.push_back(to_json(repo));
  return {{"task", to_json(context.task)}, {"repos", std::move(repos)}};
}

ordered_json to_json(const CloudTaskRow& row) {
  return {{"id", row.id},
          {"title", row.title},
          {"status", row.status},
          {"repoName", optional_value(row.repo_name)},
          {"prUrl", optional_value(row.pr_url)},
          {"createdAt", row.created_at}};
}

ordered_json to_json(const TaskTitleByWorkspace& row) {
  return {{"workspaceId", row.workspace_id},
          {"taskId", row.task_id},
          {"title", row.title},
          {"createdAt", row.created_at}};
}

ordered_json to_json(const TaskSupervisorState& state) {
  ordered_json out = {{"turnCount", state.turn_count},
                      {"phase", optional_value(state.phase)},
                      {"status", optional_value(state.status)}};
  // A missing key and null both read back as no response, so leaving the key out loses nothing.
  if (state.last_response) out["lastResponse"] = ordered_json(*state.last_response);
  return out;
}

Result<TaskSupervisorState> supervisor_state_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail("supervisor state must be a JSON object");
  TaskSupervisorState state;
  if (auto it = value.find("turnCount"); it != value.end()) {
    // Signed and unsigned integers are distinct kinds in the library, so each is range-checked
    // before the narrowing cast below. 4294967295 passes; 4294967296 and -1 fail, and so do 3.0
    // and null, which are not integers.
    bool fits = false;
    if (it->is_number_unsigned()) {
      fits = it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    } else if (it->is_number_integer()) {
      fits = it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    }
    if (!fits) return fail("turnCount must be an integer from 0 to 4294967295");
    state.turn_count = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  // Pairs each key with a pointer to its field, so both go through the same checks. Null or a
  // missing key leaves the field as it was constructed.
  for (auto [key, member] : {std::pair{"phase", &state.phase}, std::pair{"status", &state.status}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(fmt::format("{} must be a string or null", key));
    *member = it->get<std::string>();
  }
  if (auto it = value.find("lastResponse"); it != value.end() && !it->is_null()) state.last_response = *it;
  return state;
}

}  // namespace task
