// Local git operations: the one git runner of the program, the choice of remote, the current branch's
// upstream and the one push of the application. The rest of the git module lives beside this file:
// status in git_status, patch texts in git_diff, the branch file-change ledger in git_ledger.
// Changes to the index, the working tree, the history and anything that talks to a remote go through
// the git program; reading the repository goes through libgit2.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "git/git_patch.h"
#include "platform/process.h"

struct git_repository;

namespace git {

// The one way the program starts git: "git" found on PATH, run in `repo_path` with `args`, standard
// input from `input` (else /dev/null), in a session of its own, with no time limit. Answers the run
// whatever git's exit status; the error is the system's text when git cannot be started.
Result<process::Output> run_git(const std::filesystem::path& repo_path, const std::vector<std::string>& args,
                                std::optional<std::string> input = std::nullopt);

// As run_git, for a run that reads the working tree for the page (a diff, a status): nothing the repository's own
// configuration names runs. The fsmonitor hook is off, hooks point nowhere, and every filter driver the
// configuration defines has no clean, smudge or process command (and is not required), passed as git's own
// command-line configuration, which wins over every file. The caller adds --no-ext-diff and --no-textconv to a
// diff (pinned_diff_args). Staging, committing, pushing and worktree add run what git runs for them; a patch made
// from such reads (a worktree's changes applied to its parent) is applied the same way, with `input` as standard
// input.
Result<process::Output> run_git_reading(const std::filesystem::path& repo_path, const std::vector<std::string>& args,
                                        std::optional<std::string> input = std::nullopt);

// As run_git_reading, for a git command that reads names only and no file's content (`ls-files --others`, which
// lists untracked files): no filter driver can run, so the configuration is not asked for them first, which saves
// a git run per call. The fsmonitor hook is off and hooks point nowhere.
Result<process::Output> run_git_listing(const std::filesystem::path& repo_path, const std::vector<std::string>& args);

// The error text of an unsuccessful run: trimmed stderr, else trimmed stdout, else "Git command failed.".
std::string git_failure_detail(const std::string& out, const std::string& err);

// The runners below answer or fail alike: git_failure_detail unless git exits 0, "Failed to run git: <system
// error>" when it cannot start. Each name says what a success answers.

// Standard output as raw bytes.
Result<std::string> run_git_bytes(const std::filesystem::path& repo_path, const std::vector<std::string>& args);

// Standard output as UTF-8 text (ill-formed bytes replaced), trimmed.
Result<std::string> run_git_text(const std::filesystem::path& repo_path, const std::vector<std::string>& args);

// Nothing: the output is dropped.
Result<void> run_git_checked(const std::filesystem::path& repo_path, const std::vector<std::string>& args);

// The arguments of a `git diff` whose patch the program reads or applies (`args` begin with "diff"), with
// the output format pinned whatever the user's git configuration says: paths quoted as the diff splitter
// reads them, no colour, "a/" and "b/" prefixes, no external diff program, no text conversion. With
// `big_files_as_binary`, files above kBigFileBytes are shown as binary (never for a patch to apply, which
// must carry their content).
std::vector<std::string> pinned_diff_args(const std::vector<std::string>& args, bool big_files_as_binary);

// How long a git run that talks to a remote may go without reporting anything before it is ended.
inline constexpr std::chrono::milliseconds kNetworkStallLimit = std::chrono::seconds(30);

// Runs git for work that talks to a remote: `args` begin with "pull", "push", "fetch", "clone" or
// "ls-remote". git is asked for its progress (all but ls-remote), and the run is ended when it has
// reported nothing for `stall_limit` ("git <subcommand> made no progress for <n> seconds and was
// stopped.") or at once when the program stops (end_network_runs). Otherwise as run_git_bytes, with
// git's progress lines left out of its failure text.
Result<std::string> run_git_network(const std::filesystem::path& repo_path, std::vector<std::string> args,
                                    std::chrono::milliseconds stall_limit = kNetworkStallLimit);

// Ends every git run of run_git_network, and every one started afterwards: called once when the program
// stops, so that no git talking to a remote outlives it.
void end_network_runs();

// git's standard error without its progress reports ("Receiving objects: 50% (1/2)", "remote:
// Counting objects: 3, done.", ...), which --progress adds and carriage returns overwrite on a terminal.
std::string without_progress_lines(std::string_view err);

// A remote name and a branch name (which may hold slashes), both non-empty.
struct UpstreamPair {
  std::string remote;
  std::string branch;
  bool operator==(const UpstreamPair&) const = default;
};

// "refs/remotes/origin/feature/x" or "origin/feature/x" -> (origin, feature/x); none when the name
// has no "/" or either side is empty.
std::optional<UpstreamPair> parse_upstream_ref(std::string_view name);

// The upstream of the branch HEAD is on; none for an unborn or detached HEAD or a branch without
// upstream. Failing to open the repository or to look the branch up answers the libgit2 error text.
Result<std::optional<UpstreamPair>> upstream_remote_and_branch(const std::filesystem::path& repo_path);

// Among remote names in byte order: "origin" when present, else the first name that is valid UTF-8;
// none when there is no such name or it is empty.
std::optional<std::string> choose_remote_name(const std::vector<std::string>& names);

// choose_remote_name over the repository's remotes; none when there is no remote to choose. The
// error is the libgit2 error text of reading the remote names.
Result<std::optional<std::string>> chosen_remote_name(git_repository* repo);

// "origin" when such a remote exists, else the first remote in byte order;
// "No git remote configured." when there is none.
Result<std::string> default_remote_name(const std::filesystem::path& repo_path);

// Pushes HEAD: to its upstream ("push", remote, "HEAD:<branch>") when the branch has one, else to the
// chosen remote with "push", "--set-upstream", remote, "HEAD". Never retried; a network run
// (run_git_network).
Result<void> push_with_upstream(const std::filesystem::path& repo_path);

}  // namespace git
