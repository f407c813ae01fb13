// The branch file-change ledger: per branch row, the files the work on the branch changed and by
// how many lines, in four sections. "staged" and "unstaged" are rebuilt from the repository on every
// update, "committed" follows the local commits (or, with an upstream, the difference to it) and
// "pushed" adds up what was pushed from the application. A workspace without a branch row has no
// ledger; every operation here then does nothing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/file_changes.h"
#include "core/git_libgit2.h"
#include "git/git_records.h"
#include "git/git_status.h"
#include "core/result.h"

namespace git {

using db::file_changes::BranchFileChangeRow;

// The ledger as the status shows it.
struct BranchChangesSnapshot {
  std::vector<GitFileStatus> staged;
  std::vector<GitFileStatus> unstaged;
  std::vector<GitFileStatus> committed;
  std::vector<GitFileStatus> pushed;
  int64_t total_additions = 0;  // over every row that is not pushed
  int64_t total_deletions = 0;
};

// The live rows of a repository (read_live_status): one "staged" row per staged file, one "unstaged"
// row per unstaged file (untracked ones included, letter "A"), and with an upstream one "committed" row
// per file that the branch's commits change since they left the upstream. Binary files and pure renames
// have rows too, with 0 and 0 lines. None when the repository cannot be read.
std::optional<std::vector<BranchFileChangeRow>> live_branch_changes(git_repository* repo);

// The same rows from a status already read.
std::vector<BranchFileChangeRow> live_rows(const LiveStatus& live);

// Readies the database file (db::schema::init_file), updates the workspace's ledger from the
// repository and answers it; none when there is no branch row or any step fails (what was written
// before the failure stays).
std::optional<BranchChangesSnapshot> reconcile_workspace_branch_changes(git_repository* repo,
                                                                        const std::filesystem::path& db_path,
                                                                        std::string_view workspace_id);

// The rows by section, their texts moved out of `rows`.
BranchChangesSnapshot branch_changes_snapshot(std::vector<BranchFileChangeRow> rows);

// Opens the repository and updates the ledger; every failure is silent.
void refresh_workspace_branch_changes(const std::filesystem::path& db_path, std::string_view workspace_id,
                                      const std::filesystem::path& repo_path);

// Adds the files of `commit` (against its first parent, renames paired) to the committed rows, binary
// files and pure renames with 0 and 0 lines.
void record_commit_file_changes(git_repository* repo, git_commit* commit, const std::filesystem::path& db_path,
                                std::string_view workspace_id);

// Moves the committed rows into the pushed rows, adding up their counts.
void mark_workspace_committed_as_pushed(const std::filesystem::path& db_path, std::string_view workspace_id);

// A workspace whose ledger totals are wanted: its id and repository folder.
struct TotalsWorkspace {
  std::string workspace_id;
  std::filesystem::path repo_path;
};

// Refreshes each workspace's ledger (a few at a time, each workspace once; a repository that another
// command is working on keeps its ledger as that command leaves it) and answers its line totals over
// every section, in the given order, duplicates included (0 and 0 without a branch row or when the
// totals cannot be read). The database file must already be initialised (the caller
// runs db::schema::init_file once). Fails with the database error text when the database cannot
// be opened.
Result<std::vector<WorkspacePushedTotals>> pushed_totals(const std::filesystem::path& db_path,
                                                         const std::vector<TotalsWorkspace>& workspaces);

// The status of the repository at `repo_path` for workspace `workspace_id`: from the branch
// file-change ledger, which is updated first, or, when the workspace has no ledger or the update
// fails, straight from the repository (direct_status). The error is the libgit2 error text of opening
// or reading the repository.
Result<GitStatus> repository_status(const std::filesystem::path& repo_path, const std::filesystem::path& db_path,
                                    std::string_view workspace_id);
// The same through a repository handle already open; the error is the libgit2 error text of reading it.
Result<GitStatus> repository_status(git_repository* repo, const std::filesystem::path& db_path,
                                    std::string_view workspace_id);

}  // namespace git
