// The branch file-change ledger as the status last read or wrote it, kept between calls. The page asks for the
// status every 3 seconds and a branch with thousands of untracked files has as many ledger rows: they are read
// again only when the database may have changed since (another connection committed, in this program or in
// another, or this module's writes ran on the same connection), and nothing is written when nothing differs.
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/file_changes.h"
#include "db/kept_connections.h"

namespace git::ledger_cache {

// Merges the live rows into the ledger of `branch_id` through `lease`, a kept connection on `db_path`, and answers
// every row of the branch after it, as db::file_changes::merge_live_branch_file_changes does.
Result<std::vector<db::file_changes::BranchFileChangeRow>> merge_live(
    db::kept_connections::Lease& lease, const std::filesystem::path& db_path, std::string_view branch_id,
    const std::vector<db::file_changes::BranchFileChangeRow>& live);

}  // namespace git::ledger_cache
