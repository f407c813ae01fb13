// Per-file patch texts of the git module: the working-tree changes of a repository (against its
// upstream, else HEAD, plus untracked and newly added files) and the changes of one commit.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/git_libgit2.h"
#include "git/git_records.h"
#include "core/result.h"

namespace git {

// The arguments of the working-tree `git diff`: against "@{upstream}" when the branch has an
// upstream, else against "HEAD" when there is one, else index against working tree (also for a null
// `repo`).
std::vector<std::string> git_diff_base_args(git_repository* repo);
// The same after opening the repository at `repo_path` (index against working tree when it cannot be opened).
std::vector<std::string> git_diff_base_args(const std::filesystem::path& repo_path);

// Runs that `git diff` and cuts its output into files. Errors: "Failed to run git diff: <system
// error>", or git's trimmed standard error when it fails and prints one.
Result<std::vector<GitFileDiff>> collect_git_diffs_via_cli(const std::filesystem::path& repo_path);

// git's diff output cut into one `GitFileDiff` per file.
std::vector<GitFileDiff> parse_worktree_git_diff(std::string_view text);

// Untracked and newly added files as whole-file patches, made with libgit2 (a "diff --git" header
// is put in front where libgit2 gives none). The error is the libgit2 error text.
Result<std::vector<GitFileDiff>> collect_untracked_git_diffs_libgit2(git_repository* repo);

// What `get_git_diffs` answers for a repository: git's files, then the untracked and new files
// that git did not list. Failures of either part leave that part empty.
std::vector<GitFileDiff> working_tree_diffs(const std::filesystem::path& repo_path);

// The files of commit `sha` against its first parent (an empty tree for a root commit), without
// rename detection. Errors are libgit2 error texts.
Result<std::vector<GitCommitDiff>> commit_diffs(const std::filesystem::path& repo_path, const std::string& sha);

// Every file's patch of `diff` in one text: "=== <path> ===\n<patch>", two newlines between files.
std::string build_combined_diff(git_diff* diff);

// The changes a commit message describes, as one build_combined_diff text: the staged changes (HEAD's tree, or an
// empty tree before the first commit, against the index) when there are any, else the working tree's changes
// against the same tree, untracked files as whole added files. Empty for a clean repository; no size limit. The
// error is the libgit2 error text.
Result<std::string> collect_workspace_diff(const std::filesystem::path& repo_path);

}  // namespace git
