#include "workspaces/workspaces.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agents/app_server.h"
#include "sync/augment.h"
#include "sync/sync.h"
#include "workspaces/branch_hooks.h"
#include "agents/codex_doctor.h"
#include "agents/codex_home.h"
#include "agents/sidecar.h"
#include "api/commands.h"
#include "db/branches.h"
#include "db/db.h"
#include "git/workspace_repo.h"
#include "core/id.h"
#include "workspaces/primary_worktree.h"
#include "core/limits.h"
#include "workspaces/worktree_paths.h"
#include "core/text.h"
#include "core/utils.h"

namespace workspaces {

namespace {

CloudServices default_cloud_services() {
  return {
      .resolve_preferred_repo_id = [](const std::string& folder) { return augment::resolve_preferred_repo_id(folder); },
      .spawn_sync_task = record_sync::spawn_sync_task,
      .spawn_setup_repo_namespace = augment::spawn_setup_repo_namespace,
  };
}

// The services installed in a state: the workspaces' part of it.
struct InstalledCloudServices {
  std::mutex mutex;
  CloudServices services = default_cloud_services();
};

std::string_view kind_text(types::WorkspaceKind kind) {
  return kind == types::WorkspaceKind::Main ? "main" : "worktree";
}

// Changes one entry and saves the map under one holding of the map lock; answers the changed entry with its
// connection state. On a failed write the entry is put back as it was and the store's error is answered.
Result<types::WorkspaceInfo> update_workspace(AppState& state, const std::string& id,
                                              const std::function<void(types::WorkspaceEntry&)>& change) {
  types::WorkspaceEntry changed;
  {
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    const types::WorkspaceEntry before = it->second;
    change(it->second);
    if (auto saved = save_workspace_map(state); !saved) {
      it->second = before;
      return fail(saved.error());
    }
    changed = it->second;
  }
  bool connected = agents::is_connected(state, id);
  return types::WorkspaceInfo{std::move(changed), connected};
}

// What listing has done for the entries so far, so that a list costs no database or git work per entry: each
// entry as its branch row was last handed to the filler (an entry that changes is handed again), and the main
// workspaces whose primary worktree was looked for. The branch rows themselves are filled in on a thread of its
// own, so that a list (the first one after a start with thousands of entries included) answers from memory.
struct ListedState {
  std::mutex mutex;
  std::map<std::string, types::WorkspaceEntry> linked;
  std::set<std::string> opened;
  // Entries whose branch row is still to be filled in, by id (the latest copy of each); `filling` while the filler
  // works on ones taken from here.
  std::map<std::string, types::WorkspaceEntry> pending;
  bool filling = false;
  std::condition_variable_any changed;
  std::condition_variable settled;
  std::jthread filler;  // last: stopped and joined before the members it uses go
};

// Rows written per transaction: one sync to disk for many rows, and other writers never wait long behind it.
constexpr std::size_t kBackfillBatch = 256;

// Fills in the branch rows of `batch` in transactions of kBackfillBatch rows; a failure is said once. Answers the
// ids whose transaction did not commit (to be tried again with the next list).
std::vector<std::string> fill_branch_rows(AppState& state, const std::vector<types::WorkspaceEntry>& batch,
                                          std::stop_token stop) {
  std::vector<std::string> failed;
  auto conn = db::Connection::open(state.db_path);
  if (!conn) return failed;  // no database: nothing to fill in
  const auto registered = registered_workspaces(state);
  for (std::size_t begin = 0; begin < batch.size() && !stop.stop_requested(); begin += kBackfillBatch) {
    const std::size_t end = std::min(batch.size(), begin + kBackfillBatch);
    auto transaction = db::Transaction::begin(*conn);
    if (!transaction) {
      fmt::print(stderr, "[db] backfill_workspace_branch_link: {}\n", transaction.error());
      for (std::size_t i = begin; i < batch.size(); ++i) failed.push_back(batch[i].id);
      return failed;
    }
    for (std::size_t i = begin; i < end; ++i) {
      const auto& entry = batch[i];
      std::optional<std::string_view> parent_id;
      if (entry.parent_id) parent_id = *entry.parent_id;
      std::optional<std::string_view> branch;
      if (entry.worktree) branch = entry.worktree->branch;
      auto filled = db::branches::backfill_workspace_branch_link(*conn, entry.id, entry.path, entry.name,
                                                                 kind_text(entry.kind), parent_id, branch, registered);
      if (!filled) fmt::print(stderr, "[db] backfill_workspace_branch_link {}: {}\n", entry.id, filled.error());
    }
    if (auto committed = transaction->commit(); !committed) {
      fmt::print(stderr, "[db] backfill_workspace_branch_link: {}\n", committed.error());
      for (std::size_t i = begin; i < end; ++i) failed.push_back(batch[i].id);
    }
  }
  return failed;
}

// The filler's loop: takes what is pending, fills it in with no lock held, and lets a failed batch be tried again.
void run_filler(AppState& state, ListedState& listed, std::stop_token stop) {
  std::unique_lock lock(listed.mutex);
  for (;;) {
    if (!listed.changed.wait(lock, stop, [&] { return !listed.pending.empty(); })) return;
    std::vector<types::WorkspaceEntry> batch;
    batch.reserve(listed.pending.size());
    for (auto& [id, entry] : listed.pending) batch.push_back(std::move(entry));
    listed.pending.clear();
    listed.filling = true;
    lock.unlock();
    const auto failed = fill_branch_rows(state, batch, stop);
    lock.lock();
    for (const auto& id : failed) listed.linked.erase(id);
    listed.filling = false;
    listed.settled.notify_all();
  }
}

// Hands every entry of `entries` that has changed since it was last handed (or never was) to the filler. Costs
// no database work: a list answers at once. The caller holds the map lock.
void backfill_branch_links(AppState& state, const storage::WorkspaceMap& entries) {
  auto& listed = state.part<ListedState>();
  std::lock_guard listed_lock(listed.mutex);
  std::erase_if(listed.linked, [&](const auto& done) { return !entries.contains(done.first); });
  bool handed = false;
  for (const auto& [id, entry] : entries) {
    auto done = listed.linked.find(id);
    if (done != listed.linked.end() && done->second == entry) continue;
    listed.linked.insert_or_assign(id, entry);
    listed.pending.insert_or_assign(id, entry);
    handed = true;
  }
  if (!handed) return;
  if (!listed.filler.joinable()) {
    listed.filler = std::jthread([&state, &listed](std::stop_token stop) { run_filler(state, listed, stop); });
  }
  listed.changed.notify_all();
}

}  // namespace

void wait_for_branch_links(AppState& state) {
  auto& listed = state.part<ListedState>();
  std::unique_lock lock(listed.mutex);
  listed.settled.wait(lock, [&] { return listed.pending.empty() && !listed.filling; });
}

CloudServices cloud_services(AppState& state) {
  auto& installed = state.part<InstalledCloudServices>();
  std::lock_guard lock(installed.mutex);
  return installed.services;
}

CloudServices set_cloud_services(AppState& state, CloudServices services) {
  auto defaults = default_cloud_services();
  if (!services.resolve_preferred_repo_id) services.resolve_preferred_repo_id = defaults.resolve_preferred_repo_id;
  if (!services.spawn_sync_task) services.spawn_sync_task = defaults.spawn_sync_task;
  if (!services.spawn_setup_repo_namespace) services.spawn_setup_repo_namespace = defaults.spawn_setup_repo_namespace;
  auto& installed = state.part<InstalledCloudServices>();
  std::lock_guard lock(installed.mutex);
  return std::exchange(installed.services, std::move(services));
}

db::branches::RegisteredWorkspaces registered_workspaces(const storage::WorkspaceMap& workspaces) {
  db::branches::RegisteredWorkspaces ids;
  for (const auto& [id, entry] : workspaces) ids.insert(id);
  return ids;
}

db::branches::RegisteredWorkspaces registered_workspaces(AppState& state) {
  std::lock_guard lock(state.workspaces_mutex);
  return registered_workspaces(state.workspaces);
}

Result<void> save_workspace_map(AppState& state) {
  return storage::write_workspace_map(state.workspaces_path, state.workspaces);
}

bool listed_before(const types::WorkspaceEntry& a, const types::WorkspaceEntry& b) {
  constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
  // std::string compares as unsigned bytes: UTF-8 byte order.
  return std::forward_as_tuple(a.settings.sort_order.value_or(kUnset), a.name, a.id) <
         std::forward_as_tuple(b.settings.sort_order.value_or(kUnset), b.name, b.id);
}

Result<types::WorkspaceInfo> add_workspace(AppState& state, std::string_view path,
                                           const std::optional<std::string>& codex_bin, std::string_view github_id) {
  std::optional<types::AgentProvider> preferred_agent;
  {
    std::lock_guard lock(state.settings_mutex);
    preferred_agent = state.settings.preferred_coding_agent;
  }
  // A picked folder is always an absolute folder; a typed one (the page's dialog where no picker can run) may
  // start with "~" or name a file, and is held to the same rules.
  std::string given(text::trim(path));
  if (given == "~" || given.starts_with("~/")) {
    auto home = worktree_paths::resolve_home_dir();
    if (!home) return fail(home.error());
    given = (*home / given.substr(given.size() > 1 ? 2 : 1)).string();
  }
  if (!std::filesystem::path(given).is_absolute()) {
    return fail("Enter the folder's full path, starting with / or ~.");
  }
  auto canonical = utils::canonical_workspace_path(given);
  if (!canonical) return fail(canonical.error());
  if (std::error_code ec; !std::filesystem::is_directory(*canonical, ec)) {
    return fail(fmt::format("{} is not a folder.", *canonical));
  }

  types::WorkspaceEntry entry;
  entry.id = id::new_uuid();
  entry.github_id = std::string(github_id);
  entry.name = std::filesystem::path(*canonical).filename().string();
  if (entry.name.empty()) entry.name = "Workspace";
  entry.path = *canonical;
  entry.codex_bin = codex_bin;
  entry.kind = types::WorkspaceKind::Main;
  entry.settings.agent_provider = preferred_agent.value_or(types::AgentProvider::Codex);
  {
    std::lock_guard lock(state.workspaces_mutex);
    // One folder is one workspace: adding it again (two adds at once, say) answers the one there is.
    for (const auto& [id, existing] : state.workspaces) {
      if (existing.kind == types::WorkspaceKind::Main && existing.path == entry.path) {
        return types::WorkspaceInfo{existing, false};
      }
    }
    state.workspaces[entry.id] = entry;
    if (auto saved = save_workspace_map(state); !saved) {
      // A failed write leaves the list as it was, in memory as on disk.
      state.workspaces.erase(entry.id);
      return fail(saved.error());
    }
  }
  finish_open_main_workspace(state, entry);
  return types::WorkspaceInfo{std::move(entry), false};
}

void finish_open_main_workspace(AppState& state, const types::WorkspaceEntry& main_entry) {
  const auto services = cloud_services(state);
  const std::string preferred_id = services.resolve_preferred_repo_id(main_entry.path);
  std::string repo_id;
  auto ensured = db::branches::ensure_repo_for_workspace(state.db_path, main_entry.id, main_entry.path,
                                                         main_entry.name, "main", std::nullopt, std::nullopt,
                                                         preferred_id, registered_workspaces(state));
  if (ensured) {
    repo_id = std::move(*ensured);
    services.spawn_sync_task(state.db_path, "repos", repo_id, "repos");
    services.spawn_setup_repo_namespace(state.db_path, main_entry.id, main_entry.path);
  } else {
    fmt::print(stderr, "[db] ensure_repo_for_workspace: {}\n", ensured.error());
    repo_id = preferred_id;
  }
  register_primary_worktree(state, main_entry, repo_id);
}

void register_primary_worktree(AppState& state, const types::WorkspaceEntry& main_entry, const std::string& repo_id) {
  const std::string branch = primary_worktree::git_primary_branch_name(main_entry.path);
  auto entry = primary_worktree::build_primary_worktree_entry(main_entry, branch);
  {
    std::lock_guard lock(state.workspaces_mutex);
    // A main workspace removed while it was being opened gets no orphaned primary worktree.
    if (!state.workspaces.contains(main_entry.id)) return;
    if (primary_worktree::has_primary_worktree(state.workspaces, main_entry.id)) return;
    state.workspaces[entry.id] = entry;
    if (auto saved = save_workspace_map(state); !saved) {
      state.workspaces.erase(entry.id);
      fmt::print(stderr, "[workspaces] register_primary_worktree: {}\n", saved.error());
      return;
    }
  }
  auto branch_id = db::branches::ensure_worktree_branch(state.db_path, entry.id, entry.path, branch, main_entry.id,
                                                        main_entry.path, main_entry.name, repo_id,
                                                        registered_workspaces(state));
  if (!branch_id) {
    fmt::print(stderr, "[db] ensure_worktree_branch (primary): {}\n", branch_id.error());
    return;
  }
  cloud_services(state).spawn_sync_task(state.db_path, "branches", *branch_id, "branches");
}

void ensure_primary_worktrees(AppState& state) {
  std::vector<types::WorkspaceEntry> unopened;
  {
    std::lock_guard lock(state.workspaces_mutex);
    auto& listed = state.part<ListedState>();
    std::lock_guard listed_lock(listed.mutex);
    std::set<std::string_view> with_primary;
    for (const auto& [id, entry] : state.workspaces) {
      if (entry.parent_id && primary_worktree::is_primary_worktree_of(entry, *entry.parent_id)) {
        with_primary.insert(*entry.parent_id);
      }
    }
    for (const auto& [id, entry] : state.workspaces) {
      // Looked for once per main workspace: one whose primary could not be made is not tried on every list.
      if (entry.kind == types::WorkspaceKind::Main && !entry.parent_id && !with_primary.contains(id) &&
          !listed.opened.contains(id)) {
        unopened.push_back(entry);
        listed.opened.insert(id);
      }
    }
  }
  // register_primary_worktree checks again under the lock, so a primary added meanwhile is not doubled.
  for (const auto& main_entry : unopened) finish_open_main_workspace(state, main_entry);
}

std::vector<types::WorkspaceInfo> list_workspaces(AppState& state) {
  ensure_primary_worktrees(state);
  std::lock_guard workspaces_lock(state.workspaces_mutex);
  backfill_branch_links(state, state.workspaces);
  std::vector<types::WorkspaceInfo> listed;
  listed.reserve(state.workspaces.size());
  {
    // Only the listing needs the session map.
    std::lock_guard sessions_lock(agents::runtime(state).sessions_mutex);
    for (const auto& [id, entry] : state.workspaces) {
      auto session = agents::runtime(state).sessions.find(id);
      listed.push_back({entry, session != agents::runtime(state).sessions.end() && !session->second.has_ended()});
    }
  }
  std::ranges::sort(listed, [](const auto& a, const auto& b) { return listed_before(a.entry, b.entry); });
  return listed;
}

Result<types::WorkspaceInfo> rename_workspace(AppState& state, const std::string& id, std::string_view name) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) return fail("workspace name cannot be empty");
  if (auto checked = limits::check_length("Workspace name", trimmed, kMaxWorkspaceName); !checked) {
    return fail(checked.error());
  }
  return update_workspace(state, id, [&](types::WorkspaceEntry& entry) { entry.name = trimmed; });
}

Result<types::WorkspaceInfo> update_workspace_codex_bin(AppState& state, const std::string& id,
                                                        const std::optional<std::string>& codex_bin) {
  return update_workspace(state, id, [&](types::WorkspaceEntry& entry) { entry.codex_bin = codex_bin; });
}

Result<std::string> get_repo_setup_key_for_workspace(AppState& state, const std::string& workspace_id) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  return branch_hooks::resolve_setup_key(state.db_path, entry->id, entry->path);
}

void register_workspace_commands(commands::Registry& registry) {
  using commands::body;
  using commands::Call;
  using commands::optional;
  using commands::required;
  using Text = std::string;

  // "projectId" is accepted and not used.
  registry.add("add_workspace", body(
                                    [](AppState& state, const Text& path, const std::optional<Text>& codex_bin,
                                       const Text& github_id, const std::optional<Text>&) {
                                      return add_workspace(state, path, codex_bin, github_id);
                                    },
                                    required<Text>("path"), optional<Text>("codex_bin"), required<Text>("githubId"),
                                    optional<Text>("projectId")));
  // A workspace whose folder, git root or .git is missing is listed with "folderProblem", the sentence its git
  // commands answer, so that the list says what is missing before the user meets the error.
  registry.add("list_workspaces",
               body(
                   [](AppState& state, const std::optional<Text>&) {
                     auto listed = list_workspaces(state);
                     commands::Value out = json_read::to_json(listed);
                     git::RepositoryFolderChecks folders;
                     for (std::size_t i = 0; i < listed.size(); ++i) {
                       const auto& entry = listed[i].entry;
                       if (auto checked = folders.repository_folder(entry); !checked) {
                         out[i]["folderProblem"] = checked.error();
                       }
                     }
                     return out;
                   },
                   optional<Text>("projectId")));
  // Agent sessions start with the first agent command that needs one; connecting changes nothing.
  registry.add("connect_workspace", body([](Call&, const Text&) {}, required<Text>("id")));
  registry.add("rename_workspace", body(rename_workspace, required<Text>("id"), required<Text>("name")));
  registry.add("update_workspace_codex_bin",
               body(update_workspace_codex_bin, required<Text>("id"), optional<Text>("codex_bin")));
  registry.add("get_repo_setup_key_for_workspace",
               body(get_repo_setup_key_for_workspace, required<Text>("workspaceId")));
  registry.add("update_workspace_settings",
               body(
                   [](Call& call, const Text& id, const types::WorkspaceSettings& settings) {
                     return update_workspace_settings(*call.app.state, agents::host_of(call.app), id, settings);
                   },
                   required<Text>("id"), required<types::WorkspaceSettings>("settings")));
}

Result<types::WorkspaceEntry> apply_workspace_settings_update(storage::WorkspaceMap& workspaces, const std::string& id,
                                                              const types::WorkspaceSettings& settings) {
  auto it = workspaces.find(id);
  if (it == workspaces.end()) return fail("workspace not found");
  it->second.settings.sidebar_collapsed = settings.sidebar_collapsed;
  it->second.settings.sort_order = settings.sort_order;
  it->second.settings.git_root = settings.git_root;
  it->second.settings.agent_provider = settings.agent_provider;
  return it->second;
}

Result<types::WorkspaceInfo> update_workspace_settings(AppState& state, const agents::AgentHost& host,
                                                       const std::string& id, const types::WorkspaceSettings& settings) {
  const auto provider = settings.agent_provider;
  bool provider_changed = true;
  {
    std::lock_guard lock(state.workspaces_mutex);
    if (auto it = state.workspaces.find(id); it != state.workspaces.end()) {
      provider_changed = it->second.settings.agent_provider != provider;
    }
  }
  if (provider_changed) {
    if (provider == types::AgentProvider::Opencode) return fail(std::string(agents::kOpencodeUnavailable));
    if (provider == types::AgentProvider::Codex) {
      auto check = codex_doctor::check_codex_installation(state.settings_copy().codex_bin);
      if (!check) return fail(check.error());
    }
  }

  types::WorkspaceEntry updated;
  std::optional<std::string> parent_path;
  Result<void> written;
  {
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    const types::WorkspaceEntry before = it->second;
    auto applied = apply_workspace_settings_update(state.workspaces, id, settings);
    if (!applied) return fail(applied.error());
    updated = std::move(*applied);
    if (updated.parent_id) {
      if (auto parent = state.workspaces.find(*updated.parent_id); parent != state.workspaces.end()) {
        parent_path = parent->second.path;
      }
    }
    written = save_workspace_map(state);
    // A failed write leaves the list as it was, in memory as on disk.
    if (!written) it->second = before;
  }
  if (!written) return fail(written.error());

  if (provider_changed) {
    if (auto switched = agents::switch_agent_provider(state, host, updated, parent_path); !switched) {
      return fail(switched.error());
    }
    // The first Claude model chosen for a workspace readies the sidecar for its first turn.
    if (provider == types::AgentProvider::Claude) sidecar::warm_start(host.claude.sidecar, state);
  }

  return types::WorkspaceInfo{updated, agents::is_connected(state, id)};
}

}  // namespace workspaces
