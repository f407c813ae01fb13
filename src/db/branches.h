// Branch rows: one per checkout (a folder and a git branch) of a repository, bound to the workspace
// that shows it. A row is found by its workspace id, else by repository and branch name. Rows are
// never deleted: removing a workspace marks its row deleted, and any later ensure revives it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "core/result.h"

namespace db::branches {

// The pull-request fields of a workspace's branch row, as the pull-request commands answer them.
struct BranchPullRequestInfo {
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_url;
  std::optional<std::string> pr_status;
  std::optional<std::string> pr_title;

  bool operator==(const BranchPullRequestInfo&) const = default;
};

// {"prNumber", "prUrl", "prStatus", "prTitle"} in that order, absent values as null.
nlohmann::ordered_json to_json(const BranchPullRequestInfo& info);

using OptionalText = std::optional<std::string_view>;

// The ids of the workspaces the application has registered. A checkout looking for its branch row may take
// over the row of the same repository and branch name only when no registered workspace owns it (the row
// of a worktree that is gone): two registered checkouts of one remote on branches of the same name (a
// clone and its source) each keep a row of their own. Empty: every row may be taken over.
using RegisteredWorkspaces = std::set<std::string, std::less<>>;

// ---- On the caller's connection; errors are the library's texts. ----

// The first row of the workspace, deleted or not; none without one.
Result<std::optional<std::string>> find_branch_by_workspace(Connection& conn, std::string_view workspace_id);

// The repository of branch row `branch_id`; a missing row fails with kNoRowsError.
Result<std::string> get_repo_id_by_branch_id(Connection& conn, std::string_view branch_id);

// The first row of the repository whose branch name is `branch_name` trimmed, deleted or not; none
// without a query when the name is absent or blank.
Result<std::optional<std::string>> find_branch_by_repo_and_name(Connection& conn, std::string_view repo_id,
                                                                OptionalText branch_name);

// The live "worktree" row of the workspace on `branch_name` (trimmed), taking over the workspace's
// row or a row of the repository on that branch name that no registered workspace owns, else
// inserting one.
Result<std::string> ensure_branch_for_worktree(Connection& conn, std::string_view workspace_id,
                                               std::string_view root, std::string_view branch_name,
                                               std::string_view parent_workspace_id, std::string_view repo_id,
                                               const RegisteredWorkspaces& registered = {});

// The live row of any workspace, finding or creating its repository row on the way. Reads the
// folder's remote with git, outside any transaction of its own.
Result<std::string> ensure_branch_for_workspace(Connection& conn, std::string_view workspace_id,
                                                std::string_view root, std::string_view repo_name,
                                                OptionalText branch_name, std::string_view kind,
                                                OptionalText parent_workspace_id, OptionalText preferred_repo_id,
                                                const RegisteredWorkspaces& registered = {});

// Creates the workspace's row (and repository row) only when it has none.
Result<void> backfill_workspace_branch_link(Connection& conn, std::string_view workspace_id, std::string_view root,
                                            std::string_view name, std::string_view kind,
                                            OptionalText parent_workspace_id, OptionalText branch_name,
                                            const RegisteredWorkspaces& registered = {});

// Sets the pull-request fields of every row of the workspace; an absent description keeps the
// stored one. No matching row is no error.
Result<void> update_branch_pull_request(Connection& conn, std::string_view workspace_id,
                                        std::optional<std::int64_t> number, OptionalText url, OptionalText state,
                                        OptionalText title, OptionalText description);

// The pull-request fields of the workspace's first row; none without a row, or when it has neither
// a number nor a URL. Blank texts count as absent.
Result<std::optional<BranchPullRequestInfo>> get_branch_pull_request_by_workspace(Connection& conn,
                                                                                  std::string_view workspace_id);

// ---- With a connection of their own, after db::schema::init_file of `db_path`. ----

// The branch id of a new or renamed worktree, its repository taken from the parent workspace's row,
// else from the parent folder's remote.
Result<std::string> ensure_worktree_branch(const std::filesystem::path& db_path, std::string_view workspace_id,
                                           std::string_view worktree_folder, std::string_view branch_name,
                                           std::string_view parent_workspace_id, std::string_view parent_folder,
                                           std::string_view parent_name, OptionalText preferred_repo_id,
                                           const RegisteredWorkspaces& registered = {});

// The repository id of a workspace, its repository and branch rows created or refreshed.
Result<std::string> ensure_repo_for_workspace(const std::filesystem::path& db_path, std::string_view workspace_id,
                                              std::string_view folder, std::string_view name, std::string_view kind,
                                              OptionalText parent_workspace_id, OptionalText branch_name,
                                              OptionalText preferred_repo_id, const RegisteredWorkspaces& registered = {});

// Marks every live row of the workspace deleted. No matching row is no error.
Result<void> mark_branch_deleted_for_workspace(const std::filesystem::path& db_path, std::string_view workspace_id);

}  // namespace db::branches
