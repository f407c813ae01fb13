// How a git command finds the repository of a workspace: the workspace map's entry and its repository folder,
// with the map's lock held so that the command's work never overlaps a change of that workspace.
#pragma once
#include <filesystem>
#include <mutex>
#include <string>

#include "core/result.h"
#include "core/types.h"
#include "shell/api/state.h"

namespace git {

// A workspace found in the map, with the map's lock still held.
struct LockedWorkspaceRepo {
  std::unique_lock<std::mutex> lock;
  types::WorkspaceEntry entry;
  std::filesystem::path repo_path;
};

// Locks the workspace map, finds the workspace ("workspace not found") and resolves its repository
// folder ("Git root not found: <gitRoot>"); the lock is released on failure.
Result<LockedWorkspaceRepo> lookup_workspace_repo(AppState& state, const std::string& workspace_id);

}  // namespace git
