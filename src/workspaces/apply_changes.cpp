#include "workspaces/apply_changes.h"

#include "workspaces/branch_hooks.h"
#include "core/git_utils.h"
#include "git/git.h"
#include "git/workspace_repo.h"
#include "core/text.h"
#include "workspaces/workspace_git.h"
#include "workspaces/worktree_git.h"

namespace apply_changes {

namespace {

namespace fs = std::filesystem;

struct Folders {
  fs::path worktree;
  fs::path parent;
};

Result<Folders> repository_folders(AppState& state, const std::string& workspace_id) {
  Result<workspaces::WorktreeAndParent> found;
  {
    std::lock_guard lock(state.workspaces_mutex);
    found = workspaces::find_worktree_and_parent(state.workspaces, workspace_id);
  }
  if (!found) return fail(found.error());
  auto worktree_root = git_utils::resolve_git_root(found->entry);
  if (!worktree_root) return fail(worktree_root.error());
  auto parent_root = git_utils::resolve_git_root(found->parent);
  if (!parent_root) return fail(parent_root.error());
  return Folders{*worktree_root, *parent_root};
}

// Staged changes, then unstaged changes of tracked files, then one creating patch per untracked file
// that is not ignored, each in git's binary-safe form, in the patch format `git apply` reads whatever
// the user's git configuration says (prefixes, colour, external diff programs, text conversion). The working
// tree is read as it is on disk: no clean filter of the repository's configuration runs.
Result<std::string> build_patch(const fs::path& worktree) {
  std::string patch;
  for (const auto& args : {std::vector<std::string>{"diff", "--binary", "--no-color", "--cached"},
                           std::vector<std::string>{"diff", "--binary", "--no-color"}}) {
    auto diff = workspaces::run_git_diff(worktree, git::pinned_diff_args(args, false));
    if (!diff) return fail(diff.error());
    patch += *diff;
  }
  auto untracked = git::run_git_listing(worktree, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!untracked) return fail("Failed to run git: " + untracked.error());
  if (!untracked->success()) return fail(git::git_failure_detail(untracked->out, untracked->err));
  std::string_view rest = untracked->out;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view name = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    if (name.empty()) continue;
    auto diff = workspaces::run_git_diff(
        worktree, git::pinned_diff_args({"diff", "--binary", "--no-color", "--no-index", "--", "/dev/null",
                                         text::to_utf8_lossy(name)},
                                        false));
    if (!diff) return fail(diff.error());
    patch += *diff;
  }
  return patch;
}

}  // namespace

std::string apply_failure_text(const std::string& detail) {
  if (detail.empty()) return "Git apply failed.";
  // git applies all of a patch or none of it: when it reports an error nothing was applied, and its
  // notes on the files it had checked ("Applied patch to 'a' cleanly.") would only mislead.
  std::string reasons;
  bool has_error = false;
  std::string_view rest = detail;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.starts_with("error: ") || line.starts_with("fatal: ")) has_error = true;
    if (line.starts_with("Applied patch to ") || line.starts_with("Performing three-way merge") ||
        line.starts_with("Falling back to ") || line.starts_with("Checking patch ")) {
      continue;
    }
    if (!reasons.empty()) reasons.push_back('\n');
    reasons.append(line);
  }
  if (has_error) return reasons.empty() ? detail : reasons;
  if (detail.find("Applied patch to") != std::string::npos) {
    if (detail.find("with conflicts") != std::string::npos) {
      return "Applied with conflicts. Resolve conflicts in the parent repo before retrying.";
    }
    return "Patch applied partially. Resolve changes in the parent repo before retrying.";
  }
  return detail;
}

Result<void> apply_worktree_changes(AppState& state, const std::string& workspace_id) {
  auto folders = repository_folders(state, workspace_id);
  if (!folders) return fail(folders.error());
  // The parent's own git commands wait until the patch is in.
  const git::RepoLock parent_lock = git::lock_repository(folders->parent);

  // Untracked files are listed whatever status.showUntrackedFiles says: they count as changes. Nothing the
  // repositories' configurations name runs (fsmonitor, hooks, filters): not for this status, the patch's diffs and
  // listing, as for the page's own reads, nor for applying the patch those reads made.
  auto status = git::run_git_reading(folders->parent, {"status", "--porcelain", "--untracked-files=normal"});
  if (!status) return fail("Failed to run git: " + status.error());
  if (!status->success()) return fail(git::git_failure_detail(status->out, status->err));
  if (!text::trim(text::to_utf8_lossy(status->out)).empty()) {
    return fail(
        "Your current branch has uncommitted changes. Please commit, stash, or discard them before applying "
        "worktree changes.");
  }

  auto patch = build_patch(folders->worktree);
  if (!patch) return fail(patch.error());
  if (text::trim(text::to_utf8_lossy(*patch)).empty()) return fail("No changes to apply.");

  auto applied =
      git::run_git_reading(folders->parent, {"apply", "--3way", "--whitespace=nowarn", "-"}, std::move(*patch));
  if (!applied) return fail("Failed to run git: " + applied.error());
  if (applied->exit_code == 0) return {};
  return fail(apply_failure_text(branch_hooks::format_command_failure(applied->out, applied->err)));
}

void register_commands(commands::Registry& registry) {
  registry.add("apply_worktree_changes", commands::body([](commands::Call& call, const std::string& workspace_id) {
                 return apply_worktree_changes(*call.app.state, workspace_id);
               }, commands::required<std::string>("workspaceId")));
}

}  // namespace apply_changes
