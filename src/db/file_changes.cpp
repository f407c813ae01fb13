/*
 * Stores per-branch line counts in branch_file_changes through two upserts, one that overwrites
 * counts and one that adds to them. Commits and pushes go through the adding one, so SQL does the
 * sums. Live status takes a longer path: the stored rows are read, compared in memory with the
 * incoming ones, and the difference alone is deleted or overwritten. The public writers open their
 * transaction before the first statement, because the shared row writer stops at the first failing
 * row and leaves undoing the earlier ones to its caller. A process-wide counter tells readers that
 * rows they hold may be out of date.
 */
#include "db/file_changes.h"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <unordered_map>

#include "db/branches.h"
#include "db/time.h"

namespace db::file_changes {

namespace {

constexpr std::string_view kCommitted = "committed";

// Writes a row, replacing the counts of an existing row of the same branch, path and section.
constexpr std::string_view kReplaceSql =
    "INSERT INTO branch_file_changes (branch_id, path, additions, deletions, section, status, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(branch_id, path, section) DO UPDATE SET additions = excluded.additions, "
    "deletions = excluded.deletions, status = excluded.status, updated_at = excluded.updated_at";

// Writes a row, adding its counts to those of an existing row of the same branch, path and section.
constexpr std::string_view kAddSql =
    "INSERT INTO branch_file_changes (branch_id, path, additions, deletions, section, status, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(branch_id, path, section) DO UPDATE SET "
    "additions = branch_file_changes.additions + excluded.additions, "
    "deletions = branch_file_changes.deletions + excluded.deletions, "
    "status = excluded.status, updated_at = excluded.updated_at";

// Runs `sql` once per row through one prepared statement; `section` overrides each row's own when given.
Result<void> write_rows(Connection& conn, std::string_view sql, std::string_view branch_id,
                        const std::vector<BranchFileChangeRow>& rows, std::string_view now,
                        std::optional<std::string_view> section) {
  // The bound values below follow ?1 to ?7, which both upserts number alike; a change to the
  // column order in one statement has to be made in the other and here.
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  for (const BranchFileChangeRow& row : rows) {
    if (auto bound = stmt->bind_all(branch_id, row.path, row.additions, row.deletions,
                                    section ? *section : std::string_view(row.section), row.status, now);
        !bound) {
      return bound;
    }
    if (auto written = stmt->run(); !written) return written;
  }
  return {};
}

// Expects the five columns in the order of kSelectRows, since they are read by position. A failing
// step discards the rows read so far, so a caller never gets a partial list.
Result<std::vector<BranchFileChangeRow>> read_rows(Statement& stmt) {
  std::vector<BranchFileChangeRow> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return rows;
    rows.push_back({stmt.text(0), stmt.int64(1), stmt.int64(2), stmt.text(3), stmt.text(4)});
  }
}

// The trailing space matters: callers append "ORDER BY" or "AND" directly to this text.
constexpr std::string_view kSelectRows =
    "SELECT path, additions, deletions, section, status FROM branch_file_changes WHERE branch_id = ?1 ";

// A row's place in the table within its branch: its section and path.
struct RowKey {
  // Both members are views, so a key is valid only while the row it was made from lives and keeps
  // its strings unchanged.
  std::string_view section;
  std::string_view path;
  bool operator==(const RowKey&) const = default;
};

struct RowKeyHash {
  size_t operator()(const RowKey& key) const {
    const size_t section = std::hash<std::string_view>{}(key.section);
    // The mix depends on the order of the two hashes. A plain XOR would give 0 whenever section
    // and path were equal text, and the same value for a swapped pair.
    return section ^ (std::hash<std::string_view>{}(key.path) + 0x9e3779b97f4a7c15ULL + (section << 6) + (section >> 2));
  }
};

// Compares the status letter as well as the counts. Section and path are left out because the
// caller has already matched the rows by them.
bool same_counts(const BranchFileChangeRow& a, const BranchFileChangeRow& b) {
  return a.additions == b.additions && a.deletions == b.deletions && a.status == b.status;
}

bool is_live_section(std::string_view section) { return section == "staged" || section == "unstaged"; }

// Held in memory only: it starts at 0 with each run of the program and does not reflect writes by
// other processes.
std::atomic<std::uint64_t> writes_done{0};

// Called after every committed write of this module.
void wrote_rows() { writes_done.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

// The acquire load pairs with the release half of the increment, so a thread that sees a new
// number also sees the memory writes made before it.
std::uint64_t write_generation() { return writes_done.load(std::memory_order_acquire); }

Result<std::vector<BranchFileChangeRow>> list_branch_file_changes(Connection& conn, std::string_view branch_id) {
  // Rows of one path in several sections come in no fixed order among themselves, because only the
  // path is sorted on.
  auto stmt = conn.query(std::string(kSelectRows) + "ORDER BY path", branch_id);
  if (!stmt) return fail(stmt.error());
  return read_rows(*stmt);
}

Result<void> upsert_committed_file_changes(Connection& conn, std::string_view branch_id,
                                           const std::vector<BranchFileChangeRow>& rows) {
  const std::string now = time::utc_display_timestamp();
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  // With a stored committed row of 10 added and 2 deleted, an incoming 3 and 1 leave 13 and 3. The
  // same call repeated after a success would add them again.
  if (auto written = write_rows(conn, kAddSql, branch_id, rows, now, kCommitted); !written) return written;
  if (auto committed = tx->commit(); !committed) return committed;
  wrote_rows();
  return {};
}

// For example, with unstaged a (5/1) and pushed b (2/0) stored and staged a (5/1) live, gone holds
// unstaged a, writes holds staged a, and merged holds staged a, then pushed b.
LiveMerge plan_live_merge(std::vector<BranchFileChangeRow> stored, const std::vector<BranchFileChangeRow>& rows) {
  // The live rows by place; of a place given twice the last one counts, as when each was written in turn.
  std::unordered_map<RowKey, size_t, RowKeyHash> live;
  live.reserve(rows.size());
  bool names_committed = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The keys point into `rows`, which stays untouched here, so moving strings out of `stored`
    // below cannot invalidate them.
    live.insert_or_assign(RowKey{rows[i].section, rows[i].path}, i);
    names_committed = names_committed || rows[i].section == kCommitted;
  }
  std::vector<bool> is_stored_as_is(rows.size(), false);  // by index of the live row that counts for its place

  // Kept stored rows go into the answer, gone ones are remembered.
  LiveMerge plan;
  for (BranchFileChangeRow& row : stored) {
    if (auto it = live.find(RowKey{row.section, row.path}); it != live.end()) {
      is_stored_as_is[it->second] = same_counts(rows[it->second], row);
      // The stored copy is skipped even when it is identical, since the loop over the live rows
      // adds that place to merged; keeping it here would list it twice.
      continue;
    }
    // Committed rows are dropped only if the live rows include a committed one, so a status with
    // just staged and unstaged files leaves them alone. Rows of other sections, such as pushed,
    // fall through and are kept.
    if (is_live_section(row.section) || (names_committed && row.section == kCommitted)) {
      plan.gone.emplace_back(std::move(row.section), std::move(row.path));
      continue;
    }
    plan.merged.push_back(std::move(row));
  }
  // New and changed rows; rows stored with the same counts and letter are left as they are.
  plan.merged.reserve(plan.merged.size() + live.size());
  // The map yields places in no fixed order, which is harmless for writes because each place
  // occurs once; merged is sorted afterwards.
  for (const auto& [key, index] : live) {
    if (!is_stored_as_is[index]) plan.writes.push_back(rows[index]);
    plan.merged.push_back(rows[index]);
  }
  std::ranges::sort(plan.merged, [](const BranchFileChangeRow& a, const BranchFileChangeRow& b) {
    return std::tie(a.path, a.section) < std::tie(b.path, b.section);
  });
  return plan;
}

Result<void> apply_live_merge(Connection& conn, std::string_view branch_id, const LiveMerge& plan) {
  // Returning here also leaves the write counter as it was, so an unchanged status does not make
  // readers load their rows again.
  if (!plan.changes_anything()) return {};
  const std::string now = time::utc_display_timestamp();
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto remove = conn.prepare("DELETE FROM branch_file_changes WHERE branch_id = ?1 AND section = ?2 AND path = ?3");
  if (!remove) return fail(remove.error());
  // A place in gone has no live row, so these deletes cannot touch anything that the upserts below
  // write.
  for (const auto& [section, path] : plan.gone) {
    if (auto bound = remove->bind_all(branch_id, section, path); !bound) return fail(bound.error());
    if (auto removed = remove->run(); !removed) return fail(removed.error());
  }
  if (auto written = write_rows(conn, kReplaceSql, branch_id, plan.writes, now, std::nullopt); !written) {
    return fail(written.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  wrote_rows();
  return {};
}

Result<std::vector<BranchFileChangeRow>> merge_live_branch_file_changes(
    Connection& conn, std::string_view branch_id, const std::vector<BranchFileChangeRow>& rows) {
  // Read and written in one transaction: no other writer comes between.
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  // No ORDER BY is needed, as the plan sorts its merged rows itself.
  auto select = conn.query(kSelectRows, branch_id);
  if (!select) return fail(select.error());
  auto stored = read_rows(*select);
  if (!stored) return fail(stored.error());
  LiveMerge plan = plan_live_merge(std::move(*stored), rows);
  if (auto applied = apply_live_merge(conn, branch_id, plan); !applied) return fail(applied.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return std::move(plan.merged);
}

Result<std::pair<std::int64_t, std::int64_t>> get_change_totals_for_workspace(Connection& conn,
                                                                             std::string_view workspace_id) {
  auto branch_id = branches::find_branch_by_workspace(conn, workspace_id);
  if (!branch_id) return fail(branch_id.error());
  // A workspace without a branch is an ordinary case and answers zeros; only a failed lookup is an
  // error.
  if (!*branch_id) return std::pair<std::int64_t, std::int64_t>(0, 0);
  // SUM over no rows is NULL, which COALESCE turns into 0. All sections count: 3 lines staged and
  // 10 committed in one file give 13.
  auto stmt = conn.query(
      "SELECT COALESCE(SUM(additions), 0), COALESCE(SUM(deletions), 0) FROM branch_file_changes "
      "WHERE branch_id = ?1",
      **branch_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::pair<std::int64_t, std::int64_t>(0, 0);
  return std::pair<std::int64_t, std::int64_t>(stmt->int64(0), stmt->int64(1));
}

Result<void> mark_committed_file_changes_pushed(Connection& conn, std::string_view branch_id) {
  const std::string now = time::utc_display_timestamp();
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto stmt = conn.query(std::string(kSelectRows) + "AND section = 'committed' ORDER BY path", branch_id);
  if (!stmt) return fail(stmt.error());
  auto committed = read_rows(*stmt);
  if (!committed) return fail(committed.error());
  // The committed rows were read in full before this and are deleted only after it. Pushed 10/2
  // plus committed 3/1 becomes pushed 13/3 with the committed row's status. A second call after a
  // success finds no committed rows and adds nothing.
  if (auto written = write_rows(conn, kAddSql, branch_id, *committed, now, "pushed"); !written) return written;
  if (auto cleared = conn.execute(
          "DELETE FROM branch_file_changes WHERE branch_id = ?1 AND section = 'committed'", branch_id);
      !cleared) {
    return cleared;
  }
  if (auto committed = tx->commit(); !committed) return committed;
  wrote_rows();
  return {};
}

}  // namespace db::file_changes
