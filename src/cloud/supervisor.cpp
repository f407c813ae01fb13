/*
 * Talks to the agent-loop service about a task: it sends turns, hands over the user's verification
 * items and has review comments checked. A turn gathers the workspace's diff and the images,
 * builds the JSON body, and only then fetches the token, posts and parses the answer, which its
 * command renames for the page. The comments review follows the same check, token, post and parse
 * steps, while verifications go out from a background task. Workspaces and settings in the shared
 * AppState are read under their mutexes, held only for the lookup.
 */
#include "cloud/supervisor.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "sync/endpoints.h"
#include "sync/product_api.h"
#include "sync/cloud_runtime.h"
#include "core/base64.h"
#include "core/file_io.h"
#include "core/git_libgit2.h"
#include "core/git_utils.h"
#include "core/http_client.h"
#include "core/text.h"
#include "git/git_diff.h"
#include "api/commands.h"
#include "api/state.h"

using supervisor::ChecklistItem;
using supervisor::CommentsReviewResponse;
using supervisor::Metrics;
using supervisor::ReviewComment;
using supervisor::TestItem;
using supervisor::TurnResponse;
using supervisor::VerificationItem;

namespace {
// The service's records skip unknown keys however often they occur, and may come as arrays of their values
// (at least `min_values` of them).
json_read::RecordForm service_form(std::size_t min_values) {
  // The minimum applies to the array form alone: with 4, an array of three values is refused,
  // while an object is judged by its required keys.
  return {.unlisted_keys_may_repeat = true, .array_min_values = min_values};
}
}  // namespace

JSON_READ_DEFINE_RECORD_FORM(Metrics, "Metrics", service_form(5),
                             json_read::field<&Metrics::server_llm_calls>("server_llm_calls"),
                             json_read::field<&Metrics::server_input_tokens>("server_input_tokens"),
                             json_read::field<&Metrics::server_output_tokens>("server_output_tokens"),
                             json_read::field<&Metrics::client_turns>("client_turns"),
                             json_read::field<&Metrics::first_attempt_correct>("first_attempt_correct"));
JSON_READ_DEFINE_RECORD_FORM(ChecklistItem, "ChecklistItem", service_form(4),
                             json_read::required<&ChecklistItem::id>("id"),
                             json_read::required<&ChecklistItem::description>("description"),
                             json_read::required<&ChecklistItem::status>("status"),
                             json_read::required<&ChecklistItem::source>("source"));
// command may be missing as a key, yet the array form needs all five values, since a place in the
// middle cannot be left out.
JSON_READ_DEFINE_RECORD_FORM(TestItem, "TestItem", service_form(5),
                             json_read::required<&TestItem::id>("id"),
                             json_read::required<&TestItem::type>("type"),
                             json_read::required<&TestItem::description>("description"),
                             json_read::field<&TestItem::command>("command"),
                             json_read::required<&TestItem::status>("status"));
JSON_READ_DEFINE_RECORD_FORM(VerificationItem, "VerificationItem", service_form(0),
                             json_read::field<&VerificationItem::id>("id"),
                             json_read::field<&VerificationItem::description>("description"),
                             json_read::field<&VerificationItem::command>("command"),
                             json_read::field<&VerificationItem::status>("status"),
                             json_read::field<&VerificationItem::source>("source"),
                             json_read::field<&VerificationItem::type>("type"),
                             json_read::field<&VerificationItem::area>("area"));
// Three keys are required, but the array form needs at least four values, which takes in
// prompt_to_client. The verification items are accepted under either of two keys.
JSON_READ_DEFINE_RECORD_FORM(TurnResponse, "TurnResponse", service_form(4),
                             json_read::required<&TurnResponse::task_id>("task_id"),
                             json_read::required<&TurnResponse::phase>("phase"),
                             json_read::required<&TurnResponse::status>("status"),
                             json_read::field<&TurnResponse::prompt_to_client>("prompt_to_client"),
                             json_read::field<&TurnResponse::selected_aspects>("selected_aspects"),
                             json_read::field<&TurnResponse::task_type>("task_type"),
                             json_read::field<&TurnResponse::turn_count>("turn_count"),
                             json_read::field<&TurnResponse::task_objective>("task_objective"),
                             json_read::field<&TurnResponse::implementation_checklist>("implementation_checklist"),
                             json_read::field<&TurnResponse::test_checklist>("test_checklist"),
                             json_read::aliased<&TurnResponse::verification_items>("verification_items",
                                                                                   "verification_list"),
                             json_read::field<&TurnResponse::metrics>("metrics"),
                             json_read::field<&TurnResponse::action>("action"));
JSON_READ_DEFINE_RECORD_FORM(ReviewComment, "ReviewComment", service_form(3),
                             json_read::field<&ReviewComment::path>("path"),
                             json_read::field<&ReviewComment::line>("line"),
                             json_read::required<&ReviewComment::body>("body"));
JSON_READ_DEFINE_RECORD_FORM(CommentsReviewResponse, "CommentsReviewResponse", service_form(0),
                             json_read::field<&CommentsReviewResponse::comments>("comments"));

namespace supervisor {

namespace {

namespace fs = std::filesystem;
using json_read::json;
using json_read::ordered_json;

struct ImageType {
  std::string_view ending;
  std::string_view mime_type;
};
// The endings taken for image files; any other image ending is sent as PNG.
constexpr ImageType kImageTypes[] = {{".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
                                     {".gif", "image/gif"},   {".webp", "image/webp"}, {".heic", "image/png"},
                                     {".heif", "image/png"},  {".bmp", "image/png"},   {".tif", "image/png"},
                                     {".tiff", "image/png"}};

// Compares endings without regard to ASCII case: "Shot.JPG" gives image/jpeg, "notes.txt" gives
// none. The returned view points into the constant table, so it outlives the local lower-case
// copy.
std::optional<std::string_view> image_mime_type(std::string_view path) {
  const std::string lower = text::ascii_lower(path);
  for (const auto& type : kImageTypes) {
    if (std::string_view(lower).ends_with(type.ending)) return type.mime_type;
  }
  return std::nullopt;
}

// Compares whole path components, not characters: /work/app2/a.png is not inside /work/app,
// although the text begins alike. A path equal to root counts as inside. Both must be resolved
// beforehand, since ".." is compared as an ordinary name.
bool is_inside(const fs::path& path, const fs::path& root) {
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// One agent-loop POST: the body as sorted-key JSON with the bearer token. Errors name `call`.
struct Posted {
  long status = 0;
  std::string body;
};

// Fails only when the address cannot be formed or no answer came. A refusal by the service, a 500
// say, is a Posted like any other, so callers must check the status before they parse the body.
Result<Posted> post(std::string_view path, const json& body, const std::string& token, std::string_view call) {
  auto url = endpoints::agent_loop_address(path);
  if (!url) return fail(product_api::request_failed(call, url.error()));
  auto answer = product_api::send({.method = "POST", .url = std::move(*url), .json_body = json_read::compact(body)},
                                  token);
  if (!answer) return fail(product_api::request_failed(call, answer.error()));
  return Posted{answer->status, text::to_utf8_lossy(answer->body)};
}

// The token of a command's call, or the command's error text: cloud services off, or `auth_prefix` and the
// product session's failure.
Result<std::string> command_token(AppState& state, std::string_view auth_prefix) {
  // Two layers: an empty optional means that cloud services are off, a filled one holds either the
  // token or the session's error. The outer layer must be tested first.
  auto token = product_api::cloud_access_token(state);
  if (!token) return fail(std::string(kCloudOff));
  if (!*token) return fail(fmt::format("{}: {}", auth_prefix, token->error()));
  return std::move(**token);
}

// The service's snake_case keys become camelCase for the page, each copied by hand:
// server_llm_calls becomes serverLlmCalls. A counter added to Metrics reaches the page only when
// it is added here too.
ordered_json metrics_to_interface(const Metrics& metrics) {
  ordered_json out = ordered_json::object();
  out["serverLlmCalls"] = metrics.server_llm_calls;
  out["serverInputTokens"] = metrics.server_input_tokens;
  out["serverOutputTokens"] = metrics.server_output_tokens;
  out["clientTurns"] = metrics.client_turns;
  out["firstAttemptCorrect"] = json_read::to_json(metrics.first_attempt_correct);
  return out;
}

}  // namespace

ordered_json turn_response_to_interface(const TurnResponse& response) {
  ordered_json out = ordered_json::object();
  out["taskId"] = response.task_id;
  out["phase"] = response.phase;
  out["status"] = response.status;
  out["promptToClient"] = json_read::to_json(response.prompt_to_client);
  out["selectedAspects"] = json_read::to_json(response.selected_aspects);
  out["taskType"] = response.task_type;
  out["turnCount"] = response.turn_count;
  out["taskObjective"] = response.task_objective;
  out["implementationChecklist"] = json_read::to_json(response.implementation_checklist);
  out["testChecklist"] = json_read::to_json(response.test_checklist);
  out["verificationItems"] = json_read::to_json(response.verification_items);
  out["metrics"] = metrics_to_interface(response.metrics);
  out["action"] = json_read::to_json(response.action);
  return out;
}

// Joins the workspace's tracked and untracked changes into one text. Only an unknown workspace or
// a git root that cannot be resolved is an error; when one of the two collections fails, its files
// are left out, and with no changes the result is an empty text.
Result<std::string> get_workspace_changes_diff(AppState& state, const std::string& workspace_id) {
  std::optional<types::WorkspaceEntry> entry;
  {
    // The entry is copied out so that the git work below runs without the lock and does not depend
    // on the workspace staying in the map.
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(workspace_id);
    if (it != state.workspaces.end()) entry = it->second;
  }
  if (!entry) return fail("workspace not found");
  auto root = git_utils::resolve_git_root(*entry);
  if (!root) return fail(root.error());
  std::vector<git::GitFileDiff> files;
  if (auto tracked = git::collect_git_diffs_via_cli(*root)) files = std::move(*tracked);
  // Tracked files are entered first, so a path found by both collections keeps its tracked diff
  // and the untracked one is dropped.
  std::set<std::string> seen;
  for (const auto& file : files) seen.insert(file.path);
  if (auto repo = libgit2::open_repository(*root)) {
    if (auto untracked = git::collect_untracked_git_diffs_libgit2(repo->get())) {
      for (auto& file : *untracked) {
        if (seen.insert(file.path).second) files.push_back(std::move(file));
      }
    }
  }
  std::string combined;
  for (const auto& file : files) {
    // A file with a blank diff gets no header either. Two changed files give "=== a.txt ===", its
    // diff, a blank line, then "=== b.txt ===" and its diff.
    if (text::is_blank(file.diff)) continue;
    if (!combined.empty()) combined += "\n\n";
    combined += fmt::format("=== {} ===\n{}", file.path, file.diff);
  }
  return combined;
}

// Turns the image entries into data URLs, in their order. Blank entries and unreadable files are
// skipped, but one refused path fails the whole list. When nothing remains the result is none, so
// a filled result has at least one image.
Result<std::optional<std::vector<std::string>>> images_to_data_urls(
    const std::optional<std::vector<std::string>>& images, const std::vector<fs::path>& allowed_roots) {
  if (!images) return std::optional<std::vector<std::string>>();
  std::vector<std::string> urls;
  for (const auto& raw : *images) {
    const std::string entry(text::trim(raw));
    if (entry.empty()) continue;
    if (entry.starts_with("data:image/")) {
      urls.push_back(entry);
      continue;
    }
    // A path may only name an image file inside the workspace or the image cache: the command must not become a
    // way to send any file of the machine to the service.
    const auto mime_type = image_mime_type(entry);
    std::error_code error;
    // Links and ".." are resolved in the path and in a root before they are compared: with the
    // root /work/app, /work/app/../b.png becomes /work/b.png and is refused. weakly_canonical
    // accepts a missing tail, so a file that does not exist can pass this test and is then skipped
    // at the read.
    const fs::path real = fs::weakly_canonical(fs::path(entry), error);
    const bool allowed = !error && mime_type && std::ranges::any_of(allowed_roots, [&](const fs::path& root) {
      std::error_code root_error;
      const fs::path real_root = fs::weakly_canonical(root, root_error);
      return !root_error && is_inside(real, real_root);
    });
    if (!allowed) {
      return fail(fmt::format(
          "task supervisor: image path refused (only image files inside the workspace or the image cache are sent): {}",
          entry));
    }
    auto bytes = file_io::read_bytes(real);
    if (!bytes) {
      cloud_runtime::log(cloud_runtime::Level::Warning, kLogTarget,
                         fmt::format("task supervisor: skip image path read failed path={} err={}", entry, bytes.error()));
      continue;
    }
    urls.push_back(fmt::format("data:{};base64,{}", *mime_type, base64::encode(*bytes)));
  }
  if (urls.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(urls));
}

// A turn carries either a prompt or a model output, and images may go with either or stand alone.
// Keys without a value are left out of the body, except interrupted, which is sent on every turn.
Result<json> turn_body(std::string_view repo_id, std::string_view task_id, const std::optional<std::string>& user_prompt,
                       const std::optional<std::string>& model_output, bool interrupted,
                       const std::optional<std::string>& diff, const std::optional<std::vector<std::string>>& images) {
  repo_id = text::trim(repo_id);
  task_id = text::trim(task_id);
  if (repo_id.empty()) return fail("task supervisor: repo_id is required");
  if (task_id.empty()) return fail("task supervisor: task_id is required");
  const bool has_images = images && !images->empty();
  // A blank prompt still selects prompt mode when images come with it, and goes out as an empty
  // user_prompt. With one image and no prompt at all neither mode holds, and the body has images
  // without a text key. A blank prompt with an image and a model output is refused as both.
  const bool prompt_mode = user_prompt && (!text::is_blank(*user_prompt) || has_images);
  const bool output_mode = model_output && !text::is_blank(*model_output);
  if (prompt_mode && output_mode) return fail("task supervisor: user_prompt and model_output are mutually exclusive");
  if (!prompt_mode && !output_mode && !has_images) return fail("task supervisor: user_prompt or model_output is required");
  json body = json::object();
  body["repo_id"] = repo_id;
  body["task_id"] = task_id;
  body["interrupted"] = interrupted;
  if (prompt_mode) {
    body["user_prompt"] = text::trim(*user_prompt);
  } else if (output_mode) {
    body["model_output"] = text::trim(*model_output);
  }
  if (diff && !text::is_blank(*diff)) body["diff"] = text::trim(*diff);
  if (has_images) body["images"] = *images;
  return body;
}

// Local work comes first: the diff, the images and the body are done before the token is fetched,
// so bad input fails without asking for one.
Result<TurnResponse> task_supervisor_turn(AppState& state, const TurnArgs& args) {
  std::optional<std::string> diff;
  std::vector<fs::path> image_roots{state.data_dir / "composer_images"};
  if (args.workspace_id && !text::is_blank(*args.workspace_id)) {
    // A diff that cannot be made does not stop the turn, which then goes out without one. The call
    // locks workspaces_mutex itself, so the lock below must come after it.
    if (auto combined = get_workspace_changes_diff(state, *args.workspace_id)) diff = std::move(*combined);
    std::lock_guard lock(state.workspaces_mutex);
    if (auto it = state.workspaces.find(*args.workspace_id); it != state.workspaces.end()) {
      image_roots.emplace_back(it->second.path);
    }
  }
  // Must come before the body, which counts only the images that remain: if the sole image cannot
  // be read and there is no text, turn_body fails for want of a prompt.
  auto images = images_to_data_urls(args.images, image_roots);
  if (!images) return fail(images.error());
  auto body = turn_body(args.repo_id, args.task_id, args.user_prompt, args.model_output, args.interrupted.value_or(false),
                        diff, *images);
  if (!body) return fail(body.error());
  auto token = command_token(state, "task supervisor auth failed");
  if (!token) return fail(token.error());
  auto answer = post("/v1/agent-loop/turn", *body, *token, "task supervisor");
  if (!answer) return fail(answer.error());
  if (!http_client::is_success(answer->status)) {
    return fail(product_api::refusal("task supervisor failed", answer->status, text::trim(answer->body)));
  }
  auto parsed = json_read::read_text<TurnResponse>(answer->body);
  if (!parsed) return fail(fmt::format("task supervisor parse error: {}; body={}", parsed.error(), text::trim(answer->body)));
  return parsed;
}

// Sends the user's verification items without making the caller wait. Blank ids, a list with
// nothing but blanks, or cloud services switched off end the call quietly, since the caller gets
// no result to read an error from.
void task_supervisor_user_verifications(AppState& state, std::string_view repo_id, std::string_view task_id,
                                        const std::vector<std::string>& verifications) {
  // Own copies, because the task below may run after the caller's views have gone.
  const std::string repo(text::trim(repo_id));
  const std::string task(text::trim(task_id));
  if (repo.empty() || task.empty()) return;
  std::vector<std::string> items;
  for (const auto& item : verifications) {
    if (!text::is_blank(item)) items.emplace_back(text::trim(item));
  }
  if (items.empty()) return;
  {
    std::lock_guard lock(state.settings_mutex);
    if (!state.settings.cloud_enabled) return;
  }
  // The token is fetched in the task: a refresh must not hold up the thread that delivers commands. The state
  // lives as long as the program.
  cloud_runtime::spawn([&state, repo, task, items = std::move(items)] {
    auto token = product_api::cloud_access_token(state);
    // Cloud services may have been switched off since the check above, or the session may fail;
    // both drop the items without a message.
    if (!token || !*token) return;
    json body = json::object();
    body["repo_id"] = repo;
    body["task_id"] = task;
    body["verifications"] = items;
    // The outcome is not reported: the service keeps the items, the page keeps its own copy.
    (void)post("/v1/agent-loop/verifications", body, **token, "verifications");
  });
}

Result<CommentsReviewResponse> task_supervisor_review_comments(AppState& state, std::string_view repo_id,
                                                               std::string_view task_id,
                                                               const std::vector<ReviewComment>& comments) {
  repo_id = text::trim(repo_id);
  task_id = text::trim(task_id);
  if (repo_id.empty()) return fail("comments review: repo_id is required");
  if (task_id.empty()) return fail("comments review: task_id is required");
  json body = json::object();
  body["repo_id"] = repo_id;
  body["task_id"] = task_id;
  body["comments"] = json::array();
  for (const auto& comment : comments) {
    body["comments"].push_back(json{{"path", comment.path}, {"line", comment.line}, {"body", comment.body}});
  }
  auto token = command_token(state, "comments review auth failed");
  if (!token) return fail(token.error());
  auto answer = post("/v1/agent-loop/comments/review", body, *token, "comments review");
  if (!answer) return fail(answer.error());
  if (!http_client::is_success(answer->status)) {
    return fail(product_api::refusal("comments review failed", answer->status, text::trim(answer->body)));
  }
  // The answer may be an object with comments or a bare list of them. For [{"body": "x"}] the
  // first read fails, as it takes the array for the record's values and finds an object where the
  // list should be; the second read then accepts it. An empty array already passes the first read
  // as no comments.
  if (auto parsed = json_read::read_text<CommentsReviewResponse>(answer->body)) return parsed;
  if (auto list = json_read::read_text<std::vector<ReviewComment>>(answer->body)) {
    return CommentsReviewResponse{std::move(*list)};
  }
  return fail(fmt::format("comments review parse error; body={}", text::trim(answer->body)));
}

void register_commands(commands::Registry& registry) {
  using commands::body;
  using commands::optional;
  using commands::required;
  registry.add("task_supervisor_turn",
               body(
                   [](AppState& state, std::string repo_id, std::string task_id, std::optional<std::string> workspace_id,
                      std::optional<std::string> user_prompt, std::optional<std::string> model_output,
                      std::optional<bool> interrupted,
                      std::optional<std::vector<std::string>> images) -> Result<ordered_json> {
                     // TurnArgs is filled by position: workspace_id, user_prompt and model_output
                     // are all optional strings, so swapping two would still compile. The key list
                     // below must follow the lambda's parameters in the same way.
                     auto response = task_supervisor_turn(
                         state, TurnArgs{std::move(repo_id), std::move(task_id), std::move(workspace_id),
                                         std::move(user_prompt), std::move(model_output), interrupted,
                                         std::move(images)});
                     if (!response) return fail(response.error());
                     return turn_response_to_interface(*response);
                   },
                   required<std::string>("repoId"), required<std::string>("taskId"),
                   optional<std::string>("workspaceId"), optional<std::string>("userPrompt"),
                   optional<std::string>("modelOutput"), optional<bool>("interrupted"),
                   optional<std::vector<std::string>>("images")));
  registry.add("task_supervisor_user_verifications",
               body(
                   [](AppState& state, std::string repo_id, std::string task_id,
                      std::vector<std::string> verifications) -> Result<std::nullptr_t> {
                     // Returns without waiting for the network, as the sending is left to the
                     // background task; this is why the command can run on the delivering thread.
                     task_supervisor_user_verifications(state, repo_id, task_id, verifications);
                     return nullptr;
                   },
                   required<std::string>("repoId"), required<std::string>("taskId"),
                   required<std::vector<std::string>>("verifications")),
               commands::RunOn::DeliveringThread);
  registry.add("task_supervisor_review_comments",
               body(task_supervisor_review_comments, required<std::string>("repoId"), required<std::string>("taskId"),
                    required<std::vector<ReviewComment>>("comments")));
}

}  // namespace supervisor
