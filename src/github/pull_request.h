// The pull request of a workspace's branch: looked up on GitHub through gh, and kept in the pull-request
// fields of the workspace's branch row, which the page reads back without asking GitHub again.
// Every successful write of those fields is followed by the record sync of the row.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "core/result.h"
#include "db/branches.h"
#include "api/state.h"

namespace github {

// A pull request as gh describes it; all four members are required.
struct GhPrJson {
  std::string url;
  std::uint64_t number = 0;
  std::string state;  // gh's word: "OPEN", "MERGED", "CLOSED"
  std::string title;
  bool operator==(const GhPrJson&) const = default;
};

using db::branches::BranchPullRequestInfo;

// Reads gh's `pr view --json url,number,state,title` output: one object, or an array whose first
// element is one. Errors: "GitHub CLI returned an empty PR response." for blank output, else
// "Failed to parse GitHub PR response.".
Result<GhPrJson> parse_gh_pr_json(std::string_view output);

// Asks gh for the pull request of `number`, else of `branch` (after "--", so that no branch name is
// read as an option). None when gh fails (no such pull request, signed out, offline) or prints
// something else; an error only when gh cannot run or runs out of time.
Result<std::optional<GhPrJson>> gh_pr_view_json(std::optional<std::uint64_t> number,
                                                const std::filesystem::path& repo_root, const std::string& repo,
                                                const std::string& branch);

// Writes `pr` into the workspace's branch row (an absent description keeps the stored one), starts
// the row's record sync and answers the values written. No row is no error. The error is the
// database's text.
Result<BranchPullRequestInfo> save_branch_pr(const std::filesystem::path& db_path, const std::string& workspace_id,
                                             const GhPrJson& pr, std::optional<std::string_view> description);

// The stored pull request of the workspace's branch row; none without one. The error is the
// database's text.
Result<std::optional<BranchPullRequestInfo>> stored_pull_request(const std::filesystem::path& db_path,
                                                                 const std::string& workspace_id);

// A stored pull-request number as gh takes it; numbers below 1 are refused.
Result<std::uint64_t> positive_pr_number(std::int64_t stored);

// `get_workspace_pull_request` {workspaceId, refresh?}: the stored pull request, without starting gh,
// unless `refresh` is true or nothing is stored; then gh's answer (by the stored number, else by the
// current branch), which is saved. None when neither knows one.
Result<std::optional<BranchPullRequestInfo>> get_workspace_pull_request(AppState& state,
                                                                        const std::string& workspace_id,
                                                                        std::optional<bool> refresh);

}  // namespace github

JSON_READ_TYPE(github::GhPrJson);
