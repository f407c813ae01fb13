/*
 * Works out how the files of a branch differ from its upstream, or from HEAD when there is none,
 * and keeps the result as rows in the database. The live path reads the repository first: the diff
 * gives paths and line counts, the status gives each file its section, and only a complete result
 * is merged into the stored rows, which are then read back and grouped for the page. Commits and
 * pushes update the same rows by separate functions. Large scans are shared out between threads,
 * each with its own repository handle.
 */
#include "git_ledger.h"

#include <algorithm>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "db/branches.h"
#include "db/schema.h"
#include "git_patch.h"
#include "git_status.h"

namespace git {

namespace {

// Both can be true at once, as for a file that was staged and then edited again.
struct Marks {
  bool staged = false;
  bool unstaged = false;
};

// Flags are joined per path, so a path listed twice, once staged and once unstaged, ends with both
// marks. Items with neither kind of flag get no entry, which live_branch_changes treats like a
// path the status did not list.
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
  // Two levels to check: the query itself may fail, or succeed and find no branch for the
  // workspace.
  auto branch = db::branches::find_branch_by_workspace(*conn, workspace_id);
  if (!branch || !*branch) return std::nullopt;
  return BranchLedger{std::move(*conn), std::move(**branch)};
}

// Added and deleted lines of entries [begin, end) of `diff`; 0 and 0 for an entry without a patch;
// none when a count fails.
std::optional<std::vector<LineCounts>> count_entries(git_diff* diff, size_t begin, size_t end) {
  std::vector<LineCounts> counts;
  counts.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    LineCounts lines;
    // An entry without a patch keeps its zeros and is still pushed below, so that counts[k]
    // belongs to entry begin + k. The callers rely on that position.
    if (auto patch = entry_patch(diff, i)) {
      auto counted = patch_line_counts(patch->get());
      if (!counted) return std::nullopt;
      lines = *counted;
    }
    counts.push_back(lines);
  }
  return counts;
}

// The same for entries [begin, end) of the diff from `base` to the working tree, counted through a
// handle of its own on the repository: a diff limited to those entries' paths gives the same
// entries at a fraction of the cost of a full scan. An entry missing from it (the file changed in
// between) counts 0 and 0.
std::optional<std::vector<LineCounts>> count_entries_apart(const std::filesystem::path& folder, git_oid base,
                                                           std::vector<std::string> paths) {
  // A libgit2 repository handle must not be used by several threads at once, and a tree belongs to
  // the handle it was read through. That is why the base arrives as an id and is looked up again
  // here.
  auto repo = open_repository(folder);
  if (!repo) return std::nullopt;
  git_tree* tree_raw = nullptr;
  if (git_tree_lookup(&tree_raw, repo->get(), &base) != 0) return std::nullopt;
  Tree tree(tree_raw);
  std::vector<char*> pathspec;
  // libgit2 gets pointers into the strings of `paths`, so the vector and its strings must stay
  // unchanged until the diff is made.
  for (auto& path : paths) pathspec.push_back(path.data());
  // Pathspec matching is off so that names are taken literally: a file called "a[1].txt" would
  // otherwise be read as a pattern.
  git_diff_options options = diff_options(kDiffWithUntrackedContent | GIT_DIFF_DISABLE_PATHSPEC_MATCH);
  options.pathspec = {pathspec.data(), pathspec.size()};
  git_diff* raw = nullptr;
  if (git_diff_tree_to_workdir_with_index(&raw, repo->get(), tree.get(), &options) != 0) return std::nullopt;
  Diff diff(raw);
  auto counted = count_entries(diff.get(), 0, git_diff_num_deltas(diff.get()));
  if (!counted) return std::nullopt;
  // The keys are views, not copies, so this map must not be used after `diff` is freed.
  std::unordered_map<std::string_view, LineCounts> by_path;
  for (size_t i = 0; i < counted->size(); ++i) by_path[raw_delta_path(git_diff_get_delta(diff.get(), i))] = (*counted)[i];
  // Answered in the order of `paths`, one count for each, whatever order or number of entries the
  // limited diff gave: the caller joins the shares by position.
  std::vector<LineCounts> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    auto it = by_path.find(path);
    out.push_back(it == by_path.end() ? LineCounts{} : it->second);
  }
  return out;
}

// Line counts of every entry of `diff` (from `base` to the working tree of `repo`). Making the
// patches is the slowest step of an update; a large diff is shared out between threads.
std::optional<std::vector<LineCounts>> count_working_tree_entries(git_repository* repo, git_tree* base,
                                                                  git_diff* diff) {
  constexpr size_t kEntriesPerThread = 128;
  constexpr size_t kMaxThreads = 4;
  const size_t count = git_diff_num_deltas(diff);
  // Whole multiples of 128 decide the number of shares, within 1 to 4: 255 entries give 1, 300
  // give 2, and 1000 would give 7 but are held to 4.
  const size_t shares = std::clamp<size_t>(count / kEntriesPerThread, 1, kMaxThreads);
  const char* workdir = git_repository_workdir(repo);
  // Without a working folder there is no path from which another thread could open the repository,
  // so everything is counted here.
  if (shares == 1 || workdir == nullptr) return count_entries(diff, 0, count);

  // Rounded up so that the shares cover every entry: 515 entries in 4 shares make 129 each, with
  // 128 left for the last.
  const size_t per_share = (count + shares - 1) / shares;
  std::vector<std::future<std::optional<std::vector<LineCounts>>>> others;
  for (size_t begin = per_share; begin < count; begin += per_share) {
    std::vector<std::string> paths;
    // The paths are copied out of the diff before the thread starts, so the other threads never
    // touch `diff` or `repo`, which this thread goes on using.
    for (size_t i = begin; i < std::min(count, begin + per_share); ++i) {
      paths.emplace_back(raw_delta_path(git_diff_get_delta(diff, i)));
    }
    others.push_back(std::async(std::launch::async, count_entries_apart, std::filesystem::path(workdir),
                                *git_tree_id(base), std::move(paths)));
  }
  // The first share is counted on this thread through the existing diff, while the others run.
  auto counts = count_entries(diff, 0, std::min(count, per_share));
  bool complete = counts.has_value();
  // The futures were added in the order of their first entry, so appending them restores the
  // diff's order. Once a share has failed nothing more is appended, which also keeps `counts` from
  // being used when it is empty.
  for (auto& other : others) {
    auto share = other.get();
    if (!share) complete = false;
    if (complete) counts->insert(counts->end(), share->begin(), share->end());
  }
  if (!complete) return std::nullopt;
  return counts;
}

}  // namespace

// Answers none when any step fails, so that a caller can tell a broken read from a branch without
// changes and does not merge an empty list by mistake.
std::optional<std::vector<BranchFileChangeRow>> live_branch_changes(git_repository* repo) {
  // The status list is read on another thread while this one diffs and counts lines; the sections
  // are given once both are done.
  auto pending = read_status_async(repo);
  std::optional<Tree> base = resolve_upstream_tree(repo);
  const bool against_upstream = base.has_value();
  if (!base) base = head_tree(repo);
  // With neither an upstream nor a HEAD tree, as in a repository before its first commit, there is
  // nothing to compare with: the answer is an empty list if the status could be read.
  if (!base) return pending.get() ? std::optional(std::vector<BranchFileChangeRow>{}) : std::nullopt;

  const git_diff_options options = diff_options(kDiffWithUntrackedContent);
  git_diff* raw = nullptr;
  if (git_diff_tree_to_workdir_with_index(&raw, repo, base->get(), &options) != 0) return std::nullopt;
  Diff diff(raw);
  auto counts = count_working_tree_entries(repo, base->get(), diff.get());
  if (!counts) return std::nullopt;
  std::vector<BranchFileChangeRow> changed;  // sections still to be given
  for (size_t i = 0; i < counts->size(); ++i) {
    const auto& lines = (*counts)[i];
    // Entries without a counted line, such as a file whose mode alone changed, do not enter the
    // ledger.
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
    // Unstaged wins over staged: a file with both marks gets one row, under "unstaged", with its
    // whole line count from the base to the working tree.
    if (mark != marks.end() && mark->second.unstaged) {
      row.section = "unstaged";
    } else if (mark != marks.end() && mark->second.staged) {
      row.section = "staged";
    } else if (against_upstream) {
      // The file differs from the upstream but the status shows no change to it, so the difference
      // lies in commits that the upstream lacks.
      row.section = "committed";
    } else {
      // Compared with HEAD, a difference without a mark has no commit to belong to, so it is
      // dropped.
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
  // Looked up before the scan, so that a workspace without a branch row does not cost a diff of
  // the whole tree.
  auto ledger = open_branch_ledger(db_path, workspace_id);
  if (!ledger) return std::nullopt;
  auto live = live_branch_changes(repo);
  if (!live) return std::nullopt;
  if (!db::file_changes::merge_live_branch_file_changes(ledger->conn, ledger->branch_id, *live)) return std::nullopt;
  // Read back rather than answered from `live`, because the ledger can also hold rows that a live
  // scan never gives, such as those in section "pushed".
  auto rows = db::file_changes::list_branch_file_changes(ledger->conn, ledger->branch_id);
  if (!rows) return std::nullopt;
  return branch_changes_snapshot(*rows);
}

BranchChangesSnapshot branch_changes_snapshot(const std::vector<BranchFileChangeRow>& rows) {
  BranchChangesSnapshot snapshot;
  // The order matters: it decides which entry stands for a path in `files` when several sections
  // hold it.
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
    // Pushed lines stay out of the totals. A path with 3 added lines unstaged and 10 pushed adds 3
    // to the total.
    if (row.section != "pushed") {
      snapshot.total_additions += row.additions;
      snapshot.total_deletions += row.deletions;
    }
  }
  // The first section that holds a path wins: one both unstaged and pushed appears in both section
  // lists, but once in `files`, with its unstaged counts.
  std::unordered_set<std::string> seen;
  for (const auto& [name, list] : sections) {
    for (const auto& file : snapshot.*list) {
      if (seen.insert(file.path).second) snapshot.files.push_back(file);
    }
  }
  return snapshot;
}

// Opens a handle of its own, so it can run on any thread. Failures are not reported: the caller
// learns nothing of them.
void refresh_workspace_branch_changes(const std::filesystem::path& db_path, std::string_view workspace_id,
                                      const std::filesystem::path& repo_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return;
  (void)reconcile_workspace_branch_changes(repo->get(), db_path, workspace_id);
}

// Records what the commit at HEAD changed against its first parent, so it has to run after the
// commit is made and before HEAD moves on.
void record_head_commit_file_changes(git_repository* repo, const std::filesystem::path& db_path,
                                     std::string_view workspace_id) {
  auto ledger = open_branch_ledger(db_path, workspace_id);
  if (!ledger) return;
  git_object* head_raw = nullptr;
  // Fails when HEAD leads to no commit yet; nothing is recorded then.
  if (git_revparse_single(&head_raw, repo, "HEAD^{commit}") != 0) return;
  Commit head(reinterpret_cast<git_commit*>(head_raw));
  auto diff = diff_against_first_parent(repo, head.get());
  if (!diff) return;
  std::vector<BranchFileChangeRow> rows;
  const size_t count = git_diff_num_deltas(diff->get());
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    auto path = delta_path(delta);
    if (!path) continue;
    auto patch = entry_patch(diff->get(), i);
    if (!patch) continue;
    auto lines = patch_line_counts(patch->get());
    // A failed count leaves out this file alone, unlike in live_branch_changes, where it gives up
    // the whole result.
    if (!lines || (lines->additions == 0 && lines->deletions == 0)) continue;
    rows.push_back({std::move(*path), lines->additions, lines->deletions, "committed", change_letter(delta->status)});
  }
  (void)db::file_changes::upsert_committed_file_changes(ledger->conn, ledger->branch_id, rows);
}

// Changes the ledger alone and does not look at the repository, so the caller must know that the
// push succeeded.
void mark_workspace_committed_as_pushed(const std::filesystem::path& db_path, std::string_view workspace_id) {
  auto ledger = open_branch_ledger(db_path, workspace_id);
  if (!ledger) return;
  (void)db::file_changes::mark_committed_file_changes_pushed(ledger->conn, ledger->branch_id);
}

// Brings the ledger up to date for each distinct workspace, then reads the totals. A failed
// refresh is not reported: the totals come from whatever rows the ledger holds.
Result<std::vector<WorkspacePushedTotals>> pushed_totals(const std::filesystem::path& db_path,
                                                         const std::vector<TotalsWorkspace>& workspaces) {
  // Each refresh is a full scan of a working tree: run a few at a time, each workspace once.
  constexpr size_t kParallelRefreshes = 4;
  // Pointers and views into `workspaces`, which outlives both; an id given twice is scanned once.
  std::vector<const TotalsWorkspace*> distinct;
  std::unordered_set<std::string_view> seen;
  for (const auto& workspace : workspaces) {
    if (seen.insert(workspace.workspace_id).second) distinct.push_back(&workspace);
  }
  for (size_t start = 0; start < distinct.size(); start += kParallelRefreshes) {
    std::vector<std::future<void>> running;
    for (size_t i = start; i < std::min(distinct.size(), start + kParallelRefreshes); ++i) {
      // `db_path` can be captured by reference because every future is waited for below before the
      // function returns.
      running.push_back(std::async(std::launch::async, [&db_path, workspace = distinct[i]] {
        refresh_workspace_branch_changes(db_path, workspace->workspace_id, workspace->repo_path);
      }));
    }
    // The whole batch ends before the next starts: 10 workspaces run as 4, 4 and 2.
    for (auto& refresh : running) refresh.get();
  }

  std::vector<WorkspacePushedTotals> out;
  // Goes over the list as given, not `distinct`, so that a repeated id is answered each time and
  // in its place.
  for (const auto& [workspace_id, repo_path] : workspaces) {
    auto conn = db::Connection::open(db_path);
    if (!conn) return fail(conn.error());
    auto totals = db::file_changes::get_change_totals_for_workspace(*conn, workspace_id);
    // A failed read of one workspace answers 0 and 0, while a database that cannot be opened fails
    // the whole call.
    const auto [additions, deletions] = totals.value_or(std::pair<int64_t, int64_t>{0, 0});
    out.push_back({workspace_id, additions, deletions});
  }
  return out;
}

}  // namespace git
