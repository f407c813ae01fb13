/*
 * Builds the shared state from the stores' contents and hands out one start lock per workspace.
 * Whoever starts an agent fetches the lock here first, then holds it for the whole start.
 */
#include "state.h"

namespace state {

std::shared_ptr<AppState> make_app_state(const AppPaths& paths, storage::WorkspaceMap workspaces,
                                         types::AppSettings settings, types::AppKeys keys) {
  auto state = std::make_shared<AppState>();
  // The shared members start as null pointers, so each is allocated before its value is moved in.
  state->workspaces = std::make_shared<Locked<storage::WorkspaceMap>>();
  state->workspaces->value = std::move(workspaces);
  state->app_settings = std::make_shared<Locked<types::AppSettings>>();
  state->app_settings->value = std::move(settings);
  state->app_keys = std::make_shared<Locked<types::AppKeys>>();
  state->app_keys->value = std::move(keys);
  state->dictation.value = dictation::initial_state();
  state->storage_path = paths.workspaces;
  state->settings_path = paths.settings;
  state->keys_path = paths.keys;
  state->db_path = paths.db;
  return state;
}

std::shared_ptr<std::mutex> workspace_start_lock(AppState& state, const std::string& workspace_id) {
  // Guards the map only during the lookup and is released on return; the workspace's own mutex is
  // returned unlocked, so a long start does not block lookups for other workspaces.
  std::lock_guard lock(state.workspace_start_locks.mutex);
  auto& slot = state.workspace_start_locks.value[workspace_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace state
