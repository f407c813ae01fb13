/*
 * Carries out the commit, pull, push and sync commands by running git in the workspace's
 * repository, with libgit2 used to read the result of a commit. Each command first calls
 * lookup_workspace_repo, keeps what it found until it returns, and stops at the first git failure.
 * The ledger is updated only after git has succeeded, and a failed update does not turn a finished
 * commit or push into an error.
 */
#include "git/git_remote_ops.h"

#include "api/commands.h"
#include "git/git.h"
#include "git/workspace_repo.h"
#include "git/git_ledger.h"
#include "core/git_libgit2.h"

namespace git {

Result<std::string> commit_git(AppState& state, const std::string& workspace_id, const std::string& message) {
  auto found = lookup_workspace_repo(state, workspace_id);
  if (!found) return fail(found.error());
  if (auto committed = run_git_checked(found->repo_path, {"commit", "-m", message}); !committed) {
    return fail(committed.error());
  }
  auto repo = libgit2::open_repository(found->repo_path);
  if (!repo) return fail(repo.error());
  // HEAD is resolved once: its files go to the ledger and its id is the answer. The ledger is
  // updated through the same handle even when HEAD cannot be read.
  git_object* head_raw = nullptr;
  // The ^{commit} suffix makes libgit2 resolve HEAD to a commit object, which the cast to
  // git_commit below depends on.
  const int rc = git_revparse_single(&head_raw, repo->get(), "HEAD^{commit}");
  // The error text is taken at once, because libgit2 keeps only the latest error and the ledger
  // update below may replace it.
  const std::string head_error = rc != 0 ? libgit2::error_text(rc) : std::string();
  libgit2::Object head(head_raw);
  if (head) {
    record_commit_file_changes(repo->get(), reinterpret_cast<git_commit*>(head.get()), state.db_path, workspace_id);
  }
  (void)reconcile_workspace_branch_changes(repo->get(), state.db_path, workspace_id);
  if (!head) return fail(head_error);
  char sha[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(sha, sizeof sha, git_object_id(head.get()));
  return std::string(sha);
}

Result<void> pull_git(AppState& state, const std::string& workspace_id) {
  auto found = lookup_workspace_repo(state, workspace_id);
  if (!found) return fail(found.error());
  auto pulled = run_git_network(found->repo_path, {"pull"});
  if (!pulled) return fail(pulled.error());
  return {};
}

Result<void> push_git(AppState& state, const std::string& workspace_id) {
  auto found = lookup_workspace_repo(state, workspace_id);
  if (!found) return fail(found.error());
  if (auto pushed = push_with_upstream(found->repo_path); !pushed) return pushed;
  // The rows must move before the refresh. After a push the branch no longer differs from its
  // upstream, so a refresh done first could clear the committed rows and leave nothing to add to
  // the pushed ones.
  mark_workspace_committed_as_pushed(state.db_path, workspace_id);
  refresh_workspace_branch_changes(state.db_path, workspace_id, found->repo_path);
  return {};
}

Result<void> sync_git(AppState& state, const std::string& workspace_id) {
  auto found = lookup_workspace_repo(state, workspace_id);
  if (!found) return fail(found.error());
  if (auto pulled = run_git_network(found->repo_path, {"pull"}); !pulled) return fail(pulled.error());
  return push_with_upstream(found->repo_path);
}

void register_remote_commands(commands::Registry& registry) {
  using commands::body;
  using commands::required;
  const auto id = required<std::string>("workspaceId");
  registry.add("commit_git", body(commit_git, id, required<std::string>("message")));
  registry.add("pull_git", body(pull_git, id));
  registry.add("push_git", body(push_git, id));
  registry.add("sync_git", body(sync_git, id));
}

}  // namespace git
