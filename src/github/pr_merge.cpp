/*
 * Compares a branch's commits with its upstream and with the default branch to tell whether a pull
 * request makes sense, and later records the merged state. The two merge commands both begin with
 * stored_and_target, ask gh through gh_pr_view_json and store its record through save_branch_pr.
 * Only mark_branch_merged also writes the row itself, when gh does not report a merge.
 */
#include "github/pr_merge.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "sync/sync.h"
#include "core/git_libgit2.h"
#include "core/git_utils.h"
#include "core/text.h"
#include "git/base_branch.h"
#include "git/git.h"
#include "sync/gh.h"
#include "github/github_repo.h"

JSON_READ_DEFINE_RECORD(github::PullRequestReadiness, "PullRequestReadiness",
                        json_read::field<&github::PullRequestReadiness::needs_push>("needsPush"),
                        json_read::field<&github::PullRequestReadiness::has_shippable_commits>("hasShippableCommits"),
                        json_read::field<&github::PullRequestReadiness::base_branch>("baseBranch"),
                        json_read::field<&github::PullRequestReadiness::no_base>("noBase"))

namespace github {

namespace {

// The stored pull request of the workspace, with the repository's root and GitHub name.
struct StoredTarget {
  std::optional<BranchPullRequestInfo> stored;
  GitHubTarget target;
};

// The check runs before github_target, so its text wins when the repository has no GitHub target
// either. It receives the optional itself and must cope with an empty one.
Result<StoredTarget> stored_and_target(AppState& state, const std::string& workspace_id,
                                       const std::function<Result<void>(const std::optional<BranchPullRequestInfo>&)>&
                                           check_stored) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto stored = stored_pull_request(state.db_path, workspace_id);
  if (!stored) return fail(stored.error());
  if (auto checked = check_stored(*stored); !checked) return fail(checked.error());
  auto target = github_target(*entry);
  if (!target) return fail(target.error());
  return StoredTarget{std::move(*stored), std::move(*target)};
}

Result<std::string> branch_of(const std::filesystem::path& root) {
  auto repo = libgit2::open_repository(root);
  if (!repo) return fail(repo.error());
  return current_branch_name(repo->get());
}

}  // namespace

Result<AheadCommits> collect_ahead_commits(git_repository* repo, std::size_t limit) {
  auto upstream = libgit2::head_upstream(repo);
  if (!upstream || !*upstream) return AheadCommits{};
  const auto local = git::head_commit_id(repo);
  // The id belongs to the reference, so `upstream` must outlive the last use of `remote`. It is
  // null for a symbolic reference.
  const git_oid* remote = git_reference_target(upstream->value().get());
  if (!local || remote == nullptr) return AheadCommits{};
  // Counted apart from the walk because the limit cuts only the entries: 7 commits ahead with a
  // limit of 1 give one entry and the count 7.
  auto counted = git::ahead_behind(repo, *local, *remote);
  if (!counted) return fail(counted.error());
  // Clamped before the cast, since a limit of 4294967296 would otherwise narrow to 0.
  auto entries = git::newest_entries(repo, &*local, remote, static_cast<uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
  if (!entries) return fail(entries.error());
  return AheadCommits{std::move(*entries), counted->ahead};
}

// No value means unknown, while 0 means nothing to ship; get_pull_request_readiness falls back to
// the upstream count only for the former.
Result<std::optional<std::uint64_t>> default_branch_ahead_count(git_repository* repo, const git::BaseBranch& base) {
  if (!base.found()) return std::nullopt;
  const auto head = git::head_commit_id(repo);
  if (!head) return std::nullopt;
  // Tested before the tracking branch is looked up, so the default branch answers 0 even without
  // one, whatever it has not pushed.
  if (libgit2::head_short_name(repo) == base.branch) return 0;
  const auto tracking = git::base_tip(repo, base);
  if (!tracking) return std::nullopt;
  auto counted = git::ahead_behind(repo, *head, *tracking);
  if (!counted) return fail(counted.error());
  return counted->ahead;
}

Result<PullRequestReadiness> get_pull_request_readiness(AppState& state, const std::string& workspace_id) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto root = git_utils::resolve_git_root(*entry);
  if (!root) return fail(root.error());
  const git::BaseBranch base = git::find_base_branch(state, *root, git::RemoteQuery::LocalOnly);
  auto repo = libgit2::open_repository(*root);
  if (!repo) return fail(repo.error());

  auto ahead_of_upstream = collect_ahead_commits(repo->get(), 1);
  if (!ahead_of_upstream) return fail(ahead_of_upstream.error());
  auto ahead_of_default = default_branch_ahead_count(repo->get(), base);
  if (!ahead_of_default) return fail(ahead_of_default.error());
  const std::uint64_t shippable = ahead_of_default->value_or(ahead_of_upstream->count);
  auto upstream = git::upstream_remote_and_branch(*root);
  if (!upstream) return fail(upstream.error());
  // Without an upstream the upstream count is 0 and says nothing about pushing, so the shippable
  // count stands in. A new branch with 4 commits over main and no upstream gives 4 to push and
  // both flags true; once pushed with an upstream, 0 are left to push and 4 are still shippable.
  const std::uint64_t to_push = *upstream ? ahead_of_upstream->count : shippable;
  PullRequestReadiness readiness{to_push > 0, shippable > 0};
  if (!base.found()) readiness.no_base = git::no_base_branch_text(base);
  else readiness.base_branch = base.branch;
  return readiness;
}

// The result goes into gh's argument list, so matching against a closed list keeps arbitrary text
// from becoming an option there.
std::optional<std::string> merge_method_flag(const std::string& method) {
  for (const char* known : {"merge", "squash", "rebase"}) {
    if (method == known) return "--" + method;
  }
  return std::nullopt;
}

Result<BranchPullRequestInfo> merge_github_pull_request(AppState& state, const std::string& workspace_id,
                                                        const std::optional<std::string>& merge_method) {
  std::uint64_t number = 0;
  // The check also hands the number out through the capture; it stays 0 only on paths that return
  // an error just below.
  auto found = stored_and_target(state, workspace_id, [&](const auto& stored) -> Result<void> {
    if (!stored) return fail("No pull request found for this workspace.");
    if (!stored->pr_number) return fail("Pull request number is missing.");
    auto positive = positive_pr_number(*stored->pr_number);
    if (!positive) return fail(positive.error());
    number = *positive;
    return {};
  });
  if (!found) return fail(found.error());
  // Settled before gh starts, so a bad method changes nothing on GitHub. Only an absent method
  // means "merge": an empty text is refused as unknown.
  const std::string method = merge_method.value_or("merge");
  const auto flag = merge_method_flag(method);
  if (!flag) return fail("Unknown merge method: " + method);

  const GitHubTarget& target = found->target;
  auto run = gh::run({.args = {"pr", "merge", std::to_string(number), "--repo", target.repo, *flag},
                     .cwd = target.root});
  if (!run) return fail(run.error());
  if (!run->success()) return fail(gh::failure_text(*run, "GitHub CLI merge failed."));

  // Merged on GitHub: from here on a failure leaves the row as it was until the next refresh.
  auto branch = branch_of(target.root);
  if (!branch) return fail(branch.error());
  // Read back from gh so that the row gets the state and title GitHub now has, not assumed ones.
  auto merged = gh_pr_view_json(number, target.root, target.repo, *branch);
  if (!merged) return fail(merged.error());
  if (!*merged) return fail("Could not load pull request after merge.");
  return save_branch_pr(state.db_path, workspace_id, **merged, std::nullopt);
}

Result<BranchPullRequestInfo> mark_branch_merged(AppState& state, const std::string& workspace_id) {
  auto found = stored_and_target(state, workspace_id, [](const auto&) -> Result<void> { return {}; });
  if (!found) return fail(found.error());
  const GitHubTarget& target = found->target;
  const std::optional<BranchPullRequestInfo>& stored = found->stored;
  auto branch = branch_of(target.root);
  if (!branch) return fail(branch.error());

  std::optional<std::uint64_t> number;
  if (stored && stored->pr_number) {
    auto positive = positive_pr_number(*stored->pr_number);
    if (!positive) return fail(positive.error());
    number = *positive;
  }
  auto looked_up = gh_pr_view_json(number, target.root, target.repo, *branch);
  if (!looked_up) return fail(looked_up.error());
  // A gh that failed or found nothing gives an empty optional, not an error, so an offline call
  // still reaches the local marking below. So does a record in another state, such as "OPEN".
  if (*looked_up && text::ascii_lower((*looked_up)->state) == "merged") {
    return save_branch_pr(state.db_path, workspace_id, **looked_up, std::nullopt);
  }

  BranchPullRequestInfo marked = stored.value_or(BranchPullRequestInfo{});
  marked.pr_status = "MERGED";
  {
    // The block ends the connection's life before the record sync is started on the same database.
    auto conn = db::Connection::open(state.db_path);
    if (!conn) return fail(conn.error());
    auto updated = db::branches::update_branch_pull_request(*conn, workspace_id, marked.pr_number, marked.pr_url,
                                                            marked.pr_status, marked.pr_title, std::nullopt);
    if (!updated) return fail(updated.error());
  }
  record_sync::spawn_sync_branch_for_workspace(state.db_path, workspace_id);
  return marked;
}

}  // namespace github
