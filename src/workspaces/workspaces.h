// The workspace registry: the local folders the user added ("main" workspaces) and, under each, its
// worktree workspaces, with the primary worktree that stands for the repository's own checkout.
// Every change of the workspace map rewrites "workspaces.json" before the map's lock is released, so the
// file always holds a whole snapshot. Where both are held, the workspace map is locked before the
// agent-session map (agents/agent_session.h).
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_session.h"
#include "core/result.h"
#include "db/branches.h"
#include "api/state.h"
#include "core/storage.h"
#include "core/types.h"

namespace commands {
class Registry;
}

namespace workspaces {

// The longest name a workspace can be given.
inline constexpr std::size_t kMaxWorkspaceName = 256;

// Adds the bodies of "add_workspace", "list_workspaces", "connect_workspace", "rename_workspace",
// "update_workspace_codex_bin", "get_repo_setup_key_for_workspace" and "update_workspace_settings" (part of
// workspaces::register_commands).
void register_workspace_commands(commands::Registry& registry);

// What opening a main workspace asks of the cloud side: the preferred repository id of a folder, the record
// sync of one row, and the set-up of the repository's namespace. The two background steps start detached
// work and return at once. The cloud module's own are installed by default in each state (the workspaces' part
// of it); tests put recorders in their place.
struct CloudServices {
  std::function<std::string(const std::string& folder)> resolve_preferred_repo_id;
  std::function<void(const std::filesystem::path& db_path, std::string_view table, std::string_view row_id,
                     std::string_view label)>
      spawn_sync_task;
  std::function<void(const std::filesystem::path& db_path, std::string_view workspace_id,
                     std::string_view folder)>
      spawn_setup_repo_namespace;
};

// Installs `services` in `state` (an empty member keeps its default) and answers the ones before.
CloudServices set_cloud_services(AppState& state, CloudServices services);
// The services installed in `state` now.
CloudServices cloud_services(AppState& state);

// The ids of every workspace of the map, for the branch-row lookups (db::branches::RegisteredWorkspaces);
// the first form takes the map's lock, the second is for a caller that holds it.
db::branches::RegisteredWorkspaces registered_workspaces(AppState& state);
db::branches::RegisteredWorkspaces registered_workspaces(const storage::WorkspaceMap& workspaces);

// Writes every entry of the map to "workspaces.json". The caller holds `state.workspaces_mutex`.
Result<void> save_workspace_map(AppState& state);

// ---- Commands ----

// Registers the folder `path` (canonicalised) as a new main workspace, records its rows and its primary
// worktree, and answers it unconnected. Nothing is stored when the path cannot be canonicalised.
Result<types::WorkspaceInfo> add_workspace(AppState& state, std::string_view path,
                                           const std::optional<std::string>& codex_bin, std::string_view github_id);

// Every workspace with its connection state, ordered by sort order (unset last), name, then id. Main
// workspaces without a primary worktree get one first. Missing branch rows of new or changed entries are filled
// in afterwards, on a thread of the state's own: the answer never waits for the database.
std::vector<types::WorkspaceInfo> list_workspaces(AppState& state);

// Waits until the branch rows that listing handed on are filled in (or failed).
void wait_for_branch_links(AppState& state);

// Sets the display name (trimmed; must not be blank).
Result<types::WorkspaceInfo> rename_workspace(AppState& state, const std::string& id, std::string_view name);

// Sets or (with none) clears the workspace's own Codex executable; the text is kept as given.
Result<types::WorkspaceInfo> update_workspace_codex_bin(AppState& state, const std::string& id,
                                                        const std::optional<std::string>& codex_bin);

// The key of the workspace's branch set-up in the settings: its repository id, else its folder.
Result<std::string> get_repo_setup_key_for_workspace(AppState& state, const std::string& workspace_id);

// ---- Opening a main workspace ----

// Records the repository and branch rows, starts their sync and the namespace set-up, and registers the
// primary worktree. Failures are only logged.
void finish_open_main_workspace(AppState& state, const types::WorkspaceEntry& main_entry);

// Adds the primary worktree of `main_entry` unless it has one (or is no longer registered), then records
// its branch row under `repo_id`. Failures are only logged.
void register_primary_worktree(AppState& state, const types::WorkspaceEntry& main_entry, const std::string& repo_id);

// Opens every main workspace that has no primary worktree.
void ensure_primary_worktrees(AppState& state);

// True when `a` comes before `b` in the listed order.
bool listed_before(const types::WorkspaceEntry& a, const types::WorkspaceEntry& b);

// Replaces the entry's settings field by field and answers a copy of the whole entry; the caller holds the
// workspace map's lock.
Result<types::WorkspaceEntry> apply_workspace_settings_update(storage::WorkspaceMap& workspaces, const std::string& id,
                                                              const types::WorkspaceSettings& settings);

// Body of `update_workspace_settings`: saves the new settings and, when the provider changed and the workspace
// has a running session, switches it over. Answers the updated workspace.
Result<types::WorkspaceInfo> update_workspace_settings(AppState& state, const agents::AgentHost& host,
                                                       const std::string& id, const types::WorkspaceSettings& settings);

}  // namespace workspaces
