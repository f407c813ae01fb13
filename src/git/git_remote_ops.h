// Committing what is staged and moving work to and from the remote: commit, pull, push and sync.
// Each holds its repository's lock (workspace_repo.h) from the lookup to the answer, across git's network
// waits; the workspace map is free meanwhile. Pulls and pushes are network runs (run_git_network): they
// end after 30 seconds without progress, and when the program stops. A commit
// adds its files to the ledger's committed rows; a push moves those rows to the pushed rows; a pull
// or a sync leaves the ledger alone.
#pragma once
#include <string>

#include "core/result.h"
#include "api/state.h"

namespace commands {
class Registry;
}

namespace git {

// `commit_git` {workspaceId, message}: "commit -m <message>" of exactly what is staged; answers the
// new HEAD commit's full id. A failure after the commit leaves the commit made.
Result<std::string> commit_git(AppState& state, const std::string& workspace_id, const std::string& message);
// `pull_git` {workspaceId}: "pull".
Result<void> pull_git(AppState& state, const std::string& workspace_id);
// `push_git` {workspaceId}: pushes HEAD to the upstream (setting it on the first push); after success
// the ledger's committed rows become pushed rows.
Result<void> push_git(AppState& state, const std::string& workspace_id);
// `sync_git` {workspaceId}: "pull", then the push of push_git when the pull succeeded; the ledger is
// not touched.
Result<void> sync_git(AppState& state, const std::string& workspace_id);

void register_remote_commands(commands::Registry& registry);

}  // namespace git
