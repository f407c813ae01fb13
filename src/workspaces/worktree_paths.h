// Where Korvanth keeps the folders it creates: ~/korvanth/worktrees/<repository>/<worktree> and
// ~/korvanth/scratchpad. These paths must stay stable: existing worktrees and notes are found by them.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace worktree_paths {

// HOME, else USERPROFILE, trimmed and non-empty; else "Unable to resolve home directory.".
Result<std::filesystem::path> resolve_home_dir();
Result<std::filesystem::path> scratchpad_dir();
// ~/korvanth/worktrees/<sanitised repository name> (fallback "repo").
Result<std::filesystem::path> worktree_repo_dir(std::string_view repo_name);

// Every character other than an ASCII letter, digit, "-", "." or "_" becomes "-"; "-" trimmed from both
// ends; an empty result (or one made only of dots) becomes `fallback`.
std::string sanitize_folder_name(std::string_view name, std::string_view fallback);

}  // namespace worktree_paths

namespace workspaces {

// Folder name for a branch: its last "/" segment, sanitised (fallback "worktree").
std::string worktree_dir_name_from_branch(std::string_view branch);
// `folder/name`, else `folder/name-2` ... `name-999` (the first with no entry); the plain path when all are taken.
std::filesystem::path unique_worktree_path(const std::filesystem::path& folder, std::string_view name);
// As above, but the worktree's own current path counts as free; fails when nothing qualifies.
Result<std::filesystem::path> unique_worktree_path_for_rename(const std::filesystem::path& folder,
                                                              std::string_view name,
                                                              const std::filesystem::path& current_path);
// First free path under the copies folder for the sanitised copy name (fallback "copy").
std::filesystem::path build_clone_destination_path(const std::filesystem::path& copies_folder,
                                                   std::string_view copy_name);

}  // namespace workspaces
