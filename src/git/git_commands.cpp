/*
 * Answers the git module's read commands and binds them to their names. The status and the two
 * diff commands turn a workspace id into a repository through lookup_workspace_repo, pass its
 * error on unchanged, and leave the real work to the status, diff and ledger code. The totals
 * command takes many ids at once, so it resolves the git roots itself under the workspaces mutex
 * and drops the ids it cannot use instead of failing.
 */
#include "git/git_commands.h"

#include "api/commands.h"
#include "db/schema.h"
#include "git/git_branches.h"
#include "git/git_diff.h"
#include "git/git_ledger.h"
#include "git/git_log.h"
#include "git/git_remote_ops.h"
#include "git/repo_handles.h"
#include "git/git_roots.h"
#include "git/git_stage.h"
#include "git/git_status.h"
#include "core/git_utils.h"
#include "core/text.h"

namespace git {

Result<GitStatus> get_git_status(AppState& state, const std::string& workspace_id) {
  // The page asks for the status every few seconds: handles of removed workspaces are freed here.
  forget_removed_workspaces(state);
  // The lookup result must live until the return: it carries the repository's lock, and
  // repository_status merges the live status into the ledger under it.
  auto found = lookup_workspace_repo(state, workspace_id);
  if (!found) return fail(found.error());
  auto repo = kept_repository(state, *found);
  if (!repo) return fail(repo.error());
  // A workspace without a branch row still gets an answer, since repository_status then reports
  // the live status alone.
  return repository_status((*repo)->get(), state.db_path, workspace_id);
}

namespace {

// The status answers every file of the working tree, thousands of them in a tree of untracked files: its text is
// written straight from the record.
Result<commands::Value> git_status_answer(AppState& state, const std::string& workspace_id) {
  auto status = get_git_status(state, workspace_id);
  if (!status) return fail(status.error());
  return commands::encoded(json_read::to_compact(*status));
}

}  // namespace

Result<std::vector<GitFileDiff>> get_git_diffs(AppState& state, const std::string& workspace_id) {
  auto found = lookup_workspace_repo(state, workspace_id);
  if (!found) return fail(found.error());
  return working_tree_diffs(found->repo_path);
}

Result<std::vector<GitCommitDiff>> get_git_commit_diff(AppState& state, const std::string& workspace_id,
                                                       const std::string& sha) {
  auto found = lookup_workspace_repo(state, workspace_id);
  if (!found) return fail(found.error());
  return commit_diffs(found->repo_path, sha);
}

Result<std::vector<WorkspacePushedTotals>> get_workspaces_pushed_totals(AppState& state,
                                                                        const std::vector<std::string>& workspace_ids) {
  // Once for the whole call: pushed_totals and its refreshes work on the readied file.
  (void)db::schema::init_file(state.db_path);
  // Ids and paths are copied out so that the mutex is free again before pushed_totals starts its
  // working tree scans.
  std::vector<TotalsWorkspace> kept;
  {
    std::lock_guard lock(state.workspaces_mutex);
    for (const auto& given : workspace_ids) {
      const std::string id(text::trim(given));
      if (id.empty()) continue;
      auto it = state.workspaces.find(id);
      if (it == state.workspaces.end()) continue;
      // The map entry is read by reference, so this has to happen while the lock is held.
      auto repo_path = git_utils::resolve_git_root(it->second);
      if (!repo_path) continue;
      kept.push_back({id, std::move(*repo_path)});
    }
  }
  // An id given twice is refreshed once but answered twice, because pushed_totals writes one row
  // for each element of this list.
  return pushed_totals(state.db_path, kept);
}

void register_commands(commands::Registry& registry) {
  using commands::body;
  using commands::required;
  // Bound to git_status_answer, not to get_git_status, so that the reply is the ready-made text.
  registry.add("get_git_status", body(git_status_answer, required<std::string>("workspaceId")));
  registry.add("get_git_diffs", body(get_git_diffs, required<std::string>("workspaceId")));
  registry.add("get_git_commit_diff", body(get_git_commit_diff, required<std::string>("workspaceId"),
                                           required<std::string>("sha")));
  registry.add("get_workspaces_pushed_totals",
               body(get_workspaces_pushed_totals, required<std::vector<std::string>>("workspaceIds")));
  registry.add("get_git_log",
               body(get_git_log, required<std::string>("workspaceId"), commands::optional<uint32_t>("limit")));
  register_stage_commands(registry);
  register_remote_commands(registry);
  register_branch_commands(registry);
  register_roots_commands(registry);
}

}  // namespace git
