// The commands of the git module that read a workspace's repository: status, working-tree and
// commit patches, and the line totals of the branch file-change ledger. Each opens with the
// workspace repository lookup; status and patches hold the workspace map lock until they answer,
// so that their ledger updates never overlap those of the other git commands.
#pragma once
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "git_records.h"
#include "result.h"
#include "state.h"
#include "types.h"

namespace commands {
class Registry;
}

namespace git {

// Gives every command of the git module its body: status, patches and ledger totals here, and those of
// git_log, git_stage, git_remote_ops, git_branches and git_roots.
void register_commands(commands::Registry& registry);

// A workspace found in the map, with the map's lock still held.
struct LockedWorkspaceRepo {
  std::unique_lock<std::mutex> lock;
  types::WorkspaceEntry entry;
  std::filesystem::path repo_path;
};

// Locks the workspace map, finds the workspace ("workspace not found") and resolves its repository
// folder ("Git root not found: <gitRoot>"); the lock is released on failure.
Result<LockedWorkspaceRepo> lookup_workspace_repo(AppState& state, const std::string& workspace_id);

// `get_git_status` {workspaceId}.
Result<GitStatus> get_git_status(AppState& state, const std::string& workspace_id);

// `get_git_diffs` {workspaceId}: fails only in the lookup; a broken repository answers an empty list.
Result<std::vector<GitFileDiff>> get_git_diffs(AppState& state, const std::string& workspace_id);

// `get_git_commit_diff` {workspaceId, sha}.
Result<std::vector<GitCommitDiff>> get_git_commit_diff(AppState& state, const std::string& workspace_id,
                                                       const std::string& sha);

// `get_workspaces_pushed_totals` {workspaceIds}: ids are trimmed; blank and unknown ids, and
// workspaces whose git root is missing, are left out; the others answer in the given order.
Result<std::vector<WorkspacePushedTotals>> get_workspaces_pushed_totals(AppState& state,
                                                                        const std::vector<std::string>& workspace_ids);

}  // namespace git
