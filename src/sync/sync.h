// Record sync: pushes locally written rows (repositories, branches, sessions) to the product's sync endpoint in
// the background. Callers hand over the database path and the record's id and never wait for or learn of the
// outcome: each chain ends in at most one warning of the logging facade (target "cloud::sync"). When the server
// answers that it needs a parent record, that record is pushed next, and so on up the chain.
// Nothing is sent while cloud services are off (cloud_runtime::access_token).
// The namespace is `record_sync` because `sync` is already a function of the C library (unistd.h).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "core/result.h"

namespace record_sync {

inline constexpr std::string_view kLogTarget = "cloud::sync";
// The longest chain of records one write pushes. The local records link a session to its branch, a branch to
// its repository and a repository to its project, so a server asking for more is looping.
inline constexpr int kMaxChainSteps = 8;

// Starts the background push of row `record_id` of `table` (then its parent records). Returns at once and never
// fails; a blank id starts nothing. Failures are logged as "sync {label} failed: ...".
void spawn_sync_task(const std::filesystem::path& db_path, std::string_view table, std::string_view record_id,
                     std::string_view label);

// Starts the background push of the branch row of workspace `workspace_id` (trimmed; blank starts nothing). The
// branch row is looked up before it returns; a database that cannot be read logs
// "sync branch for workspace skipped: ..." and starts nothing.
void spawn_sync_branch_for_workspace(const std::filesystem::path& db_path, std::string_view workspace_id);

// ---- One step of a chain, for the tests ----

struct ParentDataToSync {
  std::string table;
  std::string id;
};

struct SyncResponse {
  bool need_parent_sync = false;
  std::optional<ParentDataToSync> parent_data_to_sync;
};

// The payload of row `id` of `table` ("repos", "branches", "sessions", or the "projects" stub), as sent under
// "data". Errors: "unknown sync table: ...", "load repo for sync: ...", "load branch for sync: ...",
// "load session for sync: ...", and the database's opening texts.
Result<json_read::ordered_json> load_payload(const std::filesystem::path& db_path, std::string_view table,
                                             std::string_view id);

// Loads and posts one record with `token`; answers what the server asked for next.
Result<SyncResponse> sync_record(const std::filesystem::path& db_path, std::string_view table, std::string_view id,
                                 const std::string& token);

}  // namespace record_sync

JSON_READ_TYPE(record_sync::ParentDataToSync);
JSON_READ_TYPE(record_sync::SyncResponse);
