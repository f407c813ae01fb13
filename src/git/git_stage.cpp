#include "git/git_stage.h"

#include <functional>

#include "api/commands.h"
#include "git/git.h"
#include "git/workspace_repo.h"
#include "git/git_ledger.h"
#include "core/git_libgit2.h"

namespace git {

namespace {

using Args = std::vector<std::string>;

// The path as a pathspec that git takes literally: a file named "*" or "[ab]" names that file alone,
// never every file the pattern would match (a clean of "*" would otherwise remove every untracked file).
std::string literal(const std::string& path) { return ":(literal)" + path; }

// The workspace repository lookup, `steps` in the repository, and the ledger refresh after success;
// the repository's lock is held throughout.
Result<void> change_then_refresh(AppState& state, const std::string& workspace_id,
                                 const std::function<Result<void>(const std::filesystem::path&)>& steps) {
  auto found = lookup_workspace_repo(state, workspace_id);
  if (!found) return fail(found.error());
  if (auto done = steps(found->repo_path); !done) return done;
  refresh_workspace_branch_changes(state.db_path, workspace_id, found->repo_path);
  return {};
}

// Whether git still sees changes of `path` after a fallback clean: any change at all, or with
// `worktree_only` only changes of the working tree against the index (untracked included).
// A status that cannot be read counts as changed.
bool still_changed(const std::filesystem::path& repo, const std::string& path, bool worktree_only) {
  auto out = run_git_bytes(repo,
                                               {"status", "--porcelain", "--untracked-files=all", "--", literal(path)});
  if (!out) return true;
  if (!worktree_only) return !out->empty();
  size_t start = 0;
  while (start < out->size()) {
    size_t end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    if (end - start >= 2 && (*out)[start + 1] != ' ') return true;
    start = end + 1;
  }
  return false;
}

// `restore`, and when it fails "clean -f -- <path>" for a file git does not track. A clean that
// succeeds without having dealt with the path (a tracked file whose restore failed, say on a locked
// index) answers the restore's error rather than success.
Result<void> restore_or_clean(const std::filesystem::path& repo, const Args& restore, const std::string& path,
                              bool worktree_only) {
  auto restored = run_git_checked(repo, restore);
  if (restored) return {};
  if (auto cleaned = run_git_checked(repo, {"clean", "-f", "--", literal(path)}); !cleaned) return cleaned;
  if (still_changed(repo, path, worktree_only)) return restored;
  return {};
}

// Whether HEAD names a branch without any commit yet (a new repository).
bool head_is_unborn(const std::filesystem::path& repo_path) {
  auto repo = libgit2::open_repository(repo_path);
  return repo && git_repository_head_unborn(repo->get()) == 1;
}

// One git run as the whole change.
std::function<Result<void>(const std::filesystem::path&)> just(Args args) {
  return [args = std::move(args)](const std::filesystem::path& repo) { return run_git_checked(repo, args); };
}

}  // namespace

Result<void> stage_git_file(AppState& state, const std::string& workspace_id, const std::string& path) {
  return change_then_refresh(state, workspace_id, just({"add", "--", literal(path)}));
}

Result<void> stage_git_all(AppState& state, const std::string& workspace_id) {
  return change_then_refresh(state, workspace_id, just({"add", "-A"}));
}

Result<void> unstage_git_file(AppState& state, const std::string& workspace_id, const std::string& path) {
  return change_then_refresh(state, workspace_id, [&](const std::filesystem::path& repo) {
    if (head_is_unborn(repo)) return run_git_checked(repo, {"reset", "-q", "--", literal(path)});
    return run_git_checked(repo, {"restore", "--staged", "--", literal(path)});
  });
}

Result<void> revert_git_file(AppState& state, const std::string& workspace_id, const std::string& path) {
  return change_then_refresh(state, workspace_id, [&](const std::filesystem::path& repo) {
    return restore_or_clean(repo, {"restore", "--staged", "--worktree", "--", literal(path)}, path, false);
  });
}

Result<void> discard_unstaged_git_file(AppState& state, const std::string& workspace_id, const std::string& path) {
  return change_then_refresh(state, workspace_id, [&](const std::filesystem::path& repo) {
    return restore_or_clean(repo, {"restore", "--worktree", "--", literal(path)}, path, true);
  });
}

Result<void> revert_git_all(AppState& state, const std::string& workspace_id) {
  return change_then_refresh(state, workspace_id, [](const std::filesystem::path& repo) -> Result<void> {
    if (auto restored = run_git_checked(repo, {"restore", "--staged", "--worktree", "--", "."}); !restored) {
      return restored;
    }
    return run_git_checked(repo, {"clean", "-f", "-d"});
  });
}

void register_stage_commands(commands::Registry& registry) {
  using commands::body;
  using commands::required;
  const auto id = required<std::string>("workspaceId");
  const auto path = required<std::string>("path");
  registry.add("stage_git_file", body(stage_git_file, id, path));
  registry.add("stage_git_all", body(stage_git_all, id));
  registry.add("unstage_git_file", body(unstage_git_file, id, path));
  registry.add("revert_git_file", body(revert_git_file, id, path));
  registry.add("discard_unstaged_git_file", body(discard_unstaged_git_file, id, path));
  registry.add("revert_git_all", body(revert_git_all, id));
}

}  // namespace git
