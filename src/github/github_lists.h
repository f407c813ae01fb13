// The open issues and pull requests of a workspace's GitHub repository, and the files of one pull
// request's diff, read through gh. Nothing is written anywhere.
// Each command copies the workspace entry out of the map and releases the map before gh runs, so a
// slow GitHub never holds up the other commands.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "git/git_records.h"
#include "api/state.h"

namespace github {

struct GitHubIssue {
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  std::string updated_at;  // as gh prints it
  bool operator==(const GitHubIssue&) const = default;
};

struct GitHubIssuesResponse {
  std::uint64_t total = 0;  // open issues of the repository, from the search total
  std::vector<GitHubIssue> issues;
  bool operator==(const GitHubIssuesResponse&) const = default;
};

struct GitHubPullRequestAuthor {
  std::string login;
  std::string avatar_url;  // empty when gh gives none
  bool operator==(const GitHubPullRequestAuthor&) const = default;
};

struct GitHubPullRequest {
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  std::string updated_at;
  std::string created_at;
  std::string body;
  std::string head_ref_name;
  std::string base_ref_name;
  bool is_draft = false;
  std::optional<GitHubPullRequestAuthor> author;  // null when gh gives none
  bool operator==(const GitHubPullRequest&) const = default;
};

struct GitHubPullRequestsResponse {
  std::uint64_t total = 0;
  std::vector<GitHubPullRequest> pull_requests;
  bool operator==(const GitHubPullRequestsResponse&) const = default;
};

// One file of a pull request's diff: the same record as one file of a commit's diff.
using GitHubPullRequestDiff = git::GitCommitDiff;

// How many the lists ask gh for.
inline constexpr std::string_view kGitHubListLimit = "50";

// `get_github_issues` {workspaceId}: at most 50 issues and the number of open ones.
Result<GitHubIssuesResponse> get_github_issues(AppState& state, const std::string& workspace_id);

// `get_github_pull_requests` {workspaceId}: at most 50 open pull requests and the number of open ones.
Result<GitHubPullRequestsResponse> get_github_pull_requests(AppState& state, const std::string& workspace_id);

// `get_github_pull_request_diff` {workspaceId, prNumber}: the pull request's diff, one record per file.
// A number below 1 is refused before gh runs.
Result<std::vector<GitHubPullRequestDiff>> get_github_pull_request_diff(AppState& state,
                                                                        const std::string& workspace_id,
                                                                        std::uint64_t pr_number);

// The search path of the total query: "/search/issues?q=repo:<repo>+is:<kind>+is:open".
std::string search_total_path(std::string_view repo, std::string_view kind);

// The search total from its trimmed output: an unsigned decimal that fits 64 bits, one leading "+"
// allowed; none for anything else.
std::optional<std::uint64_t> parse_search_total(std::string_view trimmed_output);

// A diff cut into files by the program's one diff splitter. Never fails.
std::vector<GitHubPullRequestDiff> parse_pr_diff(std::string_view text);

}  // namespace github

JSON_READ_TYPE(github::GitHubIssue);
JSON_READ_TYPE(github::GitHubIssuesResponse);
JSON_READ_TYPE(github::GitHubPullRequestAuthor);
JSON_READ_TYPE(github::GitHubPullRequest);
JSON_READ_TYPE(github::GitHubPullRequestsResponse);
