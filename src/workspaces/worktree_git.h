// The git and folder steps of worktree workspaces: creating a worktree for a branch, removing one, renaming a
// worktree's branch and folder, and carrying a rename to the remote. Plain functions of entries and paths that
// take no lock and keep no state, so that every program with a workspace map can use them; the caller saves
// its map and looks after agent sessions.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/storage.h"
#include "core/types.h"
#include "workspaces/worktree_paths.h"

namespace workspaces {

struct WorktreeAndParent {
  types::WorkspaceEntry entry;
  types::WorkspaceEntry parent;
};

// True for the entry of a primary worktree (the repository's own checkout).
bool is_primary_worktree(const types::WorkspaceEntry& entry);

// Copies of a worktree entry and its parent. Fails with "workspace not found", "Not a worktree workspace."
// (an entry of kind "main") or "worktree parent not found" (no parent id, or the parent is not in the map).
Result<WorktreeAndParent> find_worktree_and_parent(const storage::WorkspaceMap& workspaces, const std::string& id);

// The folder of a new worktree for `branch` inside `repo_dir` (the parent's worktree folder).
using WorktreeFolderOf =
    std::function<Result<std::filesystem::path>(const std::filesystem::path& repo_dir, std::string_view branch)>;

// The branch's last segment as folder name, made unique; the plain path when every candidate is taken.
Result<std::filesystem::path> default_worktree_folder(const std::filesystem::path& repo_dir, std::string_view branch);

// Where git starts a branch that no local branch of that name exists for.
enum class NewBranchStart {
  ParentHead,      // the parent checkout's HEAD
  RemoteTracking,  // a remote-tracking branch of the same name when one exists (see git_find_remote_tracking_branch)
};

// Creates a git worktree of `parent`'s repository for `branch` (already trimmed, not blank) in the folder
// `folder_of` picks inside ~/korvanth/worktrees/<parent name>, which is created when missing. A local branch
// of that name is checked out; otherwise git creates it where `start` says. Answers the new folder. On failure
// the repository folder and whatever git left stay.
Result<std::filesystem::path> create_worktree_checkout(const types::WorkspaceEntry& parent, const std::string& branch,
                                                       WorktreeFolderOf folder_of = default_worktree_folder,
                                                       NewBranchStart start = NewBranchStart::ParentHead);

// The entry of a new, non-primary worktree of `parent` on `branch` in `folder`: a fresh id, the parent's
// GitHub id, Codex executable and agent provider.
types::WorkspaceEntry build_worktree_entry(const types::WorkspaceEntry& parent, const std::string& branch,
                                           const std::filesystem::path& folder);

// Deletes the worktree `folder` and git's record of it (`git worktree remove --force`, run in
// `parent_folder`); its branch stays. For a folder that no longer exists git's records of missing
// worktrees are pruned (`git worktree prune`), so that their branches can be checked out again.
Result<void> remove_worktree_folder(const std::filesystem::path& folder, const std::filesystem::path& parent_folder);

// What deleting a worktree's folder would lose, and what stays. `git worktree remove --force` deletes uncommitted
// work: changed tracked files and untracked files that git does not ignore. The branch itself stays, so commits
// on it are kept; only commits that HEAD holds and no branch, tag or remote-tracking branch does (a detached
// HEAD's work) would be lost.
struct WorktreeLosses {
  std::size_t changed_files = 0;
  std::vector<std::string> changed_paths;  // the first few, relative to the worktree
  std::size_t unreachable_commits = 0;
  std::size_t unpushed_commits = 0;        // on the kept branch but on no remote: kept, yet only here

  bool loses_work() const { return changed_files > 0 || unreachable_commits > 0; }
};

// The losses of the worktree in `folder`; nothing for a folder that is already gone.
Result<WorktreeLosses> worktree_losses(const std::filesystem::path& folder);

// "2 uncommitted files" / "1 commit on no branch", joined by " and "; empty when nothing would be lost.
std::string describe_losses(const WorktreeLosses& losses);

// The first of `requested`, `requested`-2 ... `requested`-999 that is not a local branch of `repo`;
// "Unable to find an available branch name." when all are taken.
Result<std::string> unique_branch_name(const std::filesystem::path& repo, const std::string& requested);

struct RenamedCheckout {
  std::string branch;  // the name actually taken
  std::string path;    // the worktree folder now
};

// How a branch name becomes a worktree folder name.
using FolderNameOf = std::string (*)(std::string_view branch);

// Gives the entry the branch and folder of a rename: its name and worktree branch become the new branch.
void apply_renamed_checkout(types::WorkspaceEntry& entry, const RenamedCheckout& renamed);

// Renames the worktree's branch to the first free name derived from `new_branch` (trimmed, not blank) and
// moves its folder to match (named by `folder_name`), in the parent's git root. A refused move renames the
// branch back. Changes no entry. Fails with "Cannot rename the primary branch.", "worktree metadata missing",
// "Branch name is unchanged." or a git or folder error.
Result<RenamedCheckout> rename_worktree_checkout(const WorktreeAndParent& worktree, const std::string& new_branch,
                                                 FolderNameOf folder_name = worktree_dir_name_from_branch);

// The remotes of `repo` in git's order.
Result<std::vector<std::string>> git_list_remotes(const std::filesystem::path& repo);

// The remote that has `branch`: "origin" when it does, else the first other remote that does; none when no
// remote has it.
Result<std::optional<std::string>> git_find_remote_for_branch(const std::filesystem::path& repo,
                                                              const std::string& branch);

// The remote-tracking branch <remote>/<branch> already fetched here, origin first, then the other remotes in
// git's order; none when no remote has one. No remote is asked.
Result<std::optional<std::string>> git_find_remote_tracking_branch(const std::filesystem::path& repo,
                                                                   const std::string& branch);

// Carries the local rename `old_branch` -> `new_branch` (both trimmed) to the remote: pushes the new branch,
// deletes the old one on the remote where it was, and sets the upstream. The old remote branch is deleted only
// when the worktree is on `new_branch` and git's record of that branch shows it was once called `old_branch`.
Result<void> push_renamed_branch(const WorktreeAndParent& worktree, const std::string& old_branch,
                                 const std::string& new_branch);

}  // namespace workspaces
