/*
 * Routes requests, answers and kills to whichever backend a workspace runs, and moves sessions
 * into, between and out of the maps in the agents' state. ensure_session, switch_agent_provider
 * and restart_session all start agents through start_agent_session, which gathers settings and the
 * agent home and leaves storing to its caller. Starts run with the session map unlocked, so a
 * session can appear there meanwhile; the code that stores the new one handles what it displaces.
 * Sessions are handles sharing one backend, so a copy taken under the lock stays usable after the
 * lock is released.
 */
#include "agents/agent_session.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "agents/codex_home.h"
#include "agents/sidecar.h"
#include "api/app_handle.h"

namespace {

// Joins several lambdas into one callable so that std::visit picks the one matching the variant's
// alternative. A new alternative in `backend` without a lambda of its own then fails to compile
// instead of being missed at run time.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

namespace agents {

Result<nlohmann::json> AgentSession::send_request(const std::string& method, const nlohmann::json& params,
                                                  std::optional<std::chrono::milliseconds> limit) const {
  // `limit` reaches only the Codex server; on a Claude session it has no effect.
  return std::visit(
      Overloaded{[&](const Codex& codex) { return codex->send_request(method, params, limit); },
                 // A Claude session makes its answers itself.
                 [&](const Claude& claude) { return claude->send_request(method, params); }},
      backend);
}

// The id must be that of the request being answered. Codex gets it as a response message, while a
// Claude session takes every such answer as the answer to an approval.
Result<void> AgentSession::send_response(std::uint64_t id, const nlohmann::json& result) const {
  return std::visit(Overloaded{[&](const Codex& codex) { return codex->send_response(id, result); },
                               [&](const Claude& claude) { return claude->answer_approval(id, result); }},
                    backend);
}

// Acts on the shared backend, so every copy of this session is stopped with it. For Claude this
// means ending all the turns in flight.
void AgentSession::kill() const {
  std::visit(Overloaded{[](const Codex& codex) { codex->kill(); },
                        [](const Claude& claude) { claude->kill_all_in_flight_turns(); }},
             backend);
}

bool AgentSession::has_ended() const {
  return std::visit([](const auto& session) { return session->has_ended(); }, backend);
}

// Has an effect only when both sessions are Codex: get_if gives null for the other alternative, so
// any pairing with a Claude session does nothing.
void AgentSession::take_over_from(const AgentSession& ended) const {
  auto* codex = std::get_if<Codex>(&backend);
  auto* ended_codex = std::get_if<Codex>(&ended.backend);
  if (codex && ended_codex) (*codex)->take_over_threads(**ended_codex);
}

AgentHost host_of(const api::AppHandle& app) {
  // Worked out once, on the first call, and shared by all later ones; without a build context it
  // stays an empty string.
  static const std::string version = [] {
    auto context = api::build_context();
    return context ? context->version_text : std::string();
  }();
  // request_limit is not named here and so keeps the default from its declaration. Without
  // application state the host carries a null sidecar and a null state.
  return {.events = app.events,
          .client_version = version,
          .claude = {.sidecar = app.state ? sidecar::client(*app.state) : nullptr, .state = app.state}};
}

Result<AgentSession> spawn_workspace_session(const types::WorkspaceEntry& entry,
                                             const std::optional<std::string>& default_bin,
                                             const std::optional<std::filesystem::path>& agent_home,
                                             const AgentHost& host) {
  // Only the Codex branch uses `default_bin`, `agent_home` and the client version, and only it can
  // pass on a start error. OpenCode leaves the switch and reaches the error below.
  switch (entry.settings.agent_provider) {
    case types::AgentProvider::Codex: {
      auto session = agents::app_server::spawn_workspace_session(entry, default_bin, host.client_version,
                                                                  host.events, agent_home);
      if (!session) return fail(session.error());
      return AgentSession{std::move(*session)};
    }
    case types::AgentProvider::Claude:
      return AgentSession{agents::claude_code::spawn_claude_session(entry, host.events, host.claude)};
    case types::AgentProvider::Opencode:
      break;
  }
  return fail(std::string(kOpencodeUnavailable));
}

namespace {

// The map's mutex covers just the lookup, and the caller locks the returned mutex afterwards.
// Holding one workspace's lock through a slow start therefore doesn't stop others from fetching
// theirs. One id always yields the same mutex, because entries stay in the map.
std::shared_ptr<std::mutex> lock_of(std::mutex& map_mutex, std::map<std::string, std::shared_ptr<std::mutex>>& locks,
                                    const std::string& workspace_id) {
  std::lock_guard lock(map_mutex);
  auto& slot = locks[workspace_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

std::shared_ptr<std::mutex> Runtime::start_lock(const std::string& workspace_id) {
  return lock_of(start_locks_mutex, start_locks, workspace_id);
}

std::shared_ptr<std::mutex> Runtime::request_lock(const std::string& workspace_id) {
  return lock_of(request_locks_mutex, request_locks, workspace_id);
}

StartLocks::StartLocks(AppState& state, std::vector<std::string> ids) {
  // Sorting gives all callers one locking order. Duplicates must go because a std::mutex can't be
  // locked twice by one thread: {"b", "a", "b"} becomes {"a", "b"}, and each is locked once.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto& agents = runtime(state);
  for (const auto& id : ids) {
    // Keeping the shared pointer here makes sure the mutex outlives the lock held on it until the
    // destructor unlocks it.
    mutexes_.push_back(agents.start_lock(id));
    mutexes_.back()->lock();
  }
}

StartLocks::~StartLocks() {
  for (auto it = mutexes_.rbegin(); it != mutexes_.rend(); ++it) (*it)->unlock();
}

// Returns a copy that shares the backend, so the caller can talk to the agent without holding the
// map's lock. The session may still be killed or replaced in the map while the caller uses it.
std::optional<AgentSession> find_session(AppState& state, const std::string& workspace_id) {
  std::lock_guard lock(runtime(state).sessions_mutex);
  auto it = runtime(state).sessions.find(workspace_id);
  if (it == runtime(state).sessions.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string switch_failed(const std::string& error) { return "Failed to switch coding agent: " + error; }

// Takes the workspace's session out of the agent-session map.
std::optional<AgentSession> take_session(AppState& state, const std::string& id) {
  // From here until something is stored again, the workspace reads as not connected and
  // find_session returns nothing for it.
  std::lock_guard lock(runtime(state).sessions_mutex);
  auto node = runtime(state).sessions.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Stores `session`. A Codex session that was put there meanwhile would otherwise keep running unreachable:
// it is stopped.
void store_session(AppState& state, const std::string& id, AgentSession session) {
  // Declared outside the locked block so that the kill, which waits for the agent to end, runs
  // after the map is unlocked. A displaced Claude session is dropped from the map without a kill.
  std::optional<AgentSession> displaced;
  {
    std::lock_guard lock(runtime(state).sessions_mutex);
    if (auto it = runtime(state).sessions.find(id); it != runtime(state).sessions.end()) displaced = std::move(it->second);
    runtime(state).sessions.insert_or_assign(id, std::move(session));
  }
  if (displaced && std::holds_alternative<AgentSession::Codex>(displaced->backend)) displaced->kill();
}

// A new session of the entry's provider replaces the old one, which is stopped once the new one runs; on
// failure the old one is put back.
Result<void> start_replacement(AppState& state, const AgentHost& host, const types::WorkspaceEntry& entry,
                               const std::optional<std::string>& parent_path) {
  // The old session leaves the map but keeps running during the start, which is what lets a failed
  // start put it back intact. It is killed only once the new one exists.
  auto old = take_session(state, entry.id);
  auto started = start_agent_session(state, host, entry, parent_path);
  if (!started) {
    if (old) store_session(state, entry.id, std::move(*old));
    return fail(switch_failed(started.error()));
  }
  if (old) old->kill();
  store_session(state, entry.id, std::move(*started));
  return {};
}

// Codex to Claude: the Codex session is parked, still running, and a Claude session takes its place.
Result<void> park_codex_and_start(AppState& state, const AgentHost& host, const types::WorkspaceEntry& entry,
                                  const std::optional<std::string>& parent_path) {
  std::optional<AgentSession::Codex> set_aside;
  {
    std::lock_guard lock(runtime(state).sessions_mutex);
    if (auto it = runtime(state).sessions.find(entry.id); it != runtime(state).sessions.end()) {
      // Only a Codex session is taken out. If the entry has become a Claude session since the
      // caller looked, it stays until store_session overwrites it.
      if (auto* codex_session = std::get_if<AgentSession::Codex>(&it->second.backend)) {
        // This copy must come before the erase: it keeps the server owned while it is in neither
        // map.
        set_aside = *codex_session;
        runtime(state).sessions.erase(it);
      }
    }
  }
  auto started = start_agent_session(state, host, entry, parent_path);
  if (!started) {
    if (set_aside) store_session(state, entry.id, AgentSession{*set_aside});
    return fail(switch_failed(started.error()));
  }
  // Parking waits for the start to succeed, so a failure never leaves the server in the parked
  // map. A different server already parked for this workspace would lose its owner here, so it is
  // killed, after the lock is released.
  if (set_aside) {
    std::optional<AgentSession::Codex> displaced;
    {
      std::lock_guard lock(runtime(state).parked_codex_mutex);
      auto& slot = runtime(state).parked_codex_sessions[entry.id];
      if (slot) displaced = slot;
      slot = *set_aside;
    }
    if (displaced) (*displaced)->kill();
  }
  store_session(state, entry.id, std::move(*started));
  return {};
}

// Back to Codex: the parked agent server becomes the workspace's session again and the session it replaces is
// stopped; without a parked one that still runs, a new agent server starts.
Result<void> revive_or_start_codex(AppState& state, const AgentHost& host, const types::WorkspaceEntry& entry,
                                   const std::optional<std::string>& parent_path) {
  // Held to the end of the function, across a possible start and the locks on settings and
  // sessions taken inside it. This is why the parked lock comes before those two in the lock
  // order.
  std::lock_guard parked_lock(runtime(state).parked_codex_mutex);
  auto parked = runtime(state).parked_codex_sessions.extract(entry.id);
  // The parked entry is already out of its map, so a null or ended server is simply discarded here
  // and a new one started.
  if (parked.empty() || !parked.mapped() || parked.mapped()->has_ended()) {
    return start_replacement(state, host, entry, parent_path);
  }
  {
    // The replaced session is killed under the lock, so lookups in the session map wait until it
    // has stopped. The block must close before store_session, which locks the same mutex.
    std::lock_guard lock(runtime(state).sessions_mutex);
    auto old = runtime(state).sessions.extract(entry.id);
    if (!old.empty()) old.mapped().kill();
  }
  store_session(state, entry.id, AgentSession{std::move(parked.mapped())});
  return {};
}

}  // namespace

Result<AgentSession> start_agent_session(AppState& state, const AgentHost& host,
                                         const types::WorkspaceEntry& entry,
                                         const std::optional<std::string>& parent_path) {
  // A copy of the settings, so their lock isn't held while the agent starts.
  const auto codex_bin = state.settings_copy().codex_bin;
  const auto agent_home = codex_home::resolve_workspace_codex_home(entry, parent_path);
  return spawn_workspace_session(entry, codex_bin, agent_home, host);
}

Result<void> switch_agent_provider(AppState& state, const AgentHost& host, const types::WorkspaceEntry& entry,
                                   const std::optional<std::string>& parent_path) {
  const auto provider = entry.settings.agent_provider;
  // Three states: empty for no session, true for Codex, false for Claude. An ended session that is
  // still in the map counts as present.
  std::optional<bool> running_codex;
  {
    auto& agents = runtime(state);
    std::lock_guard lock(agents.sessions_mutex);
    if (auto it = agents.sessions.find(entry.id); it != agents.sessions.end()) {
      running_codex = std::holds_alternative<AgentSession::Codex>(it->second.backend);
    }
  }
  // With nothing running there is nothing to move; the next ensure_session starts the provider
  // that the stored entry names.
  if (!running_codex) return {};
  if (provider == types::AgentProvider::Claude && *running_codex) {
    return park_codex_and_start(state, host, entry, parent_path);
  }
  // The order of these tests decides the case. Codex to Codex also comes here, and with no live
  // parked server it gets a newly started one. Claude to Claude and any switch to OpenCode fall
  // through to a plain replacement; for OpenCode the start fails, so the running session is put
  // back and the error returned.
  if (provider == types::AgentProvider::Codex) return revive_or_start_codex(state, host, entry, parent_path);
  return start_replacement(state, host, entry, parent_path);
}

void stop_sessions(AppState& state, const std::vector<std::string>& ids) {
  auto& agents = runtime(state);
  {
    std::lock_guard lock(agents.sessions_mutex);
    for (const auto& id : ids) {
      // An id that is unknown or listed twice gives an empty node and is skipped.
      auto node = agents.sessions.extract(id);
      if (!node.empty()) node.mapped().kill();
    }
  }
  // Collected under the parked lock but killed after it. The session lock is released before the
  // parked one is taken, because the lock order puts the parked servers first.
  std::vector<std::shared_ptr<agents::app_server::WorkspaceSession>> parked;
  {
    std::lock_guard lock(agents.parked_codex_mutex);
    for (const auto& id : ids) {
      auto node = agents.parked_codex_sessions.extract(id);
      if (!node.empty() && node.mapped()) parked.push_back(std::move(node.mapped()));
    }
  }
  for (const auto& server : parked) AgentSession{server}.kill();
}

void restart_session(AppState& state, const AgentHost& host, const types::WorkspaceEntry& entry,
                     const std::optional<std::string>& parent_path) {
  // Must be read before stop_sessions empties the map. An ended session counts as none, so it is
  // cleared away but not restarted.
  const bool had_session = is_connected(state, entry.id);
  stop_sessions(state, {entry.id});
  if (!had_session) return;
  auto started = start_agent_session(state, host, entry, parent_path);
  if (!started) {
    fmt::print(stderr, "rename_worktree: respawn failed for {} after rename: {}\n", entry.id, started.error());
    return;
  }
  // Whatever was stored during the start is killed, Codex or Claude, once the map is unlocked.
  std::optional<AgentSession> displaced;
  {
    auto& agents = runtime(state);
    std::lock_guard lock(agents.sessions_mutex);
    if (auto it = agents.sessions.find(entry.id); it != agents.sessions.end()) displaced = std::move(it->second);
    agents.sessions.insert_or_assign(entry.id, std::move(*started));
  }
  if (displaced) displaced->kill();
}

bool is_connected(AppState& state, const std::string& workspace_id) {
  std::lock_guard lock(runtime(state).sessions_mutex);
  auto it = runtime(state).sessions.find(workspace_id);
  return it != runtime(state).sessions.end() && !it->second.has_ended();
}

Result<void> ensure_session(const std::string& workspace_id, AppState& state, const AgentHost& host) {
  // Held across the whole start, so a second caller for the same workspace waits and then finds the session.
  auto start_lock = runtime(state).start_lock(workspace_id);
  std::lock_guard starting(*start_lock);
  std::optional<AgentSession> ended;
  {
    // Checked only once the start lock is held, so a caller that waited sees the session the first
    // one stored and returns without starting another.
    std::lock_guard lock(runtime(state).sessions_mutex);
    auto it = runtime(state).sessions.find(workspace_id);
    if (it != runtime(state).sessions.end() && !it->second.has_ended()) return {};
    // An ended session is taken out: the workspace is not connected until its replacement runs.
    if (it != runtime(state).sessions.end()) {
      ended = std::move(it->second);
      runtime(state).sessions.erase(it);
    }
  }
  if (ended) ended->kill();  // already gone; this only makes sure nothing of it is left

  types::WorkspaceEntry entry;
  std::optional<std::string> parent_path;
  {
    // Entry and parent path are copied out so that the start runs without the workspace map's
    // lock. A parent id with no matching workspace leaves `parent_path` empty and is not an error.
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(workspace_id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    entry = it->second;
    if (entry.parent_id) {
      if (auto parent = state.workspaces.find(*entry.parent_id); parent != state.workspaces.end()) {
        parent_path = parent->second.path;
      }
    }
  }
  auto session = start_agent_session(state, host, entry, parent_path);
  if (!session) return fail(session.error());
  // Comes before the session is stored, so that a command finding it in the map meets an agent
  // that already has the old threads. `ended` still owns the killed backend, which keeps it
  // readable here.
  if (ended) session->take_over_from(*ended);
  std::lock_guard lock(runtime(state).sessions_mutex);
  runtime(state).sessions.insert_or_assign(workspace_id, std::move(*session));
  return {};
}

}  // namespace agents
