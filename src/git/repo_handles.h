// Repository handles kept between the status reads of a workspace, so that a status neither opens the
// repository nor reads its index and configuration afresh on every call.
// A handle is handed only to the holder of its repository folder's lock (RepoLock): that lock is what keeps
// a handle to one thread at a time, so a handle must not be used after the lock it was taken under is
// dropped. A handle is opened again when the repository folder, its index file or its configuration file
// changed since it was opened (the git program rewrites both: a commit, a staged file, a changed upstream);
// libgit2 reads references and objects from disk on each use. The handles are the git module's part of the
// application state; those of workspaces that are gone are freed by forget_removed_workspaces, the rest with the
// state.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "core/git_libgit2.h"
#include "core/result.h"
#include "git/workspace_repo.h"
#include "api/state.h"

namespace git {

// The kept handle of the workspace's repository, usable while `found.lock` is held. The error is the libgit2
// error text of opening it.
Result<std::shared_ptr<libgit2::Repository>> kept_repository(AppState& state, const WorkspaceRepo& found);

// Frees the kept handles of workspaces that are no longer in the workspace map. A handle still in use is
// freed when its user is done with it.
void forget_removed_workspaces(AppState& state);

}  // namespace git
