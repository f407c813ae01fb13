#include "git/git_ledger.h"

#include <algorithm>
#include <future>
#include <map>
#include <unordered_set>

#include "db/branches.h"
#include "db/kept_connections.h"
#include "db/schema.h"
#include "git/git_patch.h"
#include "git/git_status.h"
#include "git/ledger_cache.h"
#include "git/workspace_repo.h"

namespace git {

namespace {

// The branch row of the workspace on a fresh connection; none without one or on any failure.
struct BranchLedger {
  db::Connection conn;
  std::string branch_id;
};

std::optional<BranchLedger> open_branch_ledger(const std::filesystem::path& db_path, std::string_view workspace_id) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return std::nullopt;
  auto branch = db::branches::find_branch_by_workspace(*conn, workspace_id);
  if (!branch || !*branch) return std::nullopt;
  return BranchLedger{std::move(*conn), std::move(**branch)};
}

// Writes `live` into the ledger and answers the whole ledger; none when a database step fails.
std::optional<BranchChangesSnapshot> merge_into_ledger(BranchLedger& ledger, const LiveStatus& live) {
  auto rows = db::file_changes::merge_live_branch_file_changes(ledger.conn, ledger.branch_id, live_rows(live));
  if (!rows) return std::nullopt;
  return branch_changes_snapshot(std::move(*rows));
}

// reconcile_workspace_branch_changes on a database file that is known to be initialised. Without a
// branch row the repository is not read at all.
std::optional<BranchChangesSnapshot> reconcile_initialised(git_repository* repo, const std::filesystem::path& db_path,
                                                           std::string_view workspace_id) {
  auto ledger = open_branch_ledger(db_path, workspace_id);
  if (!ledger) return std::nullopt;
  auto live = read_live_status(repo);
  if (!live) return std::nullopt;
  return merge_into_ledger(*ledger, *live);
}

// The ledger keeps line counts only: the untracked files of `live` whose lines were not counted are marked again
// in the answer's lists of the working tree. Both lists are ordered by path, so one pass over each does it.
void mark_uncounted(GitStatus& status, const LiveStatus& live) {
  auto next = live.unstaged.begin();
  for (auto& file : status.unstaged_files) {
    while (next != live.unstaged.end() && next->path < file.path) ++next;
    if (next != live.unstaged.end() && next->path == file.path && next->lines_unknown) file.lines_unknown = true;
  }
}

// The ledger after `live` is merged into it, through a kept connection and the rows known from the last call
// (the page asks every few seconds); none without a branch row or when a database step fails.
std::optional<BranchChangesSnapshot> kept_ledger_snapshot(const std::filesystem::path& db_path,
                                                          std::string_view workspace_id, const LiveStatus& live) {
  auto lease = db::kept_connections::lease(db_path);
  if (!lease) return std::nullopt;
  auto branch = db::branches::find_branch_by_workspace(**lease, workspace_id);
  if (!branch || !*branch) return std::nullopt;
  auto rows = ledger_cache::merge_live(*lease, db_path, **branch, live_rows(live));
  if (!rows) return std::nullopt;
  return branch_changes_snapshot(std::move(*rows));
}

GitStatus status_of(std::string branch_name, BranchChangesSnapshot ledger, const LiveStatus& live) {
  GitStatus status{std::move(branch_name),     std::move(ledger.staged), std::move(ledger.unstaged),
                   std::move(ledger.committed), std::move(ledger.pushed), ledger.total_additions,
                   ledger.total_deletions};
  mark_uncounted(status, live);
  return status;
}

}  // namespace

std::vector<BranchFileChangeRow> live_rows(const LiveStatus& live) {
  std::vector<BranchFileChangeRow> rows;
  rows.reserve(live.staged.size() + live.unstaged.size() + live.committed.size());
  const std::pair<std::string_view, const std::vector<GitFileStatus>*> sections[] = {
      {"staged", &live.staged}, {"unstaged", &live.unstaged}, {"committed", &live.committed}};
  for (const auto& [section, files] : sections) {
    for (const auto& file : *files) {
      rows.push_back({file.path, file.additions, file.deletions, std::string(section), file.status});
    }
  }
  return rows;
}

std::optional<std::vector<BranchFileChangeRow>> live_branch_changes(git_repository* repo) {
  auto live = read_live_status(repo);
  if (!live) return std::nullopt;
  return live_rows(*live);
}

std::optional<BranchChangesSnapshot> reconcile_workspace_branch_changes(git_repository* repo,
                                                                        const std::filesystem::path& db_path,
                                                                        std::string_view workspace_id) {
  (void)db::schema::init_file(db_path);
  return reconcile_initialised(repo, db_path, workspace_id);
}

BranchChangesSnapshot branch_changes_snapshot(std::vector<BranchFileChangeRow> rows) {
  BranchChangesSnapshot snapshot;
  const std::pair<std::string_view, std::vector<GitFileStatus> BranchChangesSnapshot::*> sections[] = {
      {"unstaged", &BranchChangesSnapshot::unstaged},
      {"staged", &BranchChangesSnapshot::staged},
      {"committed", &BranchChangesSnapshot::committed},
      {"pushed", &BranchChangesSnapshot::pushed},
  };
  for (auto& row : rows) {
    for (const auto& [name, list] : sections) {
      if (row.section == name) {
        (snapshot.*list).push_back({std::move(row.path), std::move(row.status), row.additions, row.deletions});
      }
    }
    if (row.section == "pushed") continue;
    snapshot.total_additions += row.additions;
    snapshot.total_deletions += row.deletions;
  }
  return snapshot;
}

void refresh_workspace_branch_changes(const std::filesystem::path& db_path, std::string_view workspace_id,
                                      const std::filesystem::path& repo_path) {
  auto repo = libgit2::open_repository(repo_path);
  if (!repo) return;
  (void)reconcile_workspace_branch_changes(repo->get(), db_path, workspace_id);
}

void record_commit_file_changes(git_repository* repo, git_commit* commit, const std::filesystem::path& db_path,
                                std::string_view workspace_id) {
  auto ledger = open_branch_ledger(db_path, workspace_id);
  if (!ledger) return;
  const git_diff_options options = diff_options(0);
  auto diff = libgit2::diff_against_first_parent(repo, commit, &options);
  if (!diff) return;
  git_diff_find_options renames;
  git_diff_find_options_init(&renames, GIT_DIFF_FIND_OPTIONS_VERSION);
  renames.flags = GIT_DIFF_FIND_RENAMES;
  (void)git_diff_find_similar(diff->get(), &renames);
  std::vector<BranchFileChangeRow> rows;
  const size_t count = git_diff_num_deltas(diff->get());
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    auto path = delta_path(delta);
    if (!path) continue;
    auto lines = entry_line_counts(diff->get(), i);
    if (!lines) continue;
    rows.push_back({std::move(*path), lines->additions, lines->deletions, "committed", change_letter(delta->status)});
  }
  (void)db::file_changes::upsert_committed_file_changes(ledger->conn, ledger->branch_id, rows);
}

void mark_workspace_committed_as_pushed(const std::filesystem::path& db_path, std::string_view workspace_id) {
  auto ledger = open_branch_ledger(db_path, workspace_id);
  if (!ledger) return;
  (void)db::file_changes::mark_committed_file_changes_pushed(ledger->conn, ledger->branch_id);
}

Result<std::vector<WorkspacePushedTotals>> pushed_totals(const std::filesystem::path& db_path,
                                                         const std::vector<TotalsWorkspace>& workspaces) {
  // The workspaces by repository folder, each once: a main workspace and its primary worktree share one
  // checkout, which is read once for both.
  std::map<std::string, std::vector<const TotalsWorkspace*>> by_repository;
  std::unordered_set<std::string_view> seen;
  for (const auto& workspace : workspaces) {
    if (seen.insert(workspace.workspace_id).second) {
      by_repository[repository_folder_key(workspace.repo_path)].push_back(&workspace);
    }
  }
  std::vector<const std::vector<const TotalsWorkspace*>*> groups;
  for (const auto& [folder, group] : by_repository) groups.push_back(&group);
  // Each refresh is a full scan of a working tree: a few at a time.
  constexpr size_t kParallelRefreshes = 4;
  for (size_t start = 0; start < groups.size(); start += kParallelRefreshes) {
    std::vector<std::future<void>> running;
    for (size_t i = start; i < std::min(groups.size(), start + kParallelRefreshes); ++i) {
      running.push_back(std::async(std::launch::async, [&db_path, &group = *groups[i]] {
        // A repository busy with another command (a pull waiting on the network, a commit) is not waited
        // for: its ledger is as fresh as that command leaves it, and the page asks again shortly.
        auto busy = try_lock_repository(group.front()->repo_path);
        if (!busy) return;
        std::vector<BranchLedger> ledgers;
        for (const auto* workspace : group) {
          if (auto ledger = open_branch_ledger(db_path, workspace->workspace_id)) ledgers.push_back(std::move(*ledger));
        }
        if (ledgers.empty()) return;
        auto repo = libgit2::open_repository(group.front()->repo_path);
        if (!repo) return;
        auto live = read_live_status(repo->get());
        if (!live) return;
        for (auto& ledger : ledgers) (void)merge_into_ledger(ledger, *live);
      }));
    }
    for (auto& refresh : running) refresh.get();
  }

  std::vector<WorkspacePushedTotals> out;
  if (workspaces.empty()) return out;
  auto conn = db::Connection::open(db_path);
  if (!conn) return fail(conn.error());
  for (const auto& [workspace_id, repo_path] : workspaces) {
    auto totals = db::file_changes::get_change_totals_for_workspace(*conn, workspace_id);
    const auto [additions, deletions] = totals.value_or(std::pair<int64_t, int64_t>{0, 0});
    out.push_back({workspace_id, additions, deletions});
  }
  return out;
}

Result<GitStatus> repository_status(const std::filesystem::path& repo_path, const std::filesystem::path& db_path,
                                    std::string_view workspace_id) {
  auto repo = libgit2::open_repository(repo_path);
  if (!repo) return fail(repo.error());
  return repository_status(repo->get(), db_path, workspace_id);
}

Result<GitStatus> repository_status(git_repository* repo, const std::filesystem::path& db_path,
                                    std::string_view workspace_id) {
  std::string branch_name = status_branch_name(repo);
  auto live = read_live_status(repo);
  if (!live) return fail(live.error());
  if (auto snapshot = kept_ledger_snapshot(db_path, workspace_id, *live)) {
    return status_of(std::move(branch_name), std::move(*snapshot), *live);
  }
  GitStatus direct = direct_status(*live);
  direct.branch_name = std::move(branch_name);
  return direct;
}

}  // namespace git
