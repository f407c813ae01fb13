#include "git/git_ledger.h"

#include <algorithm>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "db/branches.h"
#include "db/schema.h"
#include "git/git_patch.h"
#include "git/git_status.h"

namespace git {

namespace {

struct Marks {
  bool staged = false;
  bool unstaged = false;
};

std::unordered_map<std::string, Marks> status_marks(const std::vector<StatusItem>& items) {
  std::unordered_map<std::string, Marks> marks;
  for (const auto& [path, flags] : items) {
    const bool staged = (flags & kIndexFlags) != 0, unstaged = (flags & kWorkTreeFlags) != 0;
    if (!staged && !unstaged) continue;
    Marks& m = marks[path];
    m.staged |= staged;
    m.unstaged |= unstaged;
  }
  return marks;
}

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

// Added and deleted lines of every entry of `diff`; 0 and 0 for an entry without a patch; none when
// a count fails. (Sharing the patches out between threads, each with a handle and a diff limited to
// its paths, measured slower: every handle reads the whole index and trees again.)
std::optional<std::vector<LineCounts>> count_entries(git_diff* diff) {
  const size_t count = git_diff_num_deltas(diff);
  std::vector<LineCounts> counts;
  counts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto lines = entry_line_counts(diff, i);
    if (!lines) return std::nullopt;
    counts.push_back(*lines);
  }
  return counts;
}

// reconcile_workspace_branch_changes on a database file that is known to be initialised.
std::optional<BranchChangesSnapshot> reconcile_initialised(git_repository* repo, const std::filesystem::path& db_path,
                                                           std::string_view workspace_id) {
  auto ledger = open_branch_ledger(db_path, workspace_id);
  if (!ledger) return std::nullopt;
  auto live = live_branch_changes(repo);
  if (!live) return std::nullopt;
  if (!db::file_changes::merge_live_branch_file_changes(ledger->conn, ledger->branch_id, *live)) return std::nullopt;
  auto rows = db::file_changes::list_branch_file_changes(ledger->conn, ledger->branch_id);
  if (!rows) return std::nullopt;
  return branch_changes_snapshot(*rows);
}

}  // namespace

std::optional<std::vector<BranchFileChangeRow>> live_branch_changes(git_repository* repo) {
  // The status list is read on another thread while this one diffs and counts lines; the sections
  // are given once both are done.
  auto pending = read_status_async(repo);
  std::optional<Tree> base = resolve_upstream_tree(repo);
  const bool against_upstream = base.has_value();
  if (!base) base = head_tree(repo);
  if (!base) return pending.get() ? std::optional(std::vector<BranchFileChangeRow>{}) : std::nullopt;

  const git_diff_options options = diff_options(kDiffWithUntrackedContent);
  git_diff* raw = nullptr;
  if (git_diff_tree_to_workdir_with_index(&raw, repo, base->get(), &options) != 0) return std::nullopt;
  Diff diff(raw);
  auto counts = count_entries(diff.get());
  if (!counts) return std::nullopt;
  std::vector<BranchFileChangeRow> changed;  // sections still to be given
  for (size_t i = 0; i < counts->size(); ++i) {
    const auto& lines = (*counts)[i];
    if (lines.additions == 0 && lines.deletions == 0) continue;
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    auto path = delta_path(delta);
    if (!path) continue;
    changed.push_back({std::move(*path), lines.additions, lines.deletions, "", change_letter(delta->status)});
  }

  auto items = pending.get();
  if (!items) return std::nullopt;
  const auto marks = status_marks(*items);
  std::vector<BranchFileChangeRow> rows;
  for (auto& row : changed) {
    auto mark = marks.find(row.path);
    if (mark != marks.end() && mark->second.unstaged) {
      row.section = "unstaged";
    } else if (mark != marks.end() && mark->second.staged) {
      row.section = "staged";
    } else if (against_upstream) {
      row.section = "committed";
    } else {
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<BranchChangesSnapshot> reconcile_workspace_branch_changes(git_repository* repo,
                                                                        const std::filesystem::path& db_path,
                                                                        std::string_view workspace_id) {
  (void)db::schema::init_file(db_path);
  return reconcile_initialised(repo, db_path, workspace_id);
}

BranchChangesSnapshot branch_changes_snapshot(const std::vector<BranchFileChangeRow>& rows) {
  BranchChangesSnapshot snapshot;
  const std::pair<std::string_view, std::vector<GitFileStatus> BranchChangesSnapshot::*> sections[] = {
      {"unstaged", &BranchChangesSnapshot::unstaged},
      {"staged", &BranchChangesSnapshot::staged},
      {"committed", &BranchChangesSnapshot::committed},
      {"pushed", &BranchChangesSnapshot::pushed},
  };
  for (const auto& row : rows) {
    for (const auto& [name, list] : sections) {
      if (row.section == name) (snapshot.*list).push_back({row.path, row.status, row.additions, row.deletions});
    }
    if (row.section != "pushed") {
      snapshot.total_additions += row.additions;
      snapshot.total_deletions += row.deletions;
    }
  }
  std::unordered_set<std::string> seen;
  for (const auto& [name, list] : sections) {
    for (const auto& file : snapshot.*list) {
      if (seen.insert(file.path).second) snapshot.files.push_back(file);
    }
  }
  return snapshot;
}

void refresh_workspace_branch_changes(const std::filesystem::path& db_path, std::string_view workspace_id,
                                      const std::filesystem::path& repo_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return;
  (void)reconcile_workspace_branch_changes(repo->get(), db_path, workspace_id);
}

void record_commit_file_changes(git_repository* repo, git_commit* commit, const std::filesystem::path& db_path,
                                std::string_view workspace_id) {
  auto ledger = open_branch_ledger(db_path, workspace_id);
  if (!ledger) return;
  auto diff = diff_against_first_parent(repo, commit);
  if (!diff) return;
  std::vector<BranchFileChangeRow> rows;
  const size_t count = git_diff_num_deltas(diff->get());
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    auto path = delta_path(delta);
    if (!path) continue;
    auto lines = entry_line_counts(diff->get(), i);
    if (!lines || (lines->additions == 0 && lines->deletions == 0)) continue;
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
  // Each refresh is a full scan of a working tree: run a few at a time, each workspace once.
  constexpr size_t kParallelRefreshes = 4;
  std::vector<const TotalsWorkspace*> distinct;
  std::unordered_set<std::string_view> seen;
  for (const auto& workspace : workspaces) {
    if (seen.insert(workspace.workspace_id).second) distinct.push_back(&workspace);
  }
  for (size_t start = 0; start < distinct.size(); start += kParallelRefreshes) {
    std::vector<std::future<void>> running;
    for (size_t i = start; i < std::min(distinct.size(), start + kParallelRefreshes); ++i) {
      running.push_back(std::async(std::launch::async, [&db_path, workspace = distinct[i]] {
        auto repo = open_repository(workspace->repo_path);
        if (repo) (void)reconcile_initialised(repo->get(), db_path, workspace->workspace_id);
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
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  std::string branch_name = status_branch_name(repo->get());
  if (auto ledger = reconcile_workspace_branch_changes(repo->get(), db_path, workspace_id)) {
    return GitStatus{std::move(branch_name),   std::move(ledger->files),     std::move(ledger->staged),
                     std::move(ledger->unstaged), std::move(ledger->committed), std::move(ledger->pushed),
                     ledger->total_additions,   ledger->total_deletions};
  }
  auto direct = direct_status_listing(repo->get());
  if (!direct) return fail(direct.error());
  direct->branch_name = std::move(branch_name);
  return direct;
}

}  // namespace git
