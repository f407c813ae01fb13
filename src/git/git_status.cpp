#include "git/git_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "core/text.h"
#include "core/utils.h"
#include "git/git.h"

namespace git {

namespace {

// git's own test for binary content: a NUL byte among the first 8000 bytes.
constexpr size_t kBinaryProbeBytes = 8000;

using Files = std::vector<GitFileStatus>;

bool path_before(const GitFileStatus& a, const GitFileStatus& b) { return a.path < b.path; }

void sort_by_path(Files& files) { std::ranges::sort(files, path_before); }

bool is_listed_kind(git_delta_t status) {
  return status != GIT_DELTA_CONFLICTED && status != GIT_DELTA_UNREADABLE && status != GIT_DELTA_IGNORED &&
         status != GIT_DELTA_UNMODIFIED;
}

// Pairs the deleted and added files of `diff` that are renames of each other, at git's default similarity.
Result<void> pair_renames(git_diff* diff) {
  git_diff_find_options options;
  git_diff_find_options_init(&options, GIT_DIFF_FIND_OPTIONS_VERSION);
  options.flags = GIT_DIFF_FIND_RENAMES;
  if (int rc = git_diff_find_similar(diff, &options); rc != 0) return fail(libgit2::error_text(rc));
  return {};
}

// One listed entry per delta of `diff`, lines counted from the entry's patch.
Result<Files> patched_files(git_diff* diff) {
  Files files;
  const size_t count = git_diff_num_deltas(diff);
  files.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff, i);
    if (!is_listed_kind(delta->status)) continue;
    auto path = delta_path(delta);  // where the file is now: the new path of a rename
    if (!path) continue;
    auto lines = entry_line_counts(diff, i);
    if (!lines) return fail(lines.error());
    files.push_back({std::move(*path), change_letter(delta->status), lines->additions, lines->deletions});
  }
  sort_by_path(files);
  return files;
}

Result<libgit2::Diff> tree_to_index(git_repository* repo, git_tree* head) {
  const git_diff_options options = diff_options(GIT_DIFF_INCLUDE_TYPECHANGE);
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_index(&raw, repo, head, nullptr, &options); rc != 0) {
    return fail(libgit2::error_text(rc));
  }
  libgit2::Diff diff(raw);
  if (auto paired = pair_renames(diff.get()); !paired) return fail(paired.error());
  return diff;
}

enum class FileKind { Regular, Link, Other };

// The lines of an untracked file of `kind` and `size` as the working-tree scan found it (see
// untracked_line_counts). Reads in blocks: a file that grew above kBigFileBytes since counts 0 and 0, and a
// regular file replaced by something else since is never waited on.
// `file` is taken relative to the open folder `folder` (or the current folder for AT_FDCWD).
LineCounts counted_lines(int folder, const char* file, FileKind kind, uint64_t size) {
  // git shows a symbolic link as one line, its target.
  if (kind == FileKind::Link) return {1, 0};
  if (kind != FileKind::Regular || size > kBigFileBytes) return {};
  const int fd = ::openat(folder, file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  int64_t lines = 0;
  uint64_t seen = 0;
  char last = '\n';
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const auto bytes = static_cast<size_t>(got);
    if (seen < kBinaryProbeBytes && std::memchr(buffer, '\0', std::min<uint64_t>(bytes, kBinaryProbeBytes - seen)) != nullptr) {
      ::close(fd);
      return {};
    }
    lines += std::count(buffer, buffer + bytes, '\n');
    last = buffer[bytes - 1];
    seen += bytes;
    if (seen > kBigFileBytes) {
      ::close(fd);
      return {};
    }
    // A regular file reads short only at its end: no further read needed to see it.
    if (bytes < sizeof buffer) break;
  }
  ::close(fd);
  if (last != '\n') ++lines;
  return {lines, 0};
}

// The folder of the working tree that the files counted last lie in, kept open while the next ones lie there
// too (the scan lists them folder by folder): opening a file then looks up its name alone, not its whole path.
class OpenFolder {
 public:
  explicit OpenFolder(std::string_view workdir) : workdir_(workdir) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The folder of `relative` (a "/" separated path below the working tree) and the name of the file in it; the
  // folder is -1 when it cannot be opened.
  std::pair<int, const char*> parent_of(const char* relative) {
    const char* slash = std::strrchr(relative, '/');
    const std::string_view folder = slash != nullptr ? std::string_view(relative, slash - relative) : std::string_view();
    if (fd_ < 0 || folder != folder_) {
      if (fd_ >= 0) ::close(fd_);
      folder_ = folder;
      fd_ = ::open((workdir_ + folder_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return {fd_, slash != nullptr ? slash + 1 : relative};
  }

 private:
  std::string workdir_;  // ends with "/"
  std::string folder_;
  int fd_ = -1;
};

// Untracked files from which on their lines are counted on several threads.
constexpr size_t kParallelCountFrom = 64;
// At most this many threads count lines, each taking this many files at a time.
constexpr unsigned kMaxCountThreads = 8;
constexpr size_t kFilesPerTake = 32;

// Runs `count_some(begin, end)` over the indices below `count`: on the calling thread for a few, else on a bounded
// number of threads that take the next few as they finish theirs.
template <class CountSome>
void count_each(size_t count, const CountSome& count_some) {
  const unsigned threads = std::min<unsigned>(kMaxCountThreads, std::max(1u, std::thread::hardware_concurrency()));
  if (count < kParallelCountFrom || threads == 1) {
    count_some(0, count);
    return;
  }
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t begin = next.fetch_add(kFilesPerTake); begin < count; begin = next.fetch_add(kFilesPerTake)) {
      count_some(begin, std::min(count, begin + kFilesPerTake));
    }
  };
  std::vector<std::jthread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

// The files git does not track and does not ignore, each by its path below the working tree as git gives it, as
// git lists them (`git ls-files --others --exclude-standard`: every file of an untracked folder, a nested
// repository as its folder): git reads the folders of the working tree several times faster than libgit2's
// scan, which stats every untracked file from one thread. Nothing the repository's configuration names runs.
Result<std::vector<std::string>> untracked_paths(const char* workdir) {
  auto listed = run_git_listing(workdir, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!listed) return fail("Failed to run git: " + listed.error());
  if (!listed->success()) return fail(git_failure_detail(listed->out, listed->err));
  std::vector<std::string> paths;
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view path = rest.substr(0, end);
    if (!path.empty()) paths.emplace_back(path);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // git lists them in order already; sorting 20,000 paths again would cost more than checking.
  if (!std::ranges::is_sorted(paths)) std::ranges::sort(paths);
  return paths;
}

// The kind and size of `name` in the open folder `folder`, without following a symbolic link.
std::pair<FileKind, uint64_t> kind_and_size(int folder, const char* name) {
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return {FileKind::Other, 0};
  const FileKind kind = S_ISLNK(info.st_mode) ? FileKind::Link : S_ISREG(info.st_mode) ? FileKind::Regular : FileKind::Other;
  return {kind, static_cast<uint64_t>(info.st_size)};
}

// Index to working tree: tracked files by their patches (libgit2), untracked ones as git lists them, their lines
// counted by a scan of the file. The patches are made on this thread, which alone uses the repository handle; the
// untracked files are plain files, counted in parallel when there are many.
Result<Files> unstaged_files(git_repository* repo) {
  const git_diff_options options = diff_options(GIT_DIFF_INCLUDE_TYPECHANGE);
  git_diff* raw = nullptr;
  if (int rc = git_diff_index_to_workdir(&raw, repo, nullptr, &options); rc != 0) return fail(libgit2::error_text(rc));
  libgit2::Diff diff(raw);
  Files files;
  const size_t count = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (!is_listed_kind(delta->status)) continue;
    auto path = delta_path(delta);  // where the file is now: the new path of a rename
    if (!path) continue;
    auto lines = entry_line_counts(diff.get(), i);
    if (!lines) return fail(lines.error());
    files.push_back({std::move(*path), change_letter(delta->status), lines->additions, lines->deletions});
  }
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) {
    sort_by_path(files);
    return files;
  }
  auto untracked = untracked_paths(workdir);
  if (!untracked) return fail(untracked.error());
  const size_t first_untracked = files.size();
  files.reserve(files.size() + untracked->size());
  for (const auto& path : *untracked) files.push_back({utils::git_path_text(path), "A", 0, 0});
  // Lines are counted for the first untracked files only: git lists thousands of them (a build folder not yet
  // ignored) without reading any, and the page shows a screenful at a time.
  const size_t counted = std::min(untracked->size(), kUntrackedCountedAtMost);
  for (size_t i = first_untracked + counted; i < files.size(); ++i) files[i].lines_unknown = true;
  count_each(counted, [&](size_t begin, size_t end) {
    OpenFolder folder(workdir);
    for (size_t i = begin; i < end; ++i) {
      GitFileStatus& file = files[first_untracked + i];
      const auto [parent, name] = folder.parent_of((*untracked)[i].c_str());
      if (parent < 0) continue;
      const auto [kind, size] = kind_and_size(parent, name);
      const LineCounts lines = counted_lines(parent, name, kind, size);
      file.additions = lines.additions;
      file.deletions = lines.deletions;
    }
  });
  // Two runs in path order (the untracked one mostly is already), merged in one pass.
  const auto middle = files.begin() + static_cast<std::ptrdiff_t>(first_untracked);
  std::sort(files.begin(), middle, path_before);
  if (!std::is_sorted(middle, files.end(), path_before)) std::sort(middle, files.end(), path_before);
  std::inplace_merge(files.begin(), middle, files.end(), path_before);
  return files;
}

Result<Files> committed_files(git_repository* repo, const git_oid& base, git_tree* head) {
  git_commit* commit_raw = nullptr;
  if (int rc = git_commit_lookup(&commit_raw, repo, &base); rc != 0) return fail(libgit2::error_text(rc));
  libgit2::Commit commit(commit_raw);
  git_tree* base_raw = nullptr;
  if (int rc = git_commit_tree(&base_raw, commit.get()); rc != 0) return fail(libgit2::error_text(rc));
  libgit2::Tree base_tree(base_raw);
  const git_diff_options options = diff_options(GIT_DIFF_INCLUDE_TYPECHANGE);
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw, repo, base_tree.get(), head, &options); rc != 0) {
    return fail(libgit2::error_text(rc));
  }
  libgit2::Diff diff(raw);
  if (auto paired = pair_renames(diff.get()); !paired) return fail(paired.error());
  return patched_files(diff.get());
}

}  // namespace

std::optional<git_oid> upstream_merge_base(git_repository* repo) {
  auto upstream = libgit2::head_upstream(repo);
  if (!upstream || !*upstream) return std::nullopt;
  const git_oid* upstream_id = git_reference_target(upstream->value().get());
  git_oid head_id;
  if (upstream_id == nullptr || git_reference_name_to_id(&head_id, repo, "HEAD") != 0) return std::nullopt;
  git_oid base;
  if (git_merge_base(&base, repo, &head_id, upstream_id) != 0) return std::nullopt;
  return base;
}

LineCounts untracked_line_counts(const std::filesystem::path& file) {
  const auto [kind, size] = kind_and_size(AT_FDCWD, file.c_str());
  return counted_lines(AT_FDCWD, file.c_str(), kind, size);
}

Result<LiveStatus> read_live_status(git_repository* repo) {
  LiveStatus live;
  auto head = libgit2::head_tree(repo);
  git_tree* head_raw = head ? head->get() : nullptr;

  auto staged_diff = tree_to_index(repo, head_raw);
  if (!staged_diff) return fail(staged_diff.error());
  auto staged = patched_files(staged_diff->get());
  if (!staged) return fail(staged.error());
  live.staged = std::move(*staged);

  auto unstaged = unstaged_files(repo);
  if (!unstaged) return fail(unstaged.error());
  live.unstaged = std::move(*unstaged);

  if (auto base = upstream_merge_base(repo); base && head) {
    live.has_upstream = true;
    auto committed = committed_files(repo, *base, head_raw);
    if (!committed) return fail(committed.error());
    live.committed = std::move(*committed);
  }
  return live;
}

std::string status_branch_name(git_repository* repo) { return libgit2::head_short_name(repo).value_or("unknown"); }

GitStatus direct_status(const LiveStatus& live) {
  GitStatus status;
  status.staged_files = live.staged;
  status.unstaged_files = live.unstaged;
  for (const auto& side : {&live.staged, &live.unstaged}) {
    for (const auto& file : *side) {
      status.total_additions += file.additions;
      status.total_deletions += file.deletions;
    }
  }
  return status;
}

Result<GitStatus> direct_status_listing(git_repository* repo) {
  auto live = read_live_status(repo);
  if (!live) return fail(live.error());
  return direct_status(*live);
}

}  // namespace git
