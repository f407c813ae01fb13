/*
 * Builds patch texts by two routes: the git command line for the working tree against its base,
 * and libgit2 for new files, single commits and the combined text. working_tree_diffs joins the
 * routes, with git's list first and libgit2 filling in new files that it lacks. Patches in the
 * per-file lists are shortened by cut_diff_text, while build_combined_diff and
 * collect_workspace_diff keep the whole text. The libgit2 code walks a diff by delta index and
 * leaves out an entry that has no path or no patch text.
 */
#include "git/git_diff.h"

#include <set>

#include <fmt/format.h>

#include "git/diff_split.h"
#include "git/git_patch.h"
#include "core/text.h"
#include "git/git.h"
#include "git/git_status.h"

namespace git {

std::string cut_diff_text(std::string diff) {
  if (diff.size() <= kDiffTextLimit) return diff;
  // Cut after the last whole line that fits, else (one very long line) at a character boundary.
  size_t cut = diff.rfind('\n', kDiffTextLimit - 1);
  // The search starts at kDiffTextLimit - 1, so a line feed found there still fits within the
  // limit.
  if (cut == std::string::npos) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
    // kDiffTextLimit - 1, the byte at the limit is such a one, the loop steps back once, and the
    // whole character is left out.
    cut = kDiffTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(diff[cut]) & 0xC0) == 0x80) --cut;
  }
  const size_t left_out = diff.size() - cut;
  diff.resize(cut);
  // Cutting at a line feed drops that line feed as well. It is put back here so that the marker
  // starts its own line; an empty rest needs none.
  if (!diff.empty() && diff.back() != '\n') diff.push_back('\n');
  diff += fmt::format("{}{} more bytes of this diff are not shown.", kDiffCutMarker, left_out);
  return diff;
}

// Gives one of three forms: "diff <sha> ...", "diff HEAD ..." or plain "diff ...".
std::vector<std::string> git_diff_base_args(git_repository* repo) {
  std::vector<std::string> args = {"diff"};
  if (repo != nullptr) {
    if (auto base = upstream_merge_base(repo)) {
      char sha[GIT_OID_HEXSZ + 1] = {};
      git_oid_tostr(sha, sizeof sha, &*base);
      args.emplace_back(sha);
    } else if (libgit2::head_tree(repo)) {
      // HEAD is named only when it has a tree, because git rejects it as a revision before the
      // first commit.
      args.push_back("HEAD");
    }
  }
  // --no-ext-diff keeps a configured external diff program from replacing the patch format that
  // the splitter reads; -M shows a moved file as a rename.
  args.insert(args.end(), {"--patch", "--no-ext-diff", "-M"});
  return args;
}

std::vector<std::string> git_diff_base_args(const std::filesystem::path& repo_path) {
  auto repo = libgit2::open_repository(repo_path);
  return git_diff_base_args(repo ? repo->get() : nullptr);
}

namespace {

// Runs `git diff` with `args` (its format pinned) in `repo_path` and cuts its output into files.
Result<std::vector<GitFileDiff>> run_git_diff(const std::filesystem::path& repo_path, const std::vector<std::string>& args) {
  auto output = run_git_reading(repo_path, pinned_diff_args(args, true));
  if (!output) return fail("Failed to run git diff: " + output.error());
  // A failed run that prints nothing on standard error is not an error here: whatever it wrote to
  // standard output is still parsed.
  if (!output->success()) {
    std::string err(text::trim(text::to_utf8_lossy(output->err)));
    if (!err.empty()) return fail(std::move(err));
  }
  auto files = parse_worktree_git_diff(text::to_utf8_lossy(output->out));
  // Cut after the split, so that one huge file does not use up the room of the files behind it.
  for (auto& file : files) file.diff = cut_diff_text(std::move(file.diff));
  return files;
}

}  // namespace

Result<std::vector<GitFileDiff>> collect_git_diffs_via_cli(const std::filesystem::path& repo_path) {
  return run_git_diff(repo_path, git_diff_base_args(repo_path));
}

std::vector<GitFileDiff> parse_worktree_git_diff(std::string_view text) {
  std::vector<GitFileDiff> out;
  for (auto& file : diff_split::split_files(text)) out.push_back({std::move(file.path), std::move(file.diff)});
  return out;
}

namespace {

// Paths that are new in the index or in the working tree (untracked), "/" separated.
std::set<std::string> new_paths(git_repository* repo) {
  // A failed status listing gives an empty set, and the caller then answers no new files rather
  // than an error.
  std::set<std::string> paths;
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  // Without the recursion an untracked folder would be one entry, and its files would not match
  // the paths of the diff.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw = nullptr;
  if (git_status_list_new(&raw, repo, &options) != 0) return paths;
  libgit2::StatusList list(raw);
  const size_t count = git_status_list_entrycount(list.get());
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if ((entry->status & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW)) == 0) continue;
    // A file new in the index has a head_to_index delta; an untracked one has only
    // index_to_workdir.
    const git_diff_delta* delta = entry->head_to_index != nullptr ? entry->head_to_index : entry->index_to_workdir;
    if (delta == nullptr) continue;
    if (auto path = delta_path(delta)) paths.insert(std::move(*path));
  }
  return paths;
}

}  // namespace

Result<std::vector<GitFileDiff>> collect_untracked_git_diffs_libgit2(git_repository* repo) {
  // The diff and the status list each reload the index when its file has changed on disk.
  auto base = libgit2::head_tree(repo);
  const git_diff_options options = diff_options(kDiffWithUntrackedContent);
  git_diff* raw = nullptr;
  // A null tree stands for an empty one, so before the first commit each file counts as added.
  if (int rc = git_diff_tree_to_workdir_with_index(&raw, repo, base ? base->get() : nullptr, &options); rc != 0) {
    return fail(libgit2::error_text(rc));
  }
  libgit2::Diff diff(raw);
  // The diff also holds modified and deleted files; this set narrows it to the new ones.
  const std::set<std::string> wanted = new_paths(repo);
  std::vector<GitFileDiff> out;
  const size_t count = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    auto path = delta_path(delta);
    if (!path || !wanted.contains(*path)) continue;
    if (delta->new_file.size > kBigFileBytes) {
      // libgit2 leaves a file it did not load without its mode and names: git's own form of a big new file.
      const unsigned mode = delta->new_file.mode != 0 ? delta->new_file.mode : 0100644;
      // The mode is printed in octal, so 0100644 comes out as "100644".
      out.push_back({*path, fmt::format("diff --git a/{0} b/{0}\nnew file mode {1:o}\nBinary files /dev/null and b/{0} "
                                        "differ\n",
                                        *path, mode)});
      continue;
    }
    auto text = entry_patch_text(diff.get(), i);
    if (!text) continue;
    if (text->starts_with("diff --git ")) {
      out.push_back({std::move(*path), cut_diff_text(std::move(*text))});
      continue;
    }
    std::string header = "diff --git a/" + *path + " b/" + *path + "\nnew file mode 100644\n";
    // The two file name lines are added only when the text has none, so that they do not appear
    // twice.
    if (text->find("--- ") == std::string::npos) header += "--- /dev/null\n+++ b/" + *path + "\n";
    out.push_back({*path, cut_diff_text(header + *text)});
  }
  return out;
}

std::vector<GitFileDiff> working_tree_diffs(const std::filesystem::path& repo_path) {
  // One handle serves the choice of base and the untracked files; without one git still diffs the
  // index against the working tree.
  auto repo = libgit2::open_repository(repo_path);
  git_repository* handle = repo ? repo->get() : nullptr;
  // An error of the git run becomes an empty list, so the new files below can still be answered.
  std::vector<GitFileDiff> out =
      run_git_diff(repo_path, git_diff_base_args(handle)).value_or(std::vector<GitFileDiff>{});
  if (handle == nullptr) return out;
  std::set<std::string> listed;
  for (const auto& file : out) listed.insert(file.path);
  auto added = collect_untracked_git_diffs_libgit2(handle);
  if (!added) return out;
  for (auto& file : *added) {
    // A newly staged file can come from both routes. insert reports false for a path already
    // listed, so git's version stays and the second is dropped.
    if (listed.insert(file.path).second) out.push_back(std::move(file));
  }
  return out;
}

Result<std::vector<GitCommitDiff>> commit_diffs(const std::filesystem::path& repo_path, const std::string& sha) {
  auto repo = libgit2::open_repository(repo_path);
  if (!repo) return fail(repo.error());
  git_oid oid;
  // A shortened id parses too, padded with zeros: "abc123" becomes abc123000... The lookup below
  // wants the exact id, so it normally fails for such input. Callers should pass the full id.
  if (int rc = git_oid_fromstrn(&oid, sha.data(), sha.size()); rc != 0) return fail(libgit2::error_text(rc));
  git_commit* commit_raw = nullptr;
  if (int rc = git_commit_lookup(&commit_raw, repo->get(), &oid); rc != 0) return fail(libgit2::error_text(rc));
  libgit2::Commit commit(commit_raw);
  const git_diff_options options = diff_options(0);
  auto diff = libgit2::diff_against_first_parent(repo->get(), commit.get(), &options);
  if (!diff) return fail(diff.error());
  std::vector<GitCommitDiff> out;
  const size_t count = git_diff_num_deltas(diff->get());
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    auto path = delta_path(delta);
    if (!path) continue;
    auto text = entry_patch_text(diff->get(), i);
    if (!text) continue;
    // The letter comes from the delta's status; without rename detection a moved file gives two
    // entries, one deleted and one added.
    out.push_back({std::move(*path), change_letter(delta->status), cut_diff_text(std::move(*text))});
  }
  return out;
}

std::string build_combined_diff(git_diff* diff) {
  std::string out;
  const size_t count = git_diff_num_deltas(diff);
  for (size_t i = 0; i < count; ++i) {
    auto path = delta_path(git_diff_get_delta(diff, i));
    if (!path) continue;
    auto text = entry_patch_text(diff, i);
    if (!text) continue;
    // The separator goes in front of each patch but the first one written, so skipped entries
    // leave no stray blank lines.
    if (!out.empty()) out += "\n\n";
    out += "=== " + *path + " ===\n" + *text;
  }
  return out;
}

Result<std::string> collect_workspace_diff(const std::filesystem::path& repo_path) {
  auto repo = libgit2::open_repository(repo_path);
  if (!repo) return fail(repo.error());
  const std::optional<libgit2::Tree> base = libgit2::head_tree(repo->get());
  git_tree* base_tree = base ? base->get() : nullptr;
  git_index* index_raw = nullptr;
  if (int rc = git_repository_index(&index_raw, repo->get()); rc != 0) return fail(libgit2::error_text(rc));
  libgit2::Index index(index_raw);

  git_diff* raw = nullptr;
  const git_diff_options staged_options = diff_options(GIT_DIFF_NORMAL);
  if (int rc = git_diff_tree_to_index(&raw, repo->get(), base_tree, index.get(), &staged_options); rc != 0) {
    return fail(libgit2::error_text(rc));
  }
  // The temporary Diff frees the raw diff at the end of this statement, after the text has been
  // built. That is why raw can be used again for the second diff.
  std::string staged = build_combined_diff(libgit2::Diff(raw).get());
  if (!text::is_blank(staged)) return staged;

  const git_diff_options all_options = diff_options(kDiffWithUntrackedContent);
  // Reached only when the staged text is blank, so staged and unstaged changes are not mixed in
  // one answer while staged ones have text.
  if (int rc = git_diff_tree_to_workdir_with_index(&raw, repo->get(), base_tree, &all_options); rc != 0) {
    return fail(libgit2::error_text(rc));
  }
  return build_combined_diff(libgit2::Diff(raw).get());
}

}  // namespace git
