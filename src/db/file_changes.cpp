#include "db/file_changes.h"

#include <unordered_set>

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

Result<std::vector<BranchFileChangeRow>> read_rows(Statement& stmt) {
  std::vector<BranchFileChangeRow> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return rows;
    rows.push_back({stmt.text(0), stmt.int64(1), stmt.int64(2), stmt.text(3), stmt.text(4)});
  }
}

constexpr std::string_view kSelectRows =
    "SELECT path, additions, deletions, section, status FROM branch_file_changes WHERE branch_id = ?1 ";

// Drops the branch's committed rows whose path is not in `keep`. Done here rather than with one
// parameter per path, so that any number of live paths works.
Result<void> prune_committed(Connection& conn, std::string_view branch_id,
                             const std::unordered_set<std::string_view>& keep) {
  auto paths = conn.query(
      "SELECT path FROM branch_file_changes WHERE branch_id = ?1 AND section = 'committed'", branch_id);
  if (!paths) return fail(paths.error());
  std::vector<std::string> stale;
  for (;;) {
    auto row = paths->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string path = paths->text(0);
    if (!keep.contains(path)) stale.push_back(std::move(path));
  }
  auto remove = conn.prepare(
      "DELETE FROM branch_file_changes WHERE branch_id = ?1 AND section = 'committed' AND path = ?2");
  if (!remove) return fail(remove.error());
  for (const std::string& path : stale) {
    if (auto bound = remove->bind_all(branch_id, path); !bound) return bound;
    if (auto removed = remove->run(); !removed) return removed;
  }
  return {};
}

}  // namespace

Result<std::vector<BranchFileChangeRow>> list_branch_file_changes(Connection& conn, std::string_view branch_id) {
  auto stmt = conn.query(std::string(kSelectRows) + "ORDER BY path", branch_id);
  if (!stmt) return fail(stmt.error());
  return read_rows(*stmt);
}

Result<void> upsert_committed_file_changes(Connection& conn, std::string_view branch_id,
                                           const std::vector<BranchFileChangeRow>& rows) {
  const std::string now = time::utc_display_timestamp();
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  if (auto written = write_rows(conn, kAddSql, branch_id, rows, now, kCommitted); !written) return written;
  return tx->commit();
}

Result<void> merge_live_branch_file_changes(Connection& conn, std::string_view branch_id,
                                            const std::vector<BranchFileChangeRow>& rows) {
  const std::string now = time::utc_display_timestamp();
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  if (auto cleared = conn.execute(
          "DELETE FROM branch_file_changes WHERE branch_id = ?1 AND section IN ('staged', 'unstaged')", branch_id);
      !cleared) {
    return cleared;
  }
  if (auto written = write_rows(conn, kReplaceSql, branch_id, rows, now, std::nullopt); !written) return written;

  std::unordered_set<std::string_view> committed_paths;
  for (const BranchFileChangeRow& row : rows) {
    if (row.section == kCommitted) committed_paths.insert(row.path);
  }
  // Without any committed row in the live state, the committed rows are left as they are.
  if (!committed_paths.empty()) {
    if (auto pruned = prune_committed(conn, branch_id, committed_paths); !pruned) return pruned;
  }
  return tx->commit();
}

Result<std::pair<std::int64_t, std::int64_t>> get_change_totals_for_workspace(Connection& conn,
                                                                             std::string_view workspace_id) {
  auto branch_id = branches::find_branch_by_workspace(conn, workspace_id);
  if (!branch_id) return fail(branch_id.error());
  if (!*branch_id) return std::pair<std::int64_t, std::int64_t>(0, 0);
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
  if (auto written = write_rows(conn, kAddSql, branch_id, *committed, now, "pushed"); !written) return written;
  if (auto cleared = conn.execute(
          "DELETE FROM branch_file_changes WHERE branch_id = ?1 AND section = 'committed'", branch_id);
      !cleared) {
    return cleared;
  }
  return tx->commit();
}

}  // namespace db::file_changes
