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

// The most of one file's diff text that the page is sent; a longer text is cut (cut_diff_text).
inline constexpr size_t kDiffTextLimit = 1u << 20;
// The first characters of the line that ends a cut diff text.
inline constexpr std::string_view kDiffCutMarker = "\\ Diff cut here: ";

// `diff` when it is at most kDiffTextLimit bytes; otherwise its first whole lines within the limit and
// the line "\ Diff cut here: <n> more bytes of this diff are not shown.".
std::string cut_diff_text(std::string diff);

// The arguments of the working-tree `git diff`: against the merge base of HEAD and its upstream (by
// its id) when the branch has an upstream, so that what the upstream gained since is not shown as the
// branch's own change; else against "HEAD" when there is one, else index against working tree (also
// for a null `repo`). The format options are added when git runs (pinned_diff_args).
std::vector<std::string> git_diff_base_args(git_repository* repo);
// The same after opening the repository at `repo_path` (index against working tree when it cannot be opened).
std::vector<std::string> git_diff_base_args(const std::filesystem::path& repo_path);

// Runs that `git diff` (files above kBigFileBytes shown as binary) and cuts its output into files, each
// text cut to kDiffTextLimit. Errors: "Failed to run git diff: <system
// error>", or git's trimmed standard error when it fails and prints one.
Result<std::vector<GitFileDiff>> collect_git_diffs_via_cli(const std::filesystem::path& repo_path);

// git's diff output cut into one `GitFileDiff` per file.
std::vector<GitFileDiff> parse_worktree_git_diff(std::string_view text);

// Untracked and newly added files as whole-file patches, made with libgit2 (a "diff --git" header
// is put in front where libgit2 gives none; files above kBigFileBytes as binary; each text cut to
// kDiffTextLimit). The error is the libgit2 error text.
Result<std::vector<GitFileDiff>> collect_untracked_git_diffs_libgit2(git_repository* repo);

// What `get_git_diffs` answers for a repository: git's files, then the untracked and new files
// that git did not list. Failures of either part leave that part empty.
std::vector<GitFileDiff> working_tree_diffs(const std::filesystem::path& repo_path);

// The files of commit `sha` against its first parent (an empty tree for a root commit), without
// rename detection, each text cut to kDiffTextLimit. Errors are libgit2 error texts.
Result<std::vector<GitCommitDiff>> commit_diffs(const std::filesystem::path& repo_path, const std::string& sha);

// Every file's patch of `diff` in one text: "=== <path> ===\n<patch>", two newlines between files.
std::string build_combined_diff(git_diff* diff);

// The changes a commit message describes, as one build_combined_diff text: the staged changes (HEAD's tree, or an
// empty tree before the first commit, against the index) when there are any, else the working tree's changes
// against the same tree, untracked files as whole added files. Empty for a clean repository; no size limit. The
// error is the libgit2 error text.
Result<std::string> collect_workspace_diff(const std::filesystem::path& repo_path);

}  // namespace git
