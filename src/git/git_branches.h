// The local branches of a workspace's repository: the list for the branch picker, creating a branch
// and switching to one, all through libgit2. Branches that another worktree workspace of the same
// repository holds are left out of the list, and a checkout that git refuses because another
// worktree holds the branch is answered with a sentence that points to the sidebar.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <git2.h>

#include "core/result.h"
#include "api/state.h"
#include "core/storage.h"

namespace commands {
class Registry;
}

namespace git {

// One local branch: its short name and the committer time (seconds) of the commit it points at,
// 0 when it points at none directly or the commit cannot be read.
struct BranchInfo {
  std::string name;
  int64_t last_commit = 0;
  bool operator==(const BranchInfo&) const = default;
};

// The branch names that the worktree workspaces of `entry`'s repository hold (the main workspace's
// worktrees, `entry` itself and the primary worktree included).
std::set<std::string> held_branches(const storage::WorkspaceMap& workspaces, const types::WorkspaceEntry& entry);

// Switches the working tree, the index and HEAD to the local branch `name`. Files with local changes
// are never overwritten; on any failure HEAD is left where it was. The error is libgit2's message
// alone (without class and code).
Result<void> checkout_branch(git_repository* repo, const std::string& name);

// The text of a failed checkout: the sidebar sentence when another worktree holds the branch (naming
// `held` when the application knows which workspace holds it), else `message` unchanged.
std::string format_branch_checkout_error(const std::string& message, const std::string& name,
                                         const std::optional<std::string>& held);

// The longest branch name taken, in bytes: git keeps each branch as a file, whose name the file system limits.
inline constexpr std::size_t kMaxBranchNameBytes = 200;

// Whether git takes `name`, exactly as written, as the name of a new branch (`git check-ref-format --branch`,
// run outside any repository so that a form like "@{-1}" names nothing), and it is none of what that check lets
// through but git refuses or reads otherwise later: longer than kMaxBranchNameBytes, "@", "HEAD", a name that
// starts with "refs/", or one holding a character that turns the direction of text. The error is "Failed to run
// git: " and the system's text.
Result<bool> is_valid_branch_name(const std::string& name);

// Fails with "Branch name is too long: <n> bytes (at most 200)." or "\"<name>\" is not a valid branch name."
// unless `name` is valid as above, so that a name such as "-D" or "--force" never reaches a git command line
// as an option.
Result<void> check_branch_name(const std::string& name);

// `list_git_branches` {workspaceId}: the branches, newest commit first (a stable sort).
Result<std::vector<BranchInfo>> list_git_branches(AppState& state, const std::string& workspace_id);
// `create_git_branch` {workspaceId, name}: a new branch at HEAD's commit, then checked out.
Result<void> create_git_branch(AppState& state, const std::string& workspace_id, const std::string& name);
// `checkout_git_branch` {workspaceId, name}.
Result<void> checkout_git_branch(AppState& state, const std::string& workspace_id, const std::string& name);

void register_branch_commands(commands::Registry& registry);

}  // namespace git
