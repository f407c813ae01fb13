// The agent-loop task-supervisor service: its answer records (read in snake_case from the service, written in
// camelCase to the page), the supervisor turn, the user's verification items, and the comment review.
// Every call is one POST of a JSON object with sorted keys and the bearer access token; nothing is sent while
// cloud services are off.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"

struct AppState;
namespace commands {
class Registry;
}

namespace supervisor {

inline constexpr std::string_view kLogTarget = "cloud::supervisor";
// What a command answers while cloud services are off.
inline constexpr std::string_view kCloudOff = "cloud services are off (cloudEnabled is false)";

struct Metrics {
  std::uint32_t server_llm_calls = 0;
  std::uint32_t server_input_tokens = 0;
  std::uint32_t server_output_tokens = 0;
  std::uint32_t client_turns = 0;
  std::optional<bool> first_attempt_correct;
};

struct ChecklistItem {
  std::string id;
  std::string description;
  std::string status;
  std::string source;
};

struct TestItem {
  std::string id;
  std::string type;
  std::string description;
  std::optional<std::string> command;
  std::string status;
};

struct VerificationItem {
  std::string id;
  std::string description;
  std::optional<std::string> command;
  std::string status;
  std::string source;
  std::string type;
  std::optional<std::string> area;
};

struct TurnResponse {
  std::string task_id;
  std::string phase;
  std::string status;
  std::optional<std::string> prompt_to_client;
  std::vector<std::string> selected_aspects;
  std::string task_type;
  std::uint32_t turn_count = 0;
  std::string task_objective;
  std::vector<ChecklistItem> implementation_checklist;
  std::vector<TestItem> test_checklist;
  std::vector<VerificationItem> verification_items;
  Metrics metrics;
  std::optional<std::string> action;
};

struct ReviewComment {
  std::string path;
  std::uint32_t line = 0;
  std::string body;
};

struct CommentsReviewResponse {
  std::vector<ReviewComment> comments;
};

// The page's form of a turn answer: camelCase keys, every field written.
json_read::ordered_json turn_response_to_interface(const TurnResponse& response);

// ---- Supervisor turn ----

// The arguments of task_supervisor_turn.
struct TurnArgs {
  std::string repo_id;
  std::string task_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> user_prompt;
  std::optional<std::string> model_output;
  std::optional<bool> interrupted;
  std::optional<std::vector<std::string>> images;
};

// The workspace's tracked changes then its untracked files, each as "=== <path> ===\n<patch>", two newlines
// between files; files with a blank patch get no section. Errors: "workspace not found", the git root's.
Result<std::string> get_workspace_changes_diff(AppState& state, const std::string& workspace_id);

// The images as data URLs: entries trimmed, blank ones skipped, "data:image/..." passed through, anything else
// read as a file, which must be an image file inside one of `allowed_roots` (else the whole call fails).
// Unreadable files are skipped with a warning. None when nothing is left.
Result<std::optional<std::vector<std::string>>> images_to_data_urls(
    const std::optional<std::vector<std::string>>& images, const std::vector<std::filesystem::path>& allowed_roots);

// The request body of a turn (keys sorted), after its checks ("task supervisor: repo_id is required", ...).
Result<json_read::json> turn_body(std::string_view repo_id, std::string_view task_id,
                                  const std::optional<std::string>& user_prompt,
                                  const std::optional<std::string>& model_output, bool interrupted,
                                  const std::optional<std::string>& diff,
                                  const std::optional<std::vector<std::string>>& images);

Result<TurnResponse> task_supervisor_turn(AppState& state, const TurnArgs& args);

// ---- Verifications and comment review ----

// Sends the trimmed, non-blank verification texts in the background; answers at once and never fails.
void task_supervisor_user_verifications(AppState& state, std::string_view repo_id, std::string_view task_id,
                                        const std::vector<std::string>& verifications);

Result<CommentsReviewResponse> task_supervisor_review_comments(AppState& state, std::string_view repo_id,
                                                               std::string_view task_id,
                                                               const std::vector<ReviewComment>& comments);

// task_supervisor_turn, task_supervisor_user_verifications, task_supervisor_review_comments.
void register_commands(commands::Registry& registry);

}  // namespace supervisor

JSON_READ_TYPE(supervisor::Metrics);
JSON_READ_TYPE(supervisor::ChecklistItem);
JSON_READ_TYPE(supervisor::TestItem);
JSON_READ_TYPE(supervisor::VerificationItem);
JSON_READ_TYPE(supervisor::TurnResponse);
JSON_READ_TYPE(supervisor::ReviewComment);
JSON_READ_TYPE(supervisor::CommentsReviewResponse);
