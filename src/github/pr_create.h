// Opening a GitHub pull request from the branch checked out in a workspace, through gh, and recording it in the
// workspace's branch row. `create_github_pull_request` does it all: push, texts from the product web API, gh;
// `create_pull_request_with_details` opens one with the caller's texts and pushes nothing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "github/product_api_calls.h"
#include "github/pull_request.h"
#include "api/state.h"

namespace github {

// What `gh pr create` is run with, and where its pull request is recorded.
struct PrSubmission {
  std::optional<std::string> base_branch;  // "--base" when not blank; gh chooses otherwise
  std::filesystem::path repo_root;
  std::string repo;  // "owner/repo"
  std::string head_branch;
  std::string title;
  std::string body;  // "--body" when not empty
  std::filesystem::path db_path;
  std::string workspace_id;
  bool draft = false;
};

// Runs gh to create the pull request, finds its address in gh's output, looks it up (by the number in the
// address, else by the head branch) and saves it in the branch row, with the body as description when there is
// one. Errors: "Failed to run gh: ...", gh's failure text, "Pull request was created but could not parse URL
// from: <output>", "Pull request was created but gh did not return a URL.", the lookup's and the database's texts.
Result<BranchPullRequestInfo> submit_pr_with_details(const PrSubmission& submission);

// The first pull-request address in gh's standard output and standard error (in that order): on a line holding
// "/pull/", from its first "http" up to white space, '"' or ')'.
std::optional<std::string> extract_pr_url_from_gh_output(std::string_view out, std::string_view err);

// The digits right after the first "/pull/" of `url`; none without any, or above 64 bits.
std::optional<std::uint64_t> parse_pull_request_number_from_url(std::string_view url);

// The record saved when gh cannot describe the new pull request: the address, its number (0 without one),
// "OPEN" and the submitted title.
GhPrJson gh_pr_json_from_url_and_title(const std::string& url, const std::string& title);

// `create_github_pull_request` {workspaceId, sessionId?, baseBranch?, draft?}: pushes the branch (setting its
// upstream the first time), has the product web API write the texts from the commits its upstream lacked, and
// submits. `sessionId` is accepted and not used.
Result<BranchPullRequestInfo> create_github_pull_request(AppState& state, const AccessToken& token,
                                                         const std::string& workspace_id,
                                                         const std::optional<std::string>& base_branch,
                                                         std::optional<bool> draft);

// `create_pull_request_with_details` {workspaceId, title, description, baseBranch?, draft?}: submits the trimmed
// texts; nothing is pushed, so a branch GitHub does not have is gh's refusal.
Result<BranchPullRequestInfo> create_pull_request_with_details(AppState& state, const std::string& workspace_id,
                                                               const std::string& title,
                                                               const std::string& description,
                                                               const std::optional<std::string>& base_branch,
                                                               std::optional<bool> draft);

}  // namespace github
