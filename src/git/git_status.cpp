#include "git/git_status.h"

#include <unordered_map>

#include "core/text.h"
#include "core/utils.h"

namespace git {

namespace {

std::optional<std::string> status_entry_path(const git_status_entry* entry) {
  const git_diff_delta* delta = entry->head_to_index != nullptr ? entry->head_to_index : entry->index_to_workdir;
  if (delta == nullptr || delta->old_file.path == nullptr) return std::nullopt;
  std::string_view raw(delta->old_file.path);
  if (raw.empty() || !text::is_valid_utf8(raw)) return std::nullopt;
  return utils::normalize_git_path(std::string(raw));
}

}  // namespace

Result<std::vector<StatusItem>> read_status(git_repository* repo) {
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
  git_status_list* raw = nullptr;
  if (int rc = git_status_list_new(&raw, repo, &options); rc != 0) return fail(libgit2_error_text(rc));
  StatusList list(raw);
  std::vector<StatusItem> items;
  const size_t count = git_status_list_entrycount(list.get());
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (auto path = status_entry_path(entry)) items.push_back({std::move(*path), entry->status});
  }
  return items;
}

std::future<Result<std::vector<StatusItem>>> read_status_async(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  auto second = open_repository(workdir != nullptr ? workdir : git_repository_path(repo));
  // A layout that a second handle cannot open reads the status through the caller's handle, on
  // the caller's thread, when the answer is asked for.
  if (!second) return std::async(std::launch::deferred, [repo] { return read_status(repo); });
  return std::async(std::launch::async,
                    [second = std::move(*second)]() mutable { return read_status(second.get()); });
}

std::string status_branch_name(git_repository* repo) { return head_short_name(repo).value_or("unknown"); }

namespace {

// Added and deleted lines of every file of a diff, by path; a file whose lines cannot be counted
// is left out (and so counts 0 and 0).
std::unordered_map<std::string, LineCounts> counts_by_path(git_diff* diff) {
  std::unordered_map<std::string, LineCounts> out;
  const size_t count = git_diff_num_deltas(diff);
  for (size_t i = 0; i < count; ++i) {
    auto path = delta_path(git_diff_get_delta(diff, i));
    if (!path) continue;
    if (auto lines = entry_line_counts(diff, i)) {
      LineCounts& sum = out[*path];
      sum.additions += lines->additions;
      sum.deletions += lines->deletions;
    }
  }
  return out;
}

// Line counts of every staged file (HEAD tree, or an empty tree, to index) and every unstaged file
// (index to working tree, untracked content counted), from two whole diffs. Counting each path with
// diffs of its own would cost two diffs per changed file and, since libgit2 reads a pathspec as a
// pattern, count other files into a name that holds pattern characters.
struct SideCounts {
  std::unordered_map<std::string, LineCounts> staged;
  std::unordered_map<std::string, LineCounts> unstaged;
};

SideCounts side_counts(git_repository* repo, git_tree* head_tree) {
  SideCounts out;
  git_diff_options staged_options = diff_options(GIT_DIFF_INCLUDE_UNTRACKED);
  git_diff* raw = nullptr;
  if (git_diff_tree_to_index(&raw, repo, head_tree, nullptr, &staged_options) == 0) {
    Diff diff(raw);
    out.staged = counts_by_path(diff.get());
  }
  git_diff_options unstaged_options = diff_options(kDiffWithUntrackedContent);
  raw = nullptr;
  if (git_diff_index_to_workdir(&raw, repo, nullptr, &unstaged_options) == 0) {
    Diff diff(raw);
    out.unstaged = counts_by_path(diff.get());
  }
  return out;
}

LineCounts count_of(const std::unordered_map<std::string, LineCounts>& counts, const std::string& path) {
  auto it = counts.find(path);
  return it == counts.end() ? LineCounts{} : it->second;
}

std::string first_letter(unsigned flags, std::initializer_list<std::pair<unsigned, const char*>> order) {
  for (const auto& [flag, letter] : order) {
    if ((flags & flag) != 0) return letter;
  }
  return "";
}

constexpr std::initializer_list<std::pair<unsigned, const char*>> kIndexLetters = {
    {GIT_STATUS_INDEX_NEW, "A"}, {GIT_STATUS_INDEX_MODIFIED, "M"}, {GIT_STATUS_INDEX_DELETED, "D"},
    {GIT_STATUS_INDEX_RENAMED, "R"}, {GIT_STATUS_INDEX_TYPECHANGE, "T"}};
constexpr std::initializer_list<std::pair<unsigned, const char*>> kWorkTreeLetters = {
    {GIT_STATUS_WT_NEW, "A"}, {GIT_STATUS_WT_MODIFIED, "M"}, {GIT_STATUS_WT_DELETED, "D"},
    {GIT_STATUS_WT_RENAMED, "R"}, {GIT_STATUS_WT_TYPECHANGE, "T"}};

}  // namespace

Result<GitStatus> direct_status_listing(git_repository* repo) {
  auto pending = read_status_async(repo);
  auto tree = head_tree(repo);
  const SideCounts counts = side_counts(repo, tree ? tree->get() : nullptr);
  auto items = pending.get();
  if (!items) return fail(items.error());
  GitStatus status;
  for (const auto& [path, flags] : *items) {
    const bool is_staged = (flags & kIndexFlags) != 0, is_unstaged = (flags & kWorkTreeFlags) != 0;
    if (!is_staged && !is_unstaged) continue;
    LineCounts staged, unstaged;
    if (is_staged) {
      staged = count_of(counts.staged, path);
      status.staged_files.push_back({path, first_letter(flags, kIndexLetters), staged.additions, staged.deletions});
    }
    if (is_unstaged) {
      unstaged = count_of(counts.unstaged, path);
      status.unstaged_files.push_back(
          {path, first_letter(flags, kWorkTreeLetters), unstaged.additions, unstaged.deletions});
    }
    std::string letter = first_letter(flags, kWorkTreeLetters);
    if (letter.empty()) letter = first_letter(flags, kIndexLetters);
    GitFileStatus file{path, letter, staged.additions + unstaged.additions, staged.deletions + unstaged.deletions};
    status.total_additions += file.additions;
    status.total_deletions += file.deletions;
    status.files.push_back(std::move(file));
  }
  return status;
}

}  // namespace git
