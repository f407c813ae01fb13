// Results of the git module as the web interface receives them. `GitFileStatus` and `GitStatus` are
// written with their keys sorted by name (they are generic JSON objects to the page); the others
// keep the order declared here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.h"

namespace git {

// One changed file: "A" added, "M" modified, "D" deleted, "R" renamed, "T" type changed.
struct GitFileStatus {
  std::string path;
  std::string status;
  int64_t additions = 0;
  int64_t deletions = 0;
  // Set (true) for an untracked file whose lines were not counted: a status lists many of them, and counts the
  // lines of the first kUntrackedCountedAtMost only (git/git_status.h). Absent otherwise.
  std::optional<bool> lines_unknown;
  bool operator==(const GitFileStatus&) const = default;
};

// The answer of `get_git_status`: each file once per section it is in (a file with staged and unstaged changes
// is on both sides). The page makes the one-entry-per-path list from these: the letter of the path's first
// entry in the order unstaged, staged, committed, pushed, and the lines of its entries that are not pushed
// (its pushed lines when it has no other); the totals are the sum of those lines.
struct GitStatus {
  std::string branch_name;  // HEAD's short name, "HEAD" when detached, "unknown" when unreadable
  std::vector<GitFileStatus> staged_files;
  std::vector<GitFileStatus> unstaged_files;
  std::vector<GitFileStatus> committed_files;
  std::vector<GitFileStatus> pushed_files;
  int64_t total_additions = 0;
  int64_t total_deletions = 0;
  bool operator==(const GitStatus&) const = default;
};

// One file's complete patch, its "diff --git" line included.
struct GitFileDiff {
  std::string path;
  std::string diff;
  bool operator==(const GitFileDiff&) const = default;
};

struct GitCommitDiff {
  std::string path;
  std::string status;
  std::string diff;
  bool operator==(const GitCommitDiff&) const = default;
};

// One element of `get_workspaces_pushed_totals`.
struct WorkspacePushedTotals {
  std::string workspace_id;
  int64_t additions = 0;
  int64_t deletions = 0;
  bool operator==(const WorkspacePushedTotals&) const = default;
};

}  // namespace git

JSON_READ_TYPE(git::GitFileStatus);
JSON_READ_TYPE(git::GitStatus);
JSON_READ_TYPE(git::GitFileDiff);
JSON_READ_TYPE(git::GitCommitDiff);
JSON_READ_TYPE(git::WorkspacePushedTotals);
