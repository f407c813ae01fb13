// The workspace and worktree methods of the daemon: its own rules over the shared entry, path, branch
// set-up and worktree git helpers. Worktree folders are created, moved and deleted by git alone.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "bin/korvanth_daemon/protocol.h"
#include "bin/korvanth_daemon/state.h"
#include "branch_hooks.h"
#include "id.h"
#include "platform/process.h"
#include "primary_worktree.h"
#include "text.h"
#include "workspace_git.h"
#include "workspaces.h"
#include "worktree_git.h"
#include "worktree_paths.h"

namespace korvanth_daemon {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

void log_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// The whole branch name as one folder name: feature/login gives feature-login.
std::string sanitize_worktree_name(std::string_view branch) {
  return worktree_paths::sanitize_folder_name(branch, "worktree");
}

// Whether the remote-tracking branch <remote>/<branch> exists here; the remote itself is not asked.
Result<bool> git_remote_tracking_branch_exists(const fs::path& repo, const std::string& remote,
                                               const std::string& branch) {
  process::Options options;
  options.program = "git";
  options.args = {"show-ref", "--verify", "--quiet", "refs/remotes/" + remote + "/" + branch};
  options.cwd = repo;
  auto run = process::run(options);
  if (!run) return fail("Failed to run git: " + run.error());
  return run->exit_code == 0;
}

// The start point of a new branch that some remote already has: origin first, then the other remotes in order.
Result<std::optional<std::string>> git_find_remote_tracking_branch(const fs::path& repo, const std::string& branch) {
  auto on_origin = git_remote_tracking_branch_exists(repo, "origin", branch);
  if (!on_origin) return fail(on_origin.error());
  if (*on_origin) return std::optional<std::string>("origin/" + branch);
  auto remotes = workspaces::git_list_remotes(repo);
  if (!remotes) return fail(remotes.error());
  for (const auto& remote : *remotes) {
    if (remote == "origin") continue;
    auto there = git_remote_tracking_branch_exists(repo, remote, branch);
    if (!there) return fail(there.error());
    if (*there) return std::optional<std::string>(remote + "/" + branch);
  }
  return std::optional<std::string>();
}

// The worktree base of a main workspace, created with its missing parents.
Result<fs::path> ensure_worktree_base(const types::WorkspaceEntry& main_entry) {
  auto base = worktree_paths::worktree_repo_dir(main_entry.name);
  if (!base) return fail(base.error());
  std::error_code ec;
  fs::create_directories(*base, ec);
  if (ec) return fail(fmt::format("Failed to create worktree directory: {}", ec.message()));
  return *base;
}

// "korvanth.db" in the data folder, taking over a legacy "draxlin.db" when there is no new one yet.
fs::path branch_setup_database(const fs::path& data_dir) {
  const fs::path current = data_dir / "korvanth.db";
  const fs::path legacy = data_dir / "draxlin.db";
  std::error_code ec;
  if (fs::exists(current, ec) || !fs::exists(legacy, ec)) return current;
  fs::rename(legacy, current, ec);
  return ec ? legacy : current;
}

// The name of a new main workspace: the last component of the path as sent.
std::string workspace_name(const std::string& path) {
  std::string_view rest = path;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "/" || last == "." || last == ".." || !text::is_valid_utf8(last)) return "Workspace";
  return std::string(last);
}

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

Result<void> DaemonState::save_workspaces_locked() {
  std::vector<types::WorkspaceEntry> entries;
  entries.reserve(workspaces_.size());
  for (const auto& [id, entry] : workspaces_) entries.push_back(entry);
  return storage::write_workspaces(workspaces_path_, entries);
}

bool DaemonState::is_connected(const std::string& workspace_id) {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.contains(workspace_id);
}

// ---- Primary worktrees ----

Result<void> DaemonState::register_primary_worktree(const types::WorkspaceEntry& main_entry) {
  const std::string branch = primary_worktree::git_primary_branch_name(main_entry.path);
  types::WorkspaceEntry primary = primary_worktree::build_primary_worktree_entry(main_entry, branch);
  std::lock_guard lock(workspaces_mutex_);
  if (primary_worktree::has_primary_worktree(workspaces_, main_entry.id)) return {};
  workspaces_.emplace(primary.id, std::move(primary));
  return save_workspaces_locked();
}

void DaemonState::ensure_primary_worktrees() {
  std::vector<types::WorkspaceEntry> mains;
  {
    std::lock_guard lock(workspaces_mutex_);
    for (const auto& [id, entry] : workspaces_) {
      if (entry.kind == types::WorkspaceKind::Main && !entry.parent_id) mains.push_back(entry);
    }
  }
  for (const auto& main_entry : mains) {
    {
      std::lock_guard lock(workspaces_mutex_);
      if (primary_worktree::has_primary_worktree(workspaces_, main_entry.id)) continue;
    }
    if (auto registered = register_primary_worktree(main_entry); !registered) {
      log_line(fmt::format("[daemon] ensure_primary_worktrees {}: {}", main_entry.id, registered.error()));
    }
  }
}

// ---- Workspace methods ----

Result<json> DaemonState::list_workspaces() {
  ensure_primary_worktrees();
  std::vector<types::WorkspaceInfo> infos;
  {
    std::lock_guard workspaces_lock(workspaces_mutex_);
    std::lock_guard sessions_lock(sessions_mutex_);
    for (const auto& [id, entry] : workspaces_) infos.push_back({entry, sessions_.contains(id)});
  }
  std::stable_sort(infos.begin(), infos.end(),
                   [](const auto& a, const auto& b) { return workspaces::listed_before(a.entry, b.entry); });
  json list = json::array();
  for (const auto& info : infos) list.push_back(reply_value(info));
  return list;
}

Result<json> DaemonState::add_workspace(const json& params) {
  auto path = parse_string(params, "path");
  if (!path) return fail(path.error());
  const auto codex_bin = parse_optional_string(params, "codex_bin");
  auto github_id = parse_string(params, "github_id");
  if (!github_id) return fail(github_id.error());

  types::WorkspaceEntry entry;
  entry.id = id::new_uuid();
  entry.github_id = *github_id;
  entry.name = workspace_name(*path);
  entry.path = *path;
  entry.codex_bin = codex_bin;
  {
    std::lock_guard lock(workspaces_mutex_);
    workspaces_[entry.id] = entry;
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }
  if (auto registered = register_primary_worktree(entry); !registered) {
    log_line("[daemon] register_primary_worktree: " + registered.error());
  }
  return reply_value(types::WorkspaceInfo{entry, false});
}

Result<json> DaemonState::update_workspace_settings(const json& params) {
  auto id = parse_string(params, "id");
  if (!id) return fail(id.error());
  auto settings =
      json_read::read_value<types::WorkspaceSettings>(parse_optional_value(params, "settings").value_or(json()));
  if (!settings) return fail(settings.error());
  types::WorkspaceEntry updated;
  {
    std::lock_guard lock(workspaces_mutex_);
    auto it = workspaces_.find(*id);
    if (it == workspaces_.end()) return fail("workspace not found");
    it->second.settings = *settings;
    updated = it->second;
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }
  return reply_value(types::WorkspaceInfo{updated, is_connected(*id)});
}

Result<json> DaemonState::update_workspace_codex_bin(const json& params) {
  auto id = parse_string(params, "id");
  if (!id) return fail(id.error());
  const auto codex_bin = parse_optional_string(params, "codex_bin");
  types::WorkspaceEntry updated;
  {
    std::lock_guard lock(workspaces_mutex_);
    auto it = workspaces_.find(*id);
    if (it == workspaces_.end()) return fail("workspace not found");
    it->second.codex_bin = codex_bin;
    updated = it->second;
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }
  return reply_value(types::WorkspaceInfo{updated, is_connected(*id)});
}

Result<json> DaemonState::remove_workspace(const json& params) {
  auto id = parse_string(params, "id");
  if (!id) return fail(id.error());
  types::WorkspaceEntry main_entry;
  std::vector<types::WorkspaceEntry> children;
  {
    std::lock_guard lock(workspaces_mutex_);
    auto it = workspaces_.find(*id);
    if (it == workspaces_.end()) return fail("workspace not found");
    if (it->second.kind == types::WorkspaceKind::Worktree) return fail("Use remove_worktree for worktree agents.");
    main_entry = it->second;
    for (const auto& [child_id, entry] : workspaces_) {
      if (entry.parent_id == *id) children.push_back(entry);
    }
  }

  const fs::path repo = main_entry.path;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& child : children) {
    // A primary worktree is the repository's own checkout: only its entry goes.
    if (!workspaces::is_primary_worktree(child) && !same_path(child.path, repo)) {
      if (auto gone = workspaces::remove_worktree_folder(child.path, repo); !gone) {
        failures.emplace_back(child.id, gone.error());
        continue;
      }
    }
    kill_session(child.id);
    removed.push_back(child.id);
  }
  (void)workspaces::run_git_command(repo, {"worktree", "prune", "--expire", "now"});
  if (failures.empty()) {
    kill_session(*id);
    removed.push_back(*id);
  }
  if (!removed.empty()) {
    std::lock_guard lock(workspaces_mutex_);
    for (const auto& gone : removed) workspaces_.erase(gone);
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }
  if (!failures.empty()) {
    std::string message = "Failed to remove one or more worktrees; parent workspace was not removed.";
    for (const auto& [child_id, error] : failures) message += fmt::format("\n- {}: {}", child_id, error);
    return fail(message);
  }
  return json{{"ok", true}};
}

// ---- Worktree methods ----

Result<json> DaemonState::add_worktree(const json& params) {
  auto parent_id = parse_string(params, "parentId");
  if (!parent_id) return fail(parent_id.error());
  auto requested = parse_string(params, "branch");
  if (!requested) return fail(requested.error());
  const std::string branch(text::trim(*requested));
  if (branch.empty()) return fail("Branch name is required.");

  auto parent = workspace(*parent_id);
  if (!parent) return fail("parent workspace not found");
  if (parent->kind == types::WorkspaceKind::Worktree) return fail("Cannot create a worktree from another worktree.");
  const fs::path repo = parent->path;

  auto base = ensure_worktree_base(*parent);
  if (!base) return fail(base.error());
  // No current path: every existing candidate counts as taken.
  auto folder = workspaces::unique_worktree_path_for_rename(*base, sanitize_worktree_name(branch), fs::path());
  if (!folder) return fail(folder.error());
  const std::string folder_text = text::path_text(*folder);

  auto exists = workspaces::git_branch_exists(repo, branch);
  if (!exists) return fail(exists.error());
  std::vector<std::string> args{"worktree", "add", folder_text, branch};
  if (!*exists) {
    auto start_point = git_find_remote_tracking_branch(repo, branch);
    if (!start_point) return fail(start_point.error());
    args = {"worktree", "add", "-b", branch, folder_text};
    if (*start_point) args.push_back(**start_point);
  }
  if (auto added = workspaces::run_git_command(repo, args); !added) return fail(added.error());

  types::WorkspaceEntry entry = workspaces::build_worktree_entry(*parent, branch, *folder);
  {
    std::lock_guard lock(workspaces_mutex_);
    workspaces_[entry.id] = entry;
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }

  const std::string key = branch_hooks::resolve_setup_key(branch_setup_database(data_dir_), parent->id, parent->path);
  std::optional<types::RepoBranchSetup> setup;
  {
    std::lock_guard lock(settings_mutex_);
    setup = branch_hooks::lookup_repo_branch_setup(settings_.repo_branch_setup, key);
  }
  // No events: failing commands are only written to standard error.
  if (setup) branch_hooks::spawn_repo_branch_setup({}, entry.id, *folder, *setup);
  return reply_value(types::WorkspaceInfo{entry, false});
}

Result<json> DaemonState::remove_worktree(const json& params) {
  auto id = parse_string(params, "id");
  if (!id) return fail(id.error());
  Result<workspaces::WorktreeAndParent> found;
  {
    std::lock_guard lock(workspaces_mutex_);
    found = workspaces::find_worktree_and_parent(workspaces_, *id);
  }
  if (!found) return fail(found.error());
  if (workspaces::is_primary_worktree(found->entry)) return fail("Cannot remove the primary branch.");
  const fs::path repo = found->parent.path;
  if (auto gone = workspaces::remove_worktree_folder(found->entry.path, repo); !gone) return fail(gone.error());
  (void)workspaces::run_git_command(repo, {"worktree", "prune", "--expire", "now"});
  kill_session(*id);
  {
    std::lock_guard lock(workspaces_mutex_);
    workspaces_.erase(*id);
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }
  return json{{"ok", true}};
}

Result<json> DaemonState::rename_worktree(const json& params, std::string_view client_version) {
  auto id = parse_string(params, "id");
  if (!id) return fail(id.error());
  auto requested = parse_string(params, "branch");
  if (!requested) return fail(requested.error());
  const std::string branch(text::trim(*requested));
  if (branch.empty()) return fail("Branch name is required.");

  Result<workspaces::WorktreeAndParent> found;
  {
    std::lock_guard lock(workspaces_mutex_);
    found = workspaces::find_worktree_and_parent(workspaces_, *id);
  }
  if (!found) return fail(found.error());
  auto renamed = workspaces::rename_worktree_checkout(*found, branch, sanitize_worktree_name);
  if (!renamed) return fail(renamed.error());

  types::WorkspaceEntry updated;
  {
    std::lock_guard lock(workspaces_mutex_);
    auto it = workspaces_.find(*id);
    if (it == workspaces_.end()) return fail("workspace not found");
    workspaces::apply_renamed_checkout(it->second, *renamed);
    updated = it->second;
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }

  // The agent follows its worktree into the new folder.
  auto starting = start_lock(*id);
  std::lock_guard start(*starting);
  if (is_connected(*id)) {
    kill_session(*id);
    if (auto started = start_session(updated, found->parent.path, client_version); !started) {
      log_line(fmt::format("rename_worktree: respawn failed for {} after rename: {}", *id, started.error()));
    }
  }
  return reply_value(types::WorkspaceInfo{updated, is_connected(*id)});
}

Result<json> DaemonState::rename_worktree_upstream(const json& params) {
  auto id = parse_string(params, "id");
  if (!id) return fail(id.error());
  auto old_requested = parse_string(params, "oldBranch");
  if (!old_requested) return fail(old_requested.error());
  auto new_requested = parse_string(params, "newBranch");
  if (!new_requested) return fail(new_requested.error());
  const std::string old_branch(text::trim(*old_requested));
  const std::string new_branch(text::trim(*new_requested));
  if (old_branch.empty() || new_branch.empty()) return fail("Branch name is required.");
  if (old_branch == new_branch) return fail("Branch name is unchanged.");

  Result<workspaces::WorktreeAndParent> found;
  {
    std::lock_guard lock(workspaces_mutex_);
    found = workspaces::find_worktree_and_parent(workspaces_, *id);
  }
  if (!found) return fail(found.error());
  if (auto pushed = workspaces::push_renamed_branch(*found, old_branch, new_branch); !pushed) {
    return fail(pushed.error());
  }
  return json{{"ok", true}};
}

}  // namespace korvanth_daemon
