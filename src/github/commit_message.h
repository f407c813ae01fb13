// A commit message for a workspace's changes, written by the product web API from their diff. The functions keep
// the `codex` names the page and the rest of the program know them by; they live with the other texts that the
// product web API writes.
#pragma once
#include <string>
#include <string_view>

#include "core/result.h"
#include "github/product_api_calls.h"
#include "api/state.h"

namespace github {

// The message of an answer of "/git/commit": the first of "commitMessage", "commit_message" and "message" that is
// a string with text, trimmed. Errors: "Failed to parse commit message response: ... (body: ...)" for a body that
// is not JSON, "No commit message field in API response (body: ...)".
Result<std::string> parse_commit_message_response(std::string_view body);

// `generate_commit_message` {workspaceId}: the message for the staged changes, else for all changes
// (git::collect_workspace_diff). A clean workspace answers "No changes to generate commit message for" without
// asking for the token or sending anything. Errors besides: the workspace and repository texts, the token's text,
// "Failed to connect to commit message API: ...", "Failed to read commit message response: ...", "Commit message
// API returned <status>: <body>".
Result<std::string> generate_commit_message(AppState& state, const github::AccessToken& token,
                                            const std::string& workspace_id);

}  // namespace github
