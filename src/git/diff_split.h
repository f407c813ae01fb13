// The one splitter of unified git diffs: cuts the output of `git diff` (or `gh pr diff`) into one
// patch per file. Every place that shows per-file patches goes through it, so that paths with
// spaces, quoted non-ASCII names, renames and CRLF line ends are read the same way everywhere.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diff_split {

// One file's section of a diff.
struct FilePatch {
  std::string path;    // the path after the change; the path before it for a deleted file
  std::string status;  // "A" added, "D" deleted, "R" renamed, "M" anything else
  std::string diff;    // the section's lines from its "diff --git " line on, joined with "\n"
};

// Cuts `text` at each line that begins with "diff --git ". Lines end at "\n" (a "\r" before it is
// dropped). Lines before the first header are dropped; a section without a path, or whose text is
// only white space, adds nothing. Never fails.
std::vector<FilePatch> split_files(std::string_view text);

// The old and new path named by the rest of a "diff --git " header line, each without its one
// "a/" or "b/" prefix; none where the header does not name it.
struct HeaderPaths {
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
};
HeaderPaths parse_header_paths(std::string_view rest);

// A path as git writes it: C-style quoted ("\"a/\\303\\244.txt\"") or as is. Quoted names are
// unescaped and decoded as UTF-8 (ill-formed bytes replaced); none for a broken quoted name.
std::optional<std::string> unquote_path(std::string_view written);

}  // namespace diff_split
