// The branch change ledger: per branch and file, the lines added and deleted in four sections
// ("staged", "unstaged", "committed", "pushed"). Live status replaces the staged and unstaged rows,
// a commit adds to the committed rows, and a push folds committed rows into the pushed rows.
// Each call runs in one transaction on the caller's connection: a failure leaves nothing half done,
// so repeating a failed commit or push never counts lines twice.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "core/result.h"

namespace db::file_changes {

struct BranchFileChangeRow {
  std::string path;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  std::string section;  // "staged", "unstaged", "committed" or "pushed"
  std::string status;   // one-letter git change status

  bool operator==(const BranchFileChangeRow&) const = default;
};

// Every row of the branch, of every section, ordered by path.
Result<std::vector<BranchFileChangeRow>> list_branch_file_changes(Connection& conn, std::string_view branch_id);

// Adds each row's counts to the branch's "committed" row of its path (whatever section the row
// names), taking the row's status. A path given twice is added twice.
Result<void> upsert_committed_file_changes(Connection& conn, std::string_view branch_id,
                                           const std::vector<BranchFileChangeRow>& rows);

// The difference between a branch's stored rows and its live rows (see merge_live_branch_file_changes): the
// places to delete, the rows to write, and every row of the branch after the change, ordered by path and section.
struct LiveMerge {
  std::vector<std::pair<std::string, std::string>> gone;  // section, path
  std::vector<BranchFileChangeRow> writes;
  std::vector<BranchFileChangeRow> merged;
  bool changes_anything() const { return !gone.empty() || !writes.empty(); }
};

// The merge of `rows` (live) into `stored` (every row of the branch), without reading or writing anything.
LiveMerge plan_live_merge(std::vector<BranchFileChangeRow> stored, const std::vector<BranchFileChangeRow>& rows);

// Writes a planned merge in one transaction (a savepoint inside the caller's); nothing when it changes nothing.
Result<void> apply_live_merge(Connection& conn, std::string_view branch_id, const LiveMerge& plan);

// A count that every committed write of this module raises, on whichever connection it ran: a reader that keeps
// rows between calls reads them again after a write on its own connection, which data_version() does not show.
std::uint64_t write_generation();

// Replaces the branch's live state: staged and unstaged rows are replaced by `rows` (each written
// with its own section); when any row is in section "committed" (exact text), committed rows of
// other paths are dropped. Pushed rows are kept. Only what differs is written: new rows are added,
// rows whose counts or letter changed are updated, rows no longer there are deleted, and a row that
// stays the same keeps its time of last change. A place (section and path) given twice takes the
// last row given for it. Answers every row of the branch after the change, ordered by path and section.
Result<std::vector<BranchFileChangeRow>> merge_live_branch_file_changes(
    Connection& conn, std::string_view branch_id, const std::vector<BranchFileChangeRow>& rows);

// Sums of additions and deletions over all rows of the workspace's branch; 0 and 0 without one.
Result<std::pair<std::int64_t, std::int64_t>> get_change_totals_for_workspace(Connection& conn,
                                                                             std::string_view workspace_id);

// Adds every committed row to the pushed row of its path, then deletes the committed rows.
Result<void> mark_committed_file_changes_pushed(Connection& conn, std::string_view branch_id);

}  // namespace db::file_changes
