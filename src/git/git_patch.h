// Per-file pieces of a libgit2 diff, shared by the status, the patch texts and the ledger: the
// file's path, its one-letter kind of change, its patch text and its line counts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/git_libgit2.h"
#include "core/result.h"

namespace git {

// Files above this size count as binary everywhere the program counts lines or shows patches: they are
// never read whole into memory.
inline constexpr uint64_t kBigFileBytes = 8u << 20;

// Diff options with `flags` set, "a/" and "b/" as path prefixes whatever the git configuration says,
// files above kBigFileBytes taken as binary, and libgit2's defaults otherwise.
git_diff_options diff_options(uint32_t flags);

// Diff flags: include untracked files, recurse into untracked folders, show their content.
inline constexpr uint32_t kDiffWithUntrackedContent =
    GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;

// The path of a diff entry: the new file's, else the old file's, as UTF-8 text (ill-formed bytes
// replaced) with "/" separators; none when the entry names neither.
std::optional<std::string> delta_path(const git_diff_delta* delta);

// "A" added, "D" deleted, "M" modified, "R" renamed, "T" type change; "M" for every other kind.
std::string change_letter(git_delta_t status);

// The patch of entry `index`; none when libgit2 makes none (or fails to).
std::optional<libgit2::Patch> entry_patch(git_diff* diff, size_t index);

// libgit2's text of a patch: headers and hunks in git's format (a one-line note for binary
// content), as UTF-8 text. The error is the libgit2 error text.
Result<std::string> diff_patch_to_string(git_patch* patch);

// The patch text of entry `index`; none when there is no patch, no text or only white space.
std::optional<std::string> entry_patch_text(git_diff* diff, size_t index);

struct LineCounts {
  int64_t additions = 0;
  int64_t deletions = 0;
};

// Added and deleted lines of entry `index`: 0 and 0 when libgit2 makes no patch for it (a failure to
// make one included); the libgit2 error text when the lines cannot be counted.
Result<LineCounts> entry_line_counts(git_diff* diff, size_t index);

}  // namespace git
