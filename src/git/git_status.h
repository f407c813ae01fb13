// The working-tree status of a workspace's repository as the git panel shows it: the branch name,
// the changed files with their letters and line counts, grouped into staged, unstaged, committed
// and pushed, and the line totals. What is read agrees with `git status --porcelain=v2 -uall`: a file
// with staged and unstaged changes is on both sides, a staged rename is one entry under its new path,
// binary files and pure renames are listed with 0 and 0 lines, untracked files are added ("A").
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/git_libgit2.h"
#include "core/result.h"
#include "git/git_patch.h"
#include "git/git_records.h"

namespace git {

// The changes read from the repository, each list in path order with "/" separated paths:
// - staged: HEAD's tree (an empty tree before the first commit) to the index, renames paired;
// - unstaged: the index to the working tree, untracked files (in every folder, as the git program lists them)
//   as "A" with all of their lines added, counted by a scan of the file (never a patch), and 0 and 0 for a
//   binary file or one above kBigFileBytes; past the first kUntrackedCountedAtMost untracked files (in git's
//   path order) the lines are not counted: 0 and 0 with `lines_unknown` set;
// - committed: on a branch with an upstream, what its commits add on top of where they left the
//   upstream (the merge base of HEAD and the upstream, to HEAD), renames paired; else empty.
// Conflicted and unreadable entries are left out. The error is the libgit2 error text, or git's when the
// untracked files cannot be listed.
inline constexpr size_t kUntrackedCountedAtMost = 500;

struct LiveStatus {
  std::vector<GitFileStatus> staged;
  std::vector<GitFileStatus> unstaged;
  std::vector<GitFileStatus> committed;
  bool has_upstream = false;
};
Result<LiveStatus> read_live_status(git_repository* repo);

// The commit the branch's own work starts from: the merge base of HEAD and its upstream; none without
// an upstream (unborn or detached HEAD included) or when the two share no history.
std::optional<git_oid> upstream_merge_base(git_repository* repo);

// Lines of a file that git does not track, counted as git counts a new file's lines: every line, a last
// one without a newline included. 0 and 0 for a binary file (a NUL byte in its first 8000 bytes), one
// above kBigFileBytes, anything but a regular file or a symbolic link (one line, its target), and a file
// that cannot be read.
LineCounts untracked_line_counts(const std::filesystem::path& file);

// HEAD's short name, or "unknown" when HEAD cannot be read.
std::string status_branch_name(git_repository* repo);

// The status without the branch file-change ledger: committed and pushed lists stay empty; the totals are the
// lines of both sides added up.
GitStatus direct_status(const LiveStatus& live);

// read_live_status and direct_status; the error is the libgit2 error text.
Result<GitStatus> direct_status_listing(git_repository* repo);

}  // namespace git
