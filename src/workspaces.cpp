/*
 * Starts agent sessions and moves a workspace between providers when its settings change. An
 * update checks the new provider, changes and writes the workspace list under one lock, and only
 * then touches a running session, which is parked, revived or replaced. Sessions live in one map
 * and parked Codex servers in another, each with its own mutex. Where both are held, the parked
 * mutex is taken first; keep that order, or two switches could deadlock. New sessions are spawned
 * without the sessions mutex held, so other workspaces can still reach theirs.
 */
#include "workspaces.h"

#include <variant>

#include "backend/app_server.h"
#include "codex_doctor.h"
#include "codex_home.h"
#include "commands.h"
#include "lib.h"

namespace workspaces {

namespace {

// The entry's kind tells the resolver whether this is a worktree; `parent_path` is empty when the
// entry has no parent or the parent is not in the map.
std::optional<std::filesystem::path> workspace_codex_home(const types::WorkspaceEntry& entry,
                                                          const std::optional<std::string>& parent_path) {
  return codex_home::resolve_workspace_codex_home(entry.kind == types::WorkspaceKind::Worktree, entry.path,
                                                  parent_path);
}

std::string switch_failed(const std::string& error) { return "Failed to switch coding agent: " + error; }

// Takes the workspace's session out of the agent-session map.
std::optional<AgentSession> take_session(AppState& state, const std::string& id) {
  std::lock_guard lock(state.sessions_mutex);
  // extract unlinks the entry without destroying the session, so the caller owns it and must
  // either store it again or stop it.
  auto node = state.sessions.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Stores `session`. A Codex session that was put there meanwhile would otherwise keep running unreachable:
// it is stopped.
void store_session(AppState& state, const std::string& id, AgentSession session) {
  // Declared outside the locked block so that kill runs after the mutex is released.
  std::optional<AgentSession> displaced;
  {
    std::lock_guard lock(state.sessions_mutex);
    if (auto it = state.sessions.find(id); it != state.sessions.end()) displaced = std::move(it->second);
    state.sessions.insert_or_assign(id, std::move(session));
  }
  if (displaced && std::holds_alternative<AgentSession::Codex>(displaced->backend)) displaced->kill();
}

// A new session of the entry's provider replaces the old one, which is stopped once the new one runs; on
// failure the old one is put back.
Result<void> start_replacement(AppState& state, const codex::AgentHost& host, const types::WorkspaceEntry& entry,
                               const std::optional<std::string>& parent_path) {
  const auto codex_bin = state.settings_copy().codex_bin;
  const auto codex_home = workspace_codex_home(entry, parent_path);
  // Taken out before the spawn, so the map holds no session for this workspace while the new one
  // starts.
  auto old = take_session(state, entry.id);
  auto started = codex::spawn_workspace_session(entry, codex_bin, codex_home, host);
  if (!started) {
    if (old) store_session(state, entry.id, std::move(*old));
    return fail(switch_failed(started.error()));
  }
  // Reached only once the new session runs, so a failed start never costs the user the old one.
  if (old) old->kill();
  store_session(state, entry.id, std::move(*started));
  return {};
}

// Codex to Claude: the Codex session is parked, still running, and a Claude session takes its place.
Result<void> park_codex_and_start(AppState& state, const codex::AgentHost& host, const types::WorkspaceEntry& entry,
                                  const std::optional<std::string>& parent_path) {
  // Stays empty when the map holds no Codex session; a session of another kind is left in place
  // and nothing is parked.
  std::optional<AgentSession::Codex> set_aside;
  {
    std::lock_guard lock(state.sessions_mutex);
    if (auto it = state.sessions.find(entry.id); it != state.sessions.end()) {
      if (auto* codex_session = std::get_if<AgentSession::Codex>(&it->second.backend)) {
        set_aside = *codex_session;
        state.sessions.erase(it);
      }
    }
  }
  const auto codex_bin = state.settings_copy().codex_bin;
  const auto codex_home = workspace_codex_home(entry, parent_path);
  auto started = codex::spawn_workspace_session(entry, codex_bin, codex_home, host);
  if (!started) {
    // The server was never stopped, so putting its handle back restores the workspace as it was.
    if (set_aside) store_session(state, entry.id, AgentSession{*set_aside});
    return fail(switch_failed(started.error()));
  }
  if (set_aside) {
    std::optional<AgentSession::Codex> displaced;
    {
      std::lock_guard lock(state.parked_codex_mutex);
      // The first parking creates an empty slot here. A slot already filled holds an earlier
      // server, which is stopped after the lock is released; overwriting it without that would
      // leave it running with no entry to reach it by.
      auto& slot = state.parked_codex_sessions[entry.id];
      if (slot) displaced = slot;
      slot = *set_aside;
    }
    if (displaced) (*displaced)->kill();
  }
  store_session(state, entry.id, std::move(*started));
  return {};
}

// Back to Codex: the parked agent server becomes the workspace's session again and the session it replaces is
// stopped; without a parked one a new agent server starts.
Result<void> revive_or_start_codex(AppState& state, const codex::AgentHost& host, const types::WorkspaceEntry& entry,
                                   const std::optional<std::string>& parent_path) {
  // Held to the end, including a fresh start through start_replacement, so no other switch can
  // park or revive a server meanwhile. start_replacement and store_session take the sessions mutex
  // inside it, so neither may take this one.
  std::lock_guard parked_lock(state.parked_codex_mutex);
  auto parked = state.parked_codex_sessions.extract(entry.id);
  if (parked.empty()) return start_replacement(state, host, entry, parent_path);
  {
    // This lock must end before store_session below, which takes the same mutex again.
    std::lock_guard lock(state.sessions_mutex);
    auto old = state.sessions.extract(entry.id);
    if (!old.empty()) old.mapped().kill();
  }
  store_session(state, entry.id, AgentSession{std::move(parked.mapped())});
  return {};
}

}  // namespace

Result<types::WorkspaceEntry> apply_workspace_settings_update(storage::WorkspaceMap& workspaces, const std::string& id,
                                                              const types::WorkspaceSettings& settings) {
  auto it = workspaces.find(id);
  if (it == workspaces.end()) return fail("workspace not found");
  // Copied one by one, so a setting takes effect only if it is listed here; the entry's id, name,
  // path and parent stay as they are.
  it->second.settings.sidebar_collapsed = settings.sidebar_collapsed;
  it->second.settings.sort_order = settings.sort_order;
  it->second.settings.git_root = settings.git_root;
  it->second.settings.agent_provider = settings.agent_provider;
  return it->second;
}

Result<types::WorkspaceInfo> update_workspace_settings(AppState& state, const codex::AgentHost& host,
                                                       const std::string& id, const types::WorkspaceSettings& settings) {
  const auto provider = settings.agent_provider;
  // Stays true for an unknown id, which then passes the provider checks first and fails with
  // "workspace not found" at the update.
  bool provider_changed = true;
  {
    std::lock_guard lock(state.workspaces_mutex);
    if (auto it = state.workspaces.find(id); it != state.workspaces.end()) {
      provider_changed = it->second.settings.agent_provider != provider;
    }
  }
  // Checked before anything is saved, so a refused provider leaves the settings untouched. When
  // the provider stays the same, changing the sort order, for example, does not trigger a Codex
  // check.
  if (provider_changed) {
    if (provider == types::AgentProvider::Opencode) return fail(std::string(codex::kOpencodeUnavailable));
    if (provider == types::AgentProvider::Codex) {
      auto check = codex_doctor::check_codex_installation(state.settings_copy().codex_bin);
      if (!check) return fail(check.error());
    }
  }

  types::WorkspaceEntry updated;
  std::optional<std::string> parent_path;
  Result<void> written;
  {
    // Held over both the change and the write, so that two updates reach the file in the order
    // they reached the map.
    std::lock_guard lock(state.workspaces_mutex);
    auto applied = apply_workspace_settings_update(state.workspaces, id, settings);
    if (!applied) return fail(applied.error());
    updated = std::move(*applied);
    if (updated.parent_id) {
      if (auto parent = state.workspaces.find(*updated.parent_id); parent != state.workspaces.end()) {
        parent_path = parent->second.path;
      }
    }
    // The whole list is written, not just the changed entry.
    std::vector<types::WorkspaceEntry> entries;
    for (const auto& [key, entry] : state.workspaces) entries.push_back(entry);
    written = storage::write_workspaces(state.workspaces_path, entries);
  }
  if (!written) return fail(written.error());

  // Three states: empty for no session, true for Codex, false for another kind. With no session
  // nothing is switched, and ensure_session later starts one from the updated entry.
  std::optional<bool> running_codex;
  {
    std::lock_guard lock(state.sessions_mutex);
    if (auto it = state.sessions.find(id); it != state.sessions.end()) {
      running_codex = std::holds_alternative<AgentSession::Codex>(it->second.backend);
    }
  }
  if (provider_changed && running_codex) {
    Result<void> switched;
    // Only a running Codex server going to Claude is parked. A return to Codex looks for a parked
    // server first. What remains, such as a target of Claude while the running session is not
    // Codex, is a plain replacement.
    if (provider == types::AgentProvider::Claude && *running_codex) {
      switched = park_codex_and_start(state, host, updated, parent_path);
    } else if (provider == types::AgentProvider::Codex) {
      switched = revive_or_start_codex(state, host, updated, parent_path);
    } else {
      switched = start_replacement(state, host, updated, parent_path);
    }
    if (!switched) return fail(switched.error());
  }

  // Looked up again after the switch, so the answer tells whether a session is there now, not
  // before.
  std::lock_guard lock(state.sessions_mutex);
  return types::WorkspaceInfo{updated, state.sessions.contains(id)};
}

Result<void> ensure_session(const std::string& workspace_id, AppState& state, const codex::AgentHost& host) {
  // Held across the whole start, so a second caller for the same workspace waits and then finds the session.
  auto start_lock = state.start_lock(workspace_id);
  // `start_lock` is declared before the guard and so destroyed after it, which keeps the handle
  // alive until the mutex is unlocked.
  std::lock_guard starting(*start_lock);
  {
    std::lock_guard lock(state.sessions_mutex);
    if (state.sessions.contains(workspace_id)) return {};
  }

  types::WorkspaceEntry entry;
  std::optional<std::string> parent_path;
  {
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(workspace_id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    // Copied so that the slow start below runs without the workspaces mutex.
    entry = it->second;
    if (entry.parent_id) {
      if (auto parent = state.workspaces.find(*entry.parent_id); parent != state.workspaces.end()) {
        parent_path = parent->second.path;
      }
    }
  }
  const auto codex_bin = state.settings_copy().codex_bin;
  const auto codex_home = workspace_codex_home(entry, parent_path);

  auto session = codex::spawn_workspace_session(entry, codex_bin, codex_home, host);
  if (!session) return fail(session.error());
  // The start lock is still held here, so a waiting caller finds this session as soon as it gets
  // in.
  std::lock_guard lock(state.sessions_mutex);
  state.sessions.insert_or_assign(workspace_id, std::move(*session));
  return {};
}

void register_commands(commands::Registry& registry) {
  registry.add("update_workspace_settings", [](commands::Call& call) -> Result<commands::Value> {
    // Both arguments are required; a decoding error is returned before any state is touched.
    auto args = commands::decode(call.args, commands::required<std::string>("id"),
                                 commands::required<types::WorkspaceSettings>("settings"));
    if (!args) return fail(args.error());
    const auto& [id, settings] = *args;
    auto info = update_workspace_settings(*call.app.state, codex::host_of(call.app), id, settings);
    if (!info) return fail(info.error());
    return json_read::to_json(*info);
  });
}

}  // namespace workspaces
