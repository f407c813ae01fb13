/*
 * Collects a workspace's diff, posts it and picks the message out of the JSON answer. The steps
 * depend on each other in order, and the first one that fails ends the call with its own text.
 */
#include "github/commit_message.h"

#include <fmt/format.h>

#include "core/git_utils.h"
#include "core/json_read.h"
#include "core/text.h"
#include "git/git_diff.h"

namespace github {

Result<std::string> parse_commit_message_response(std::string_view body) {
  auto parsed = json_read::parse(body);
  if (!parsed) return fail(fmt::format("Failed to parse commit message response: {} (body: {})", parsed.error(), body));
  // Valid JSON that is not an object, such as an array, skips the search and ends in the
  // missing-field error.
  if (parsed->is_object()) {
    // The order is the precedence, and an unusable member does not end the search:
    // {"commitMessage": " ", "message": "Fix typo"} gives "Fix typo".
    for (const char* key : {"commitMessage", "commit_message", "message"}) {
      auto member = parsed->find(key);
      if (member == parsed->end() || !member->is_string()) continue;
      const std::string_view message = text::trim(member->get_ref<const std::string&>());
      // The view points into the parsed document, so the text must be copied out before that goes
      // out of scope.
      if (!message.empty()) return std::string(message);
    }
  }
  return fail(fmt::format("No commit message field in API response (body: {})", body));
}

Result<std::string> generate_commit_message(AppState& state, const github::AccessToken& token,
                                            const std::string& workspace_id) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto root = git_utils::resolve_git_root(*entry);
  if (!root) return fail(root.error());
  auto diff = git::collect_workspace_diff(*root);
  if (!diff) return fail(diff.error());
  if (text::is_blank(*diff)) return fail("No changes to generate commit message for");
  // The diff can be large and is moved into the body; it must not be read after this.
  const nlohmann::json body = {{"diff", std::move(*diff)}};
  auto bearer = token();
  if (!bearer) return fail(bearer.error());
  auto answer = github::post_for_text(*bearer, "/git/commit", body,
                                   {.connect = "Failed to connect to commit message API: ",
                                    .returned = "Commit message API returned ",
                                    .read = "Failed to read commit message response: ",
                                    .read_before_status = true});
  if (!answer) return fail(answer.error());
  return parse_commit_message_response(*answer);
}

}  // namespace github
