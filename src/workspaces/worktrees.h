// Worktree workspaces: creating one for a branch, removing worktrees and whole main workspaces, renaming a
// worktree's branch and folder, and carrying such a rename to the remote.
//
// The git and folder steps are in worktree_git; these bodies add the locking of AppState, the write of
// "workspaces.json", the database rows and the agent sessions. Git never runs with a lock of the state held. Where a command
// stops agent sessions it holds the agent-session map across every kill, and the workspace's start lock
// across the whole change, so that no agent command can start a session in a folder that is going away.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspaces/branch_hooks.h"
#include "agents/codex.h"
#include "core/result.h"
#include "api/state.h"
#include "core/storage.h"
#include "core/types.h"
#include "workspaces/worktree_git.h"

namespace commands {
class Registry;
}

namespace workspaces {

// ---- Commands over the application state ----

// A new worktree workspace under main workspace `parent_id` on `branch` (trimmed); recorded in the database,
// its branch row synced and the repository's set-up commands started in its folder (reported through `emit`).
Result<types::WorkspaceInfo> add_worktree(AppState& state, const branch_hooks::EmitEvent& emit,
                                          const std::string& parent_id, const std::string& branch);

// Stops the worktree's agent, drops its entry and deletes its folder in the background; the branch stays. A
// worktree with uncommitted work (worktree_losses) is refused unless `force` says the user agreed to lose it;
// the check runs after its agent has stopped, so nothing the agent writes slips past it.
Result<void> remove_worktree(AppState& state, const std::string& id, std::optional<bool> force = std::nullopt);

// Stops the agents of a main workspace and all its children, marks the children's branch rows deleted, drops
// all the entries and deletes the children's worktree folders in the background. Refused, as above, while a
// child worktree holds uncommitted work, unless `force`.
Result<void> remove_workspace(AppState& state, const std::string& id, std::optional<bool> force = std::nullopt);

// What removing workspace `id` would lose: a worktree's own losses, or for a main workspace those of all its
// worktrees together (its own checkout is never removed). {branch, changedFiles, changedPaths,
// unreachableCommits, unpushedCommits}.
Result<json_read::json> check_worktree_removal(AppState& state, const std::string& id);

// Renames a worktree's branch and folder, saves the entry, and restarts its agent in the new folder when one
// was running. Answers the renamed workspace.
Result<types::WorkspaceInfo> rename_worktree(AppState& state, const agents::AgentHost& host, const std::string& id,
                                             const std::string& branch);

// The remote side of a rename of worktree `id` (see push_renamed_branch).
Result<void> rename_worktree_upstream(AppState& state, const std::string& id, const std::string& old_branch,
                                      const std::string& new_branch);

// Adds the bodies of "add_worktree", "remove_worktree", "remove_workspace", "rename_worktree" and
// "rename_worktree_upstream".
void register_worktree_commands(commands::Registry& registry);

}  // namespace workspaces
