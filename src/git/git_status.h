// The working-tree status of a workspace's repository as the git panel shows it: the branch name,
// the changed files with their letters and line counts, grouped into staged, unstaged, committed
// and pushed, and the line totals.
#pragma once
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git_libgit2.h"
#include "git/git_patch.h"
#include "git/git_records.h"
#include "core/result.h"

namespace git {

// libgit2 status flags of the index side and of the working-tree side.
inline constexpr unsigned kIndexFlags = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                        GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE;
inline constexpr unsigned kWorkTreeFlags = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                           GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED;

// One changed path of the status list and its libgit2 status flags.
struct StatusItem {
  std::string path;  // "/" separated; the old path of a rename
  unsigned flags = 0;
};

// The status list: untracked files (recursing into folders), renames detected between HEAD and
// index and between index and working tree, no ignored files. Entries whose path is empty or not
// valid UTF-8 are left out; an entry's path is the old path of its HEAD-to-index change, else of
// its index-to-working-tree change. The error is the libgit2 error text.
Result<std::vector<StatusItem>> read_status(git_repository* repo);

// The same, read on a thread of its own through a second handle on the repository, so that the
// caller can diff the working tree meanwhile (each is a full scan of the working tree).
std::future<Result<std::vector<StatusItem>>> read_status_async(git_repository* repo);

// HEAD's short name, or "unknown" when HEAD cannot be read.
std::string status_branch_name(git_repository* repo);

// The status read straight from the repository, without the branch file-change ledger: committed
// and pushed lists stay empty; a file counts its staged and its unstaged lines. The error is the libgit2 error text of the status read.
Result<GitStatus> direct_status_listing(git_repository* repo);

}  // namespace git
