// Git questions of the workspace layer (worktrees, branch renames, remotes, patches), asked through the one git
// runner (git/git.h) so that failures read the same everywhere.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace workspaces {

// Standard output as raw bytes; exit status 1 (files differ) counts as success too. Run as a read for the page
// (git::run_git_reading): nothing the repository's configuration names runs (fsmonitor, hooks, filters).
Result<std::string> run_git_diff(const std::filesystem::path& repo, const std::vector<std::string>& args);
// Whether the full ref name (e.g. refs/remotes/origin/main) exists; a non-zero status is the answer false.
Result<bool> git_ref_exists(const std::filesystem::path& repo, const std::string& ref);
// Whether refs/heads/<branch> exists.
Result<bool> git_branch_exists(const std::filesystem::path& repo, const std::string& branch);
// Whether the remote is configured.
Result<bool> git_remote_exists(const std::filesystem::path& repo, const std::string& remote);
// Whether the remote (asked over the network, git::run_git_network) has the branch; an unreachable or
// stalled remote is an error.
Result<bool> git_remote_branch_exists(const std::filesystem::path& repo, const std::string& remote,
                                      const std::string& branch);

}  // namespace workspaces
