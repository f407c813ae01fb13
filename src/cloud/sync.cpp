#include "cloud/sync.h"

#include "core/text.h"
#include "db/branches.h"

namespace record_sync {

// Stand-in until the cloud account work lands: with no account there is nothing to push to, so the
// call does nothing. The cloud account work replaces the body with the real background push.
void spawn_sync_task(const std::filesystem::path&, std::string_view, std::string_view, std::string_view) {}

void spawn_sync_branch_for_workspace(const std::filesystem::path& db_path, std::string_view workspace_id) {
  workspace_id = text::trim(workspace_id);
  if (workspace_id.empty()) return;
  auto conn = db::Connection::open(db_path);
  if (!conn) return;
  auto branch_id = db::branches::find_branch_by_workspace(*conn, workspace_id);
  if (!branch_id || !*branch_id) return;
  spawn_sync_task(db_path, "branches", **branch_id, "branches");
}

}  // namespace record_sync
