/*
 * Walks a folder tree depth first and leaves out what ignore rules exclude. The walk keeps a stack
 * of the ".ignore" files that apply to the current folder, and passes down the git repository
 * whose rules hold there. Each entry is checked against that stack from the innermost file
 * outwards, then against git, before the visitor sees it. Paths are compared part by part, so the
 * whole walk works on the canonical root, while the visitor gets paths built on the root as the
 * caller wrote it.
 */
#include "core/ignore_walk.h"

#include <fnmatch.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "core/file_io.h"
#include "core/git_libgit2.h"

namespace ignore_walk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIgnoreFile = ".ignore";

// Empty parts are dropped, so "/a//b/" gives "a" and "b". The parts are views into `text`, which
// must outlive them.
std::vector<std::string_view> split_path(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool match_segments(std::span<const std::string> pattern, std::span<const std::string_view> path) {
  if (pattern.empty()) return path.empty();
  if (pattern.front() == "**") {
    if (pattern.size() == 1) return !path.empty();  // a trailing "/**" matches what is inside, not the folder
    for (size_t skip = 0; skip <= path.size(); ++skip) {
      if (match_segments(pattern.subspan(1), path.subspan(skip))) return true;
    }
    return false;
  }
  if (path.empty()) return false;
  const std::string name(path.front());
  // Neither side holds a "/" here, so "*" cannot reach across folders even without FNM_PATHNAME.
  // The name is copied because fnmatch needs a terminating zero.
  return fnmatch(pattern.front().c_str(), name.c_str(), 0) == 0 && match_segments(pattern.subspan(1), path.subspan(1));
}

// A trailing run of spaces is dropped unless its first space is escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  // With two spaces after "a\" the last one goes and the escaped one stays; fnmatch later reads
  // the backslash and space as a plain space.
  while (line.ends_with(' ')) {
    if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
    line.remove_suffix(1);
  }
  return line;
}

// The ".ignore" file of one folder.
struct IgnoreFile {
  fs::path folder;  // canonical
  PatternList patterns;
};

std::optional<IgnoreFile> load_ignore_file(const fs::path& folder) {
  auto text = file_io::read_bytes(folder / kIgnoreFile);
  if (!text) return std::nullopt;
  return IgnoreFile{folder, PatternList(*text)};
}

// `path` relative to `base` with "/" separators; none when it is not below `base`.
std::optional<std::string> relative_below(const fs::path& path, const fs::path& base) {
  // Whole path parts are compared, so "/a/bc" is not below "/a/b". A path equal to `base` gives an
  // empty string, not none.
  auto [base_end, path_it] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  if (base_end != base.end()) return std::nullopt;
  std::string relative;
  for (; path_it != path.end(); ++path_it) {
    if (path_it->empty()) continue;
    if (!relative.empty()) relative += '/';
    relative += path_it->string();
  }
  return relative;
}

// A git repository whose rules apply below its working folder.
struct GitScope {
  libgit2::Repository repo;
  fs::path workdir;  // canonical
};

// Null means that no git rules apply: no repository was found, it has no working folder, or its
// path could not be resolved.
std::shared_ptr<GitScope> open_scope(const fs::path& folder, bool search_parents) {
  libgit2::ensure_initialized();
  git_repository* raw = nullptr;
  const unsigned flags = search_parents ? 0 : GIT_REPOSITORY_OPEN_NO_SEARCH;
  if (git_repository_open_ext(&raw, folder.c_str(), flags, nullptr) != 0) return nullptr;
  libgit2::Repository repo(raw);
  const char* workdir = git_repository_workdir(repo.get());
  if (workdir == nullptr) return nullptr;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(workdir, ec);
  if (ec) return nullptr;
  // A trailing "/" would leave an empty last part in the path, and relative_below would then find
  // nothing below this folder.
  if (!canonical.has_filename()) canonical = canonical.parent_path();
  return std::make_shared<GitScope>(GitScope{std::move(repo), std::move(canonical)});
}

// Holds references to the caller's options and visitor, so it must not outlive the call to walk.
class Walker {
 public:
  Walker(const Options& options, const std::function<Next(const Entry&)>& visit) : options_(options), visit_(visit) {}

  void run(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    fs::path canonical = fs::weakly_canonical(root, ec);
    if (ec) return;
    root_ = root;
    // The ignore files of the root's parent folders apply too, outermost first.
    std::vector<fs::path> parents;
    for (fs::path up = canonical.parent_path(); !up.empty(); up = up.parent_path()) {
      parents.push_back(up);
      // The parent of "/" is "/" itself, so without this break the loop would not end.
      if (up == up.root_path()) break;
    }
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      if (auto file = load_ignore_file(*it)) ignore_files_.push_back(std::move(*file));
    }
    (void)enter(canonical, fs::path(), 0, open_scope(canonical, true));
  }

 private:
  bool is_pruned(const std::string& name) const {
    return std::find(options_.pruned_names.begin(), options_.pruned_names.end(), name) != options_.pruned_names.end();
  }

  // The first verdict wins. A "!" pattern in a ".ignore" file therefore also overrides git's
  // rules, which are asked only when no ignore file has a say.
  bool is_ignored(const fs::path& path, bool is_dir, const std::shared_ptr<GitScope>& scope) const {
    for (auto it = ignore_files_.rbegin(); it != ignore_files_.rend(); ++it) {
      auto relative = relative_below(path, it->folder);
      if (!relative) continue;
      switch (it->patterns.match(*relative, is_dir)) {
        case PatternList::Verdict::Ignore: return true;
        case PatternList::Verdict::Keep: return false;
        // Leaves only the switch; the next outer file is asked.
        case PatternList::Verdict::None: break;
      }
    }
    if (!scope) return false;
    auto relative = relative_below(path, scope->workdir);
    if (!relative || relative->empty()) return false;
    // The closing "/" tells libgit2 that this is a folder, which patterns such as "build/" need.
    if (is_dir) *relative += '/';
    int ignored = 0;
    if (git_ignore_path_is_ignored(&ignored, scope->repo.get(), relative->c_str()) != 0) return false;
    return ignored == 1;
  }

  // Walks the entries of `folder`; false once the visitor has asked to stop.
  bool enter(const fs::path& folder, const fs::path& relative, size_t depth, std::shared_ptr<GitScope> scope) {
    // `depth` is that of the folder itself, 0 for the root. With a limit of 1 the root's children
    // are visited but not entered.
    if (depth >= options_.max_depth) return true;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return true;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    // The system lists entries in no fixed order, so the folder is read whole before the first
    // visit.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });

    bool has_ignore_file = false;
    if (auto file = load_ignore_file(folder)) {
      ignore_files_.push_back(std::move(*file));
      has_ignore_file = true;
    }
    // The root's own scope was opened by run, with a search upwards. ".git" may also be a plain
    // file, as in a linked worktree. If the nested repository cannot be opened, the outer scope
    // stays in force.
    if (depth > 0 && fs::exists(fs::symlink_status(folder / ".git", ec))) {
      if (auto nested = open_scope(folder, false)) scope = std::move(nested);
    }
    bool go_on = true;
    for (const auto& entry : entries) {
      if (!(go_on = visit_entry(entry, relative, depth + 1, scope))) break;
    }
    // Reached after a stop too, because the loop above breaks instead of returning; the stack must
    // match the folder the walk goes back to.
    if (has_ignore_file) ignore_files_.pop_back();
    return go_on;
  }

  bool visit_entry(const fs::directory_entry& entry, const fs::path& parent_relative, size_t depth,
                   const std::shared_ptr<GitScope>& scope) {
    std::error_code ec;
    const fs::file_type type = entry.symlink_status(ec).type();
    if (ec) return true;
    const std::string name = entry.path().filename().string();
    const bool is_dir = type == fs::file_type::directory;
    if (is_dir && is_pruned(name)) return true;
    // A link to a folder has the type symlink, so it is visited but never entered.
    if (!is_dir && !options_.yield_files && type != fs::file_type::symlink) return true;
    if (is_ignored(entry.path(), is_dir, scope)) return true;
    const fs::path relative = parent_relative / name;
    if (visit_({root_ / relative, relative, depth, type}) == Next::Stop) return false;
    if (!is_dir) return true;
    return enter(entry.path(), relative, depth, scope);
  }

  const Options& options_;
  const std::function<Next(const Entry&)>& visit_;
  fs::path root_;
  std::vector<IgnoreFile> ignore_files_;  // of the folders from the outermost parent down to the current one
};

}  // namespace

PatternList::PatternList(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_trailing_spaces(line);
    if (line.empty() || line.front() == '#') continue;
    Pattern pattern;
    if (line.front() == '!') {
      pattern.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      pattern.dir_only = true;
      while (line.ends_with('/')) line.remove_suffix(1);
    }
    // Tested once the closing slashes are gone but with a leading one still there: "build/"
    // matches at any level, "/build" only next to the ignore file.
    pattern.anchored = line.find('/') != std::string_view::npos;
    for (auto segment : split_path(line)) pattern.segments.emplace_back(segment);
    // Lines such as "/" or "!" leave nothing to match.
    if (pattern.segments.empty()) continue;
    patterns_.push_back(std::move(pattern));
  }
}

PatternList::Verdict PatternList::match(std::string_view relative, bool is_dir) const {
  const auto path = split_path(relative);
  if (path.empty()) return Verdict::None;
  // Later lines override earlier ones: after "*.log" and "!keep.log", the file keep.log is kept.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const bool matched = it->anchored ? match_segments(it->segments, path)
                                      : match_segments(it->segments, std::span(path).last(1));
    if (matched) return it->negated ? Verdict::Keep : Verdict::Ignore;
  }
  return Verdict::None;
}

void walk(const fs::path& root, const Options& options, const std::function<Next(const Entry&)>& visit) {
  Walker(options, visit).run(root);
}

}  // namespace ignore_walk
