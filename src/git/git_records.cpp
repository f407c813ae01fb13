/*
 * Ties the git result records to the JSON keys the page reads, with one table per type.
 * GitFileStatus and GitStatus list their fields by key name and not in member order, so a new
 * field belongs at its alphabetical place to keep that order.
 */
#include "git/git_records.h"

using json_read::field;

// The linesUnknown key is left out when the member has no value, while the other fields are plain
// ones. The key is what tells a reader that an untracked file's lines were not counted, so its
// additions and deletions must not be read as a real count.
JSON_READ_DEFINE_RECORD(git::GitFileStatus, "GitFileStatus",
                        field<&git::GitFileStatus::additions>("additions"),
                        field<&git::GitFileStatus::deletions>("deletions"),
                        json_read::omit_when_absent<&git::GitFileStatus::lines_unknown>("linesUnknown"),
                        field<&git::GitFileStatus::path>("path"),
                        field<&git::GitFileStatus::status>("status"))

JSON_READ_DEFINE_RECORD(git::GitStatus, "GitStatus",
                        field<&git::GitStatus::branch_name>("branchName"),
                        field<&git::GitStatus::committed_files>("committedFiles"),
                        field<&git::GitStatus::pushed_files>("pushedFiles"),
                        field<&git::GitStatus::staged_files>("stagedFiles"),
                        field<&git::GitStatus::total_additions>("totalAdditions"),
                        field<&git::GitStatus::total_deletions>("totalDeletions"),
                        field<&git::GitStatus::unstaged_files>("unstagedFiles"))

JSON_READ_DEFINE_RECORD(git::GitFileDiff, "GitFileDiff",
                        field<&git::GitFileDiff::path>("path"),
                        field<&git::GitFileDiff::diff>("diff"))

JSON_READ_DEFINE_RECORD(git::GitCommitDiff, "GitCommitDiff",
                        field<&git::GitCommitDiff::path>("path"),
                        field<&git::GitCommitDiff::status>("status"),
                        field<&git::GitCommitDiff::diff>("diff"))

JSON_READ_DEFINE_RECORD(git::WorkspacePushedTotals, "WorkspacePushedTotals",
                        field<&git::WorkspacePushedTotals::workspace_id>("workspaceId"),
                        field<&git::WorkspacePushedTotals::additions>("additions"),
                        field<&git::WorkspacePushedTotals::deletions>("deletions"))
