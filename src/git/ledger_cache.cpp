#include "git/ledger_cache.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace git::ledger_cache {

namespace fc = db::file_changes;

namespace {

// A branch's rows as they were in the database when its connection last showed `data_version` and this
// program's ledger writes had reached `generation`.
struct Known {
  std::filesystem::path db_path;
  std::string branch_id;
  std::uint64_t connection = 0;  // the connection's serial
  std::int64_t data_version = 0;
  std::uint64_t generation = 0;
  std::vector<fc::BranchFileChangeRow> rows;
  // The live rows that were merged into them: the same live rows again merge into the same rows.
  std::vector<fc::BranchFileChangeRow> live;
};

// A few branches are kept (one per workspace whose status the page shows), the most recently used last.
constexpr std::size_t kBranchesAtMost = 8;

std::mutex known_mutex;
std::vector<Known>& known() {
  static auto* branches = new std::vector<Known>();  // never destroyed: a status may end during exit
  return *branches;
}

// Takes the branch's entry out of the list; an empty one when there is none.
Known take(const std::filesystem::path& db_path, std::string_view branch_id) {
  auto& branches = known();
  auto it = std::ranges::find_if(branches, [&](const Known& one) {
    return one.branch_id == branch_id && one.db_path == db_path;
  });
  if (it == branches.end()) return Known{db_path, std::string(branch_id), 0, 0, 0, {}, {}};
  Known found = std::move(*it);
  branches.erase(it);
  return found;
}

void keep(Known entry) {
  auto& branches = known();
  if (branches.size() >= kBranchesAtMost) branches.erase(branches.begin());
  branches.push_back(std::move(entry));
}

// The merge against rows known to be those stored: written only when something differs, in a transaction that
// first makes sure no other connection committed since they were read. None when one did.
Result<std::optional<std::vector<fc::BranchFileChangeRow>>> merge_onto_known(
    db::Connection& conn, std::string_view branch_id, const Known& entry, const std::vector<fc::BranchFileChangeRow>& live) {
  fc::LiveMerge plan = fc::plan_live_merge(entry.rows, live);
  if (!plan.changes_anything()) return std::optional(std::move(plan.merged));
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto version = conn.data_version();
  if (!version) return fail(version.error());
  if (*version != entry.data_version) return std::optional<std::vector<fc::BranchFileChangeRow>>();
  if (auto applied = fc::apply_live_merge(conn, branch_id, plan); !applied) return fail(applied.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return std::optional(std::move(plan.merged));
}

}  // namespace

Result<std::vector<fc::BranchFileChangeRow>> merge_live(db::kept_connections::Lease& lease,
                                                        const std::filesystem::path& db_path, std::string_view branch_id,
                                                        const std::vector<fc::BranchFileChangeRow>& live) {
  db::Connection& conn = *lease;
  std::lock_guard lock(known_mutex);
  Known entry = take(db_path, branch_id);
  // Both read before any row: a change committed after this point shows at the next call.
  const std::uint64_t generation = fc::write_generation();
  auto version = conn.data_version();
  if (!version) return fail(version.error());
  if (entry.connection == lease.serial() && entry.data_version == *version && entry.generation == generation) {
    // The page asks every few seconds and mostly nothing has changed: no plan, no write.
    if (entry.live == live) {
      std::vector<fc::BranchFileChangeRow> rows = entry.rows;
      keep(std::move(entry));
      return rows;
    }
    auto merged = merge_onto_known(conn, branch_id, entry, live);
    if (!merged) return fail(merged.error());
    if (*merged) {
      entry.rows = **merged;
      entry.live = live;
      // This call's own write raised the count; a write on another connection since shows in data_version.
      entry.generation = fc::write_generation();
      keep(std::move(entry));
      return std::move(**merged);
    }
  }
  auto merged = fc::merge_live_branch_file_changes(conn, branch_id, live);
  if (!merged) return fail(merged.error());
  keep({db_path, std::string(branch_id), lease.serial(), *version, fc::write_generation(), *merged, live});
  return merged;
}

}  // namespace git::ledger_cache
