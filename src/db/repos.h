// Repository rows: one per repository, found again by the comparison form of its remote URL, or by
// its root folder when it has no remote. Rows are only ever inserted and updated, never deleted.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "core/result.h"

namespace db::repos {

// The id of the row matching `remote_url` (or `root` without a remote), updated with these values;
// a new row when none matches, with `preferred_id` (trimmed) as its id when it is not blank, else a
// new "repo_" id. A found row keeps its id.
Result<std::string> upsert_repo_row(Connection& conn, std::string_view name, std::string_view root,
                                    std::string_view now, std::string_view remote_url,
                                    std::string_view default_branch,
                                    std::optional<std::string_view> preferred_id);

// Rewrites name, root, updated_at, remote URL and default branch of row `id`; a missing row is no error.
Result<void> refresh_repo_row(Connection& conn, std::string_view id, std::string_view name,
                              std::string_view root, std::string_view now, std::string_view remote_url,
                              std::string_view default_branch);

// The repository of the workspace's branch row (deleted rows included); none without one.
Result<std::optional<std::string>> get_repo_id_by_workspace_id(Connection& conn, std::string_view workspace_id);

}  // namespace db::repos
