// The primary worktree: the worktree entry that stands for a repository's own checkout under its main
// workspace. It shares the main workspace's folder and is named after the branch checked out there.
// The desktop program, the daemon and workspace clones all build it here, so its shape must not change.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage.h"
#include "core/types.h"

namespace primary_worktree {

// git with three arguments in `folder`: the trimmed standard output, or none when git cannot start,
// fails, prints text that is not UTF-8 or prints only white space.
std::optional<std::string> git_text_or_none(const std::filesystem::path& folder, std::string_view arg1,
                                            std::string_view arg2, std::string_view arg3);

// The branch checked out in `folder`; for a detached checkout the branch origin/HEAD points to; else "main".
// Before the first commit, the branch HEAD names. Never fails: a missing folder, a folder outside git or
// a missing git all give "main".
std::string git_primary_branch_name(const std::filesystem::path& folder);

// A new primary worktree entry (fresh id) for `main_entry`, on `branch`.
types::WorkspaceEntry build_primary_worktree_entry(const types::WorkspaceEntry& main_entry, std::string_view branch);

// True for an entry that is the primary worktree of the main workspace `main_id`.
bool is_primary_worktree_of(const types::WorkspaceEntry& entry, std::string_view main_id);

// True when `workspaces` holds a primary worktree of the main workspace `main_id`.
bool has_primary_worktree(const storage::WorkspaceMap& workspaces, std::string_view main_id);

}  // namespace primary_worktree
