// A directory walk that honours ignore rules the way code-search tools do: ".ignore" files
// anywhere, and inside a git repository also git's own rules (".gitignore" files, the repository's
// exclude file and the global excludes file, read through libgit2). Ignore files of the root's
// parent folders count too. An ignored folder is neither yielded nor entered.
//
// The walk is depth first, each folder's entries in byte order of their names, and never follows
// symbolic links. Entries that cannot be read are passed over without a report.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace ignore_walk {

struct Options {
  bool yield_files = true;   // false: only folders (and links) are looked at, which saves the file checks
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();  // the root's children are level 1
  std::vector<std::string> pruned_names;  // folders of exactly these names are neither yielded nor entered
};

struct Entry {
  std::filesystem::path path;      // the root joined with `relative`
  std::filesystem::path relative;  // to the root
  std::size_t depth = 0;
  std::filesystem::file_type type = std::filesystem::file_type::none;  // of the entry itself, links not followed
};

enum class Next { Continue, Stop };

// Calls `visit` with every entry below `root` (not the root itself) until it answers Stop. A root that
// is not a folder yields nothing.
void walk(const std::filesystem::path& root, const Options& options, const std::function<Next(const Entry&)>& visit);

// One ignore file's patterns in git's syntax, matched against paths relative to the file's folder.
class PatternList {
 public:
  explicit PatternList(std::string_view text);

  enum class Verdict { None, Ignore, Keep };
  // The verdict of the last pattern that matches `relative` ("/"-separated), None without a match.
  Verdict match(std::string_view relative, bool is_dir) const;

 private:
  struct Pattern {
    std::vector<std::string> segments;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // holds a "/": matched against the whole path, else against the last name
  };
  std::vector<Pattern> patterns_;
};

}  // namespace ignore_walk
