// Whether a workspace's branch is ready for a pull request, and the end of that pull request: the
// merge on GitHub through gh, and the merged marking of a pull request merged elsewhere.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "git/base_branch.h"
#include "git/git_log.h"
#include "github/pull_request.h"
#include "api/state.h"

struct git_repository;

namespace github {

// The answer of `get_pull_request_readiness`.
struct PullRequestReadiness {
  bool needs_push = false;              // commits the upstream lacks (all of them without an upstream)
  bool has_shippable_commits = false;  // commits the default branch lacks
  std::optional<std::string> base_branch;  // the default branch ("main"), when found
  std::optional<std::string> no_base;      // else why not, and the command that sets it
  bool operator==(const PullRequestReadiness&) const = default;
};

// The commits of HEAD's branch that its upstream lacks.
struct AheadCommits {
  std::vector<git::GitLogEntry> entries;  // newest first by commit time, at most the limit asked for
  std::uint64_t count = 0;           // all of them, whatever the limit
};

// Empty with the count 0 for a detached or unreadable HEAD or a branch without upstream. Fails with
// libgit2's text when the count or the walk fails.
Result<AheadCommits> collect_ahead_commits(git_repository* repo, std::size_t limit);

// How many commits of HEAD the remote-tracking branch of the repository's default branch (`base`) lacks: 0
// on the default branch itself; none when the default branch, HEAD or its tracking branch cannot be found.
// Fails with libgit2's text when the count fails.
Result<std::optional<std::uint64_t>> default_branch_ahead_count(git_repository* repo, const git::BaseBranch& base);

// `get_pull_request_readiness` {workspaceId}.
Result<PullRequestReadiness> get_pull_request_readiness(AppState& state, const std::string& workspace_id);

// The gh flag of a merge method ("merge", "squash", "rebase", exactly); none for any other text.
std::optional<std::string> merge_method_flag(const std::string& method);

// `merge_github_pull_request` {workspaceId, mergeMethod?}: merges the stored pull request with gh
// ("merge" when no method is given), then saves gh's record of it.
Result<BranchPullRequestInfo> merge_github_pull_request(AppState& state, const std::string& workspace_id,
                                                        const std::optional<std::string>& merge_method);

// `mark_branch_merged` {workspaceId}: records the pull request as merged; gh's record when gh finds it
// merged, else the stored fields with the state "MERGED".
Result<BranchPullRequestInfo> mark_branch_merged(AppState& state, const std::string& workspace_id);

}  // namespace github

JSON_READ_TYPE(github::PullRequestReadiness);
