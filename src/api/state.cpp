/*
 * Builds the shared state from values loaded beforehand and hands out copies of what the mutexes
 * guard, so callers never work on a guarded member itself.
 */
#include "api/state.h"

#include "db/db.h"

// Members initialize in declaration order: data_dir comes first, and the paths derive from it
// because data_dir_ has already been moved from.
AppState::AppState(std::filesystem::path data_dir_, storage::WorkspaceMap workspaces_,
                   types::AppSettings settings_, types::AppKeys keys_,
                   std::shared_ptr<credential_store::Store> credentials_)
    : data_dir(std::move(data_dir_)),
      workspaces_path(data_dir / "workspaces.json"),
      settings_path(data_dir / "settings.json"),
      keys_path(data_dir / "keys.json"),
      db_path(db::resolve_db_path(data_dir)),
      credentials(credentials_ ? std::move(credentials_)
                               : credential_store::unavailable_store("No credential store is set up")),
      workspaces(std::move(workspaces_)),
      settings(std::move(settings_)),
      keys(std::move(keys_)) {}

types::AppSettings AppState::settings_copy() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

types::AppKeys AppState::keys_copy() {
  std::lock_guard lock(keys_mutex);
  return keys;
}

Result<types::WorkspaceEntry> AppState::workspace(const std::string& workspace_id) {
  std::lock_guard lock(workspaces_mutex);
  auto it = workspaces.find(workspace_id);
  if (it == workspaces.end()) return fail("workspace not found");
  // The entry is copied before the lock goes, so later map changes cannot affect it.
  return it->second;
}

