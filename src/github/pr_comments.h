// The comments of a GitHub pull request, fetched through the product web API: its review comments (on lines of
// the diff) and its conversation comments, as one list in time order. The page polls it to pass new comments on
// to the coding agent and tells comments apart by their `id`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "github/github_lists.h"
#include "github/product_api_calls.h"
#include "api/state.h"

namespace github {

// The author of a comment as the service sends it.
struct PrCommentApiUser {
  std::string login;
  std::string avatar_url;  // empty when absent
};

// One comment as the service sends it, in GitHub's field names.
struct PrCommentApiItem {
  std::uint64_t id = 0;
  std::optional<std::string> body;
  std::string created_at;
  std::string html_url;
  std::optional<PrCommentApiUser> user;
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> start_line;
  std::optional<std::string> side;
  std::optional<std::string> start_side;
  // GitHub's relation of the author to the repository ("OWNER", "MEMBER", "COLLABORATOR", "CONTRIBUTOR", ...):
  // the page passes only comments of authors who may write to the repository on to the agent by itself.
  std::optional<std::string> author_association;
};

// The answer of "/v1/github/pr-comments"; a missing list is empty. One malformed comment makes it unreadable.
struct PrCommentsApiResponse {
  std::vector<PrCommentApiItem> review_comments;
  std::vector<PrCommentApiItem> issue_comments;
};

// A comment as the page receives it; the line keys are left out when the service sent none.
struct GitHubPullRequestComment {
  std::uint64_t id = 0;
  std::string body;  // empty when the service sent none
  std::string created_at;
  std::string url;
  std::optional<GitHubPullRequestAuthor> author;
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> start_line;
  std::optional<std::string> side;
  std::optional<std::string> start_side;
  std::optional<std::string> author_association;
  bool operator==(const GitHubPullRequestComment&) const = default;
};

GitHubPullRequestComment into_comment(PrCommentApiItem item);

// The review comments, then the conversation comments, stably sorted by their "createdAt" text (compared byte by
// byte, never parsed as times).
std::vector<GitHubPullRequestComment> sorted_comments(PrCommentsApiResponse response);

// `get_github_pull_request_comments` {workspaceId, prNumber}. Errors: the workspace, repository and remote
// texts, the token's text, "PR comments request failed: ...",
// "Failed to load PR comments (<status>): <detail>" (the answer's "error" text, else its trimmed body), "parse PR
// comments response: ...".
Result<std::vector<GitHubPullRequestComment>> get_github_pull_request_comments(AppState& state,
                                                                               const AccessToken& token,
                                                                               const std::string& workspace_id,
                                                                               std::uint64_t pr_number);

}  // namespace github

JSON_READ_TYPE(github::PrCommentApiUser);
JSON_READ_TYPE(github::PrCommentApiItem);
JSON_READ_TYPE(github::PrCommentsApiResponse);
JSON_READ_TYPE(github::GitHubPullRequestComment);
