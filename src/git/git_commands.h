// The registration of the git module's commands, and the commands that read a workspace's repository:
// status, working-tree and commit patches, and the line totals of the branch file-change ledger. Each
// opens with the workspace repository lookup (workspace_repo.h) and holds its repository's lock until it
// answers, so that its ledger update never overlaps that of another command on the repository.
#pragma once
#include <string>
#include <vector>

#include "git/git_records.h"
#include "git/workspace_repo.h"
#include "core/result.h"
#include "api/state.h"
#include "core/types.h"

namespace commands {
class Registry;
}

namespace git {

// Gives every command of the git module its body: status, patches and ledger totals here, and those of
// git_log, git_stage, git_remote_ops, git_branches and git_roots.
void register_commands(commands::Registry& registry);

// `get_git_status` {workspaceId}.
Result<GitStatus> get_git_status(AppState& state, const std::string& workspace_id);

// `get_git_diffs` {workspaceId}: fails only in the lookup; a broken repository answers an empty list.
Result<std::vector<GitFileDiff>> get_git_diffs(AppState& state, const std::string& workspace_id);

// `get_git_commit_diff` {workspaceId, sha}.
Result<std::vector<GitCommitDiff>> get_git_commit_diff(AppState& state, const std::string& workspace_id,
                                                       const std::string& sha);

// `get_workspaces_pushed_totals` {workspaceIds}: ids are trimmed; blank and unknown ids, and
// workspaces whose git root is missing, are left out; the others answer in the given order. A
// repository that another command holds is not waited for: its stored totals answer.
Result<std::vector<WorkspacePushedTotals>> get_workspaces_pushed_totals(AppState& state,
                                                                        const std::vector<std::string>& workspace_ids);

}  // namespace git
