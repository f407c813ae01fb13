#include "git/workspace_repo.h"

#include "core/git_utils.h"

namespace git {

Result<LockedWorkspaceRepo> lookup_workspace_repo(AppState& state, const std::string& workspace_id) {
  std::unique_lock lock(state.workspaces_mutex);
  auto it = state.workspaces.find(workspace_id);
  if (it == state.workspaces.end()) return fail("workspace not found");
  types::WorkspaceEntry entry = it->second;
  auto repo_path = git_utils::resolve_git_root(entry);
  if (!repo_path) return fail(repo_path.error());
  return LockedWorkspaceRepo{std::move(lock), std::move(entry), std::move(*repo_path)};
}

}  // namespace git
