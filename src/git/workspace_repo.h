// How a git command finds the repository of a workspace, and how commands on one repository are kept in
// order. Every git and GitHub command opens with lookup_workspace_repo: the workspace entry is copied out
// and the workspace map released at once, so that a slow git run (a pull waiting on the network, a status
// of a large tree) never holds up commands on other workspaces; then the repository's own lock is taken
// and held until the command answers, so that two commands on one repository (and their updates of the
// branch file-change ledger) never overlap.
//
//   auto found = git::lookup_workspace_repo(state, workspace_id);
//   if (!found) return fail(found.error());
//   return run_git_network(found->repo_path, {"pull"});   // found->lock is held until here
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/result.h"
#include "core/types.h"
#include "api/state.h"

namespace git {

// The lock of one repository folder, held while it lives. Every folder that names the same place on disk
// (a symbolic link, "..", a trailing slash) shares one lock.
class RepoLock {
 public:
  RepoLock(RepoLock&&) noexcept = default;
  RepoLock& operator=(RepoLock&&) = delete;
  ~RepoLock();

  // The folder's key (repository_folder_key).
  const std::string& folder_key() const { return folder_key_; }

 private:
  friend RepoLock lock_repository(const std::filesystem::path& repo_path);
  friend std::optional<RepoLock> try_lock_repository(const std::filesystem::path& repo_path);
  RepoLock(std::shared_ptr<std::mutex> mutex, std::string folder_key)
      : mutex_(std::move(mutex)), folder_key_(std::move(folder_key)) {}
  std::shared_ptr<std::mutex> mutex_;  // unlocked when the lock is dropped
  std::string folder_key_;
};

// The text under which a repository folder is known: its absolute path with links and dots resolved.
std::string repository_folder_key(const std::filesystem::path& repo_path);

// Waits for the repository's lock.
RepoLock lock_repository(const std::filesystem::path& repo_path);
// The repository's lock when no other command holds it; none otherwise.
std::optional<RepoLock> try_lock_repository(const std::filesystem::path& repo_path);

// A workspace copied out of the map, its repository folder, and that repository's lock.
struct WorkspaceRepo {
  types::WorkspaceEntry entry;
  std::filesystem::path repo_path;
  RepoLock lock;
};

// The repository folders of workspaces, checked; for a whole list, a folder that holds no ".git" is looked at once,
// however many workspaces lie below it.
class RepositoryFolderChecks {
 public:
  // The workspace's repository folder (its git root when one is set), or the error its git commands answer: the
  // workspace's folder is gone ("The folder of workspace "<name>" is missing: <path>"), the set root is gone
  // ("Git root not found: <gitRoot>"), or neither the repository folder nor a folder above it holds a ".git"
  // ("<path> is not a git repository: no .git in it or in a folder above it"; the page offers its repository
  // chooser on that text).
  Result<std::filesystem::path> repository_folder(const types::WorkspaceEntry& entry);

 private:
  Result<void> check(const types::WorkspaceEntry& entry, const std::filesystem::path& repo_path);

  std::unordered_set<std::string> without_git_;
};

// Finds the workspace under a short hold of the map's lock ("workspace not found"), resolves its
// repository folder and checks it (RepositoryFolderChecks::repository_folder), then waits for that repository's lock.
Result<WorkspaceRepo> lookup_workspace_repo(AppState& state, const std::string& workspace_id);

}  // namespace git
