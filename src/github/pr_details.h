// Pull-request texts written by the product web API: what the program knows of the work on a workspace's branch
// (the task's prompt or title, the repository and task ids, the commits the upstream lacks) goes out as one JSON
// request, and a trimmed title and description come back. Nothing is stored here.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/result.h"
#include "git/git_log.h"
#include "github/product_api_calls.h"
#include "api/state.h"

namespace github {

// How many commits ahead of the upstream describe a pull request.
inline constexpr std::size_t kPrCommitLimit = 50;

// The answer of "/git/pr"; other members are ignored.
struct GeneratePrResponse {
  std::string title;
  std::optional<std::string> description;  // taken whenever present, even empty
  std::optional<std::string> body;         // taken when there is no description
};

// The answer of `generate_pull_request_details`, and the texts a new pull request is opened with.
struct PrDetails {
  std::string title;  // trimmed, never empty
  std::string description;
  bool operator==(const PrDetails&) const = default;
};

// The request body: {"commits": [{author, sha, summary, timestamp}...], "ids": {"repo_id", "task_id"},
// "task_summary"}, keys sorted. The workspace's task (its trimmed prompt, else its title) and repository id come
// from the database; any lookup that fails leaves its text empty, so this never fails.
nlohmann::json gather_pr_api_body(const std::filesystem::path& db_path, const std::string& workspace_id,
                                  const std::vector<git::GitLogEntry>& commits);

// POSTs `body` to "/git/pr" and reads the title and description. Errors: the token's text, "Failed to connect
// to PR API: ...", "PR API returned <status>: <body>", "Failed to read PR API response: ...", "Failed to parse
// PR API response: ... (body: ...)", "No PR title was generated".
Result<PrDetails> generate_pull_request_content(const AccessToken& token, const nlohmann::json& body);

// gather_pr_api_body, then generate_pull_request_content.
Result<PrDetails> build_pr_details(const AccessToken& token, const std::filesystem::path& db_path,
                                   const std::string& workspace_id, const std::vector<git::GitLogEntry>& commits);

// `generate_pull_request_details` {workspaceId, sessionId?}: the texts for the branch's commits ahead of its
// upstream (none without one). `sessionId` is accepted and not used.
Result<PrDetails> generate_pull_request_details(AppState& state, const AccessToken& token,
                                                const std::string& workspace_id);

}  // namespace github

JSON_READ_TYPE(github::GeneratePrResponse);
JSON_READ_TYPE(github::PrDetails);
