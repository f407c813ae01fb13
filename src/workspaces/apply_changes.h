// Carrying a worktree's uncommitted work (staged, unstaged and untracked files, binary ones included) over
// to the checkout of its parent workspace as one patch applied with git's three-way fallback. Commits on
// the worktree's branch do not travel; the worktree itself is left unchanged.
#pragma once
#include <string>

#include "api/commands.h"
#include "core/result.h"
#include "api/state.h"

namespace apply_changes {

// Applies the worktree's uncommitted changes in its parent, which must have none of its own.
Result<void> apply_worktree_changes(AppState& state, const std::string& workspace_id);

// The error text for a failed `git apply --3way` from its trimmed output: git's own reasons when it
// reports an error (it then applied nothing), the conflicts sentence when it applied with conflicts.
std::string apply_failure_text(const std::string& detail);

// Adds apply_worktree_changes to the dispatcher.
void register_commands(commands::Registry& registry);

}  // namespace apply_changes
