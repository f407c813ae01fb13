// Moving a workspace's changes between the working tree and the index, or throwing them away:
// stage, unstage, revert (index and working tree back to HEAD) and discard (working tree back to the
// index). Each runs the git program with the path after "--" as a literal pathspec (never an option
// or a pattern), holds its repository's lock (workspace_repo.h) from the lookup to the answer, and
// refreshes the branch file-change ledger after success.
#pragma once
#include <filesystem>
#include <string>

#include "core/result.h"
#include "api/state.h"

namespace commands {
class Registry;
}

namespace git {

// `stage_git_file` {workspaceId, path}: "add -- <path>".
Result<void> stage_git_file(AppState& state, const std::string& workspace_id, const std::string& path);
// `stage_git_all` {workspaceId}: "add -A".
Result<void> stage_git_all(AppState& state, const std::string& workspace_id);
// `unstage_git_file` {workspaceId, path}: "restore --staged -- <path>"; before the first commit, where
// there is no HEAD to restore from, "reset -q -- <path>" (the file leaves the index).
Result<void> unstage_git_file(AppState& state, const std::string& workspace_id, const std::string& path);
// `revert_git_file` {workspaceId, path}: index and working tree back to HEAD; an untracked file is
// removed instead. Fails when the path is left changed.
Result<void> revert_git_file(AppState& state, const std::string& workspace_id, const std::string& path);
// `discard_unstaged_git_file` {workspaceId, path}: working tree back to the index; an untracked file
// is removed instead. Fails when the path is left with working-tree changes.
Result<void> discard_unstaged_git_file(AppState& state, const std::string& workspace_id, const std::string& path);
// `revert_git_all` {workspaceId}: everything back to HEAD, then untracked files and folders removed
// (ignored ones stay). A failing restore removes nothing.
Result<void> revert_git_all(AppState& state, const std::string& workspace_id);

void register_stage_commands(commands::Registry& registry);

}  // namespace git
