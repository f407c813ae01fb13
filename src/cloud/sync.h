// Record sync: pushes locally written rows (sessions, branches) to the product web API in the
// background. Callers hand over the database path and the record's id and never wait for or learn
// of the outcome; a failure is only logged.
// The namespace is `record_sync` because `sync` is already a function of the C library (unistd.h).
#pragma once
#include <filesystem>
#include <string_view>

namespace record_sync {

// Starts the background push of row `record_id` of `table` (then its parent records). Returns at
// once and never fails; a blank id starts nothing. Failures are logged as "sync {label} failed: ...".
void spawn_sync_task(const std::filesystem::path& db_path, std::string_view table,
                     std::string_view record_id, std::string_view label);

// Starts the background push of the branch row of workspace `workspace_id` (trimmed; blank starts
// nothing). Returns at once and never fails: a database that cannot be read starts nothing.
void spawn_sync_branch_for_workspace(const std::filesystem::path& db_path, std::string_view workspace_id);

}  // namespace record_sync
