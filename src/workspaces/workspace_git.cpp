/*
 * Runs git subcommands in a repository folder and turns exit status or output into a patch text or
 * a yes/no answer. A runner error stays an error, so callers can tell it from a plain "no".
 */
#include "workspaces/workspace_git.h"

#include "core/text.h"
#include "git/git.h"

namespace workspaces {

namespace {

// The git runner with the runners' text for a git that cannot start, whatever git's exit status.
Result<process::Output> start_git(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto out = git::run_git(repo, args);
  if (!out) return fail("Failed to run git: " + out.error());
  return out;
}

}  // namespace

Result<std::string> run_git_diff(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto run = git::run_git_reading(repo, args);
  if (!run) return fail("Failed to run git: " + run.error());
  // Status 1 still carries a usable patch; anything else, such as 128, becomes an error built from
  // both output streams.
  if (run->exit_code != 0 && run->exit_code != 1) return fail(git::git_failure_detail(run->out, run->err));
  return std::move(run->out);
}

Result<bool> git_ref_exists(const std::filesystem::path& repo, const std::string& ref) {
  // --verify matches the exact full name only, so "main" does not find refs/heads/main.
  auto run = start_git(repo, {"show-ref", "--verify", ref});
  if (!run) return fail(run.error());
  return run->exit_code == 0;
}

Result<bool> git_branch_exists(const std::filesystem::path& repo, const std::string& branch) {
  return git_ref_exists(repo, "refs/heads/" + branch);
}

Result<bool> git_remote_exists(const std::filesystem::path& repo, const std::string& remote) {
  auto run = start_git(repo, {"remote", "get-url", remote});
  if (!run) return fail(run.error());
  return run->exit_code == 0;
}

Result<bool> git_remote_branch_exists(const std::filesystem::path& repo, const std::string& remote,
                                      const std::string& branch) {
  // The full ref matters: ls-remote matches trailing path parts, so plain "main" would also match
  // refs/heads/feature/main.
  auto out = git::run_git_network(repo, {"ls-remote", "--heads", remote, "refs/heads/" + branch});
  if (!out) return fail(out.error());
  // Without a match ls-remote still succeeds but prints nothing, so the output decides.
  return !text::trim(*out).empty();
}

}  // namespace workspaces
