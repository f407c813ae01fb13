// The workspace and worktree methods of the daemon: its own rules over the shared entry, path, branch
// set-up and worktree git helpers. Worktree folders are created, moved and deleted by git alone.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "bin/korvanth_daemon/protocol.h"
#include "bin/korvanth_daemon/state.h"
#include "workspaces/branch_hooks.h"
#include "core/id.h"
#include "workspaces/primary_worktree.h"
#include "core/text.h"
#include "git/git.h"
#include "workspaces/workspaces.h"
#include "workspaces/worktree_git.h"
#include "workspaces/worktree_paths.h"

namespace korvanth_daemon {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The line end is joined on before the single fputs call, so lines written by several threads at
// once keep their own line ends.
void log_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// The whole branch name as one folder name: feature/login gives feature-login.
std::string sanitize_worktree_name(std::string_view branch) {
  return worktree_paths::sanitize_folder_name(branch, "worktree");
}

// The folder of a new worktree: the whole branch name made unique. No current path, so every existing
// candidate counts as taken, and a base where all are taken is an error.
Result<fs::path> new_worktree_folder(const fs::path& repo_dir, std::string_view branch) {
  return workspaces::unique_worktree_path_for_rename(repo_dir, sanitize_worktree_name(branch), fs::path());
}

// The name of a new main workspace: the last component of the path as sent.
std::string workspace_name(const std::string& path) {
  // Trailing slashes are cut first, so "/srv/app//" becomes "/srv/app" and gives "app". The loop
  // stops at one character, so "/" stays and leaves an empty last component.
  std::string_view rest = path;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  // A component that cannot serve as a name, such as the empty one of "/", a dot folder or bytes
  // that are not UTF-8, gives the fixed name instead.
  if (last.empty() || last == "/" || last == "." || last == ".." || !text::is_valid_utf8(last)) return "Workspace";
  return std::string(last);
}

// Compares the text of the paths only: "/a/b/../c" equals "/a/c", while symbolic links are not
// resolved and the disk is not read.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

// The caller must already hold workspaces_mutex_; this method does not take it. The whole map is
// written each time, and writing under the lock keeps an older state from overwriting a newer one.
Result<void> DaemonState::save_workspaces_locked() {
  std::vector<types::WorkspaceEntry> entries;
  entries.reserve(workspaces_.size());
  for (const auto& [id, entry] : workspaces_) entries.push_back(entry);
  return storage::write_workspaces(workspaces_path_, entries);
}

// A session that has ended may still be in the map, so being found is not enough. Takes
// sessions_mutex_ itself: do not call it with that mutex held.
bool DaemonState::is_connected(const std::string& workspace_id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(workspace_id);
  return it != sessions_.end() && !it->second->has_ended();
}

// ---- Primary worktrees ----

Result<void> DaemonState::register_primary_worktree(const types::WorkspaceEntry& main_entry) {
  // Git is asked before the lock is taken, so a slow repository does not block the other methods
  // that need the workspaces.
  const std::string branch = primary_worktree::git_primary_branch_name(main_entry.path);
  types::WorkspaceEntry primary = primary_worktree::build_primary_worktree_entry(main_entry, branch);
  std::lock_guard lock(workspaces_mutex_);
  // A main workspace removed while git was asked for its branch gets no orphaned primary worktree.
  if (!workspaces_.contains(main_entry.id)) return {};
  // This check and the insertion share one lock, so two concurrent calls for the same main
  // workspace add one primary worktree between them. Finding one already there counts as success.
  if (primary_worktree::has_primary_worktree(workspaces_, main_entry.id)) return {};
  workspaces_.emplace(primary.id, std::move(primary));
  return save_workspaces_locked();
}

// Works in two passes: main workspaces without a primary worktree are copied out under the lock,
// then registered without it. Registration takes the same mutex and inserts into the map being
// walked, so it cannot run inside the first loop.
void DaemonState::ensure_primary_worktrees() {
  std::vector<types::WorkspaceEntry> unopened;
  {
    std::lock_guard lock(workspaces_mutex_);
    for (const auto& [id, entry] : workspaces_) {
      if (entry.kind == types::WorkspaceKind::Main && !entry.parent_id &&
          !primary_worktree::has_primary_worktree(workspaces_, id)) {
        unopened.push_back(entry);
      }
    }
  }
  // register_primary_worktree checks again under the lock, so a primary added meanwhile is not doubled.
  for (const auto& main_entry : unopened) {
    // A failure is logged and the loop goes on, so one bad repository does not keep the others
    // from getting their primary worktree.
    if (auto registered = register_primary_worktree(main_entry); !registered) {
      log_line(fmt::format("[daemon] ensure_primary_worktrees {}: {}", main_entry.id, registered.error()));
    }
  }
}

// ---- Workspace methods ----

Result<json> DaemonState::list_workspaces() {
  // Must come before the locks below, because it takes workspaces_mutex_ itself.
  ensure_primary_worktrees();
  std::vector<types::WorkspaceInfo> infos;
  {
    // Both locks are held together so that entries and connection flags describe the same moment.
    // The order is workspaces, then sessions; code that needs both must keep it to avoid a
    // deadlock. The flag is worked out inline because is_connected would lock sessions_mutex_ a
    // second time.
    std::lock_guard workspaces_lock(workspaces_mutex_);
    std::lock_guard sessions_lock(sessions_mutex_);
    for (const auto& [id, entry] : workspaces_) {
      auto session = sessions_.find(id);
      infos.push_back({entry, session != sessions_.end() && !session->second->has_ended()});
    }
  }
  // Stable, so entries that listed_before ranks as equal keep the order of the map.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const auto& a, const auto& b) { return workspaces::listed_before(a.entry, b.entry); });
  json list = json::array();
  for (const auto& info : infos) list.push_back(reply_value(info));
  return list;
}

Result<json> DaemonState::add_workspace(const std::string& path, const std::optional<std::string>& codex_bin,
                                        const std::string& github_id) {
  types::WorkspaceEntry entry;
  entry.id = id::new_uuid();
  entry.github_id = github_id;
  entry.name = workspace_name(path);
  entry.path = path;
  entry.codex_bin = codex_bin;
  {
    std::lock_guard lock(workspaces_mutex_);
    workspaces_[entry.id] = entry;
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }
  // Runs after the lock is released, since it takes the same mutex. A failure does not undo the
  // new workspace: ensure_primary_worktrees tries again at the next listing.
  if (auto registered = register_primary_worktree(entry); !registered) {
    log_line("[daemon] register_primary_worktree: " + registered.error());
  }
  return reply_value(types::WorkspaceInfo{entry, false});
}

// Shared path of the setting changes: find, change, save, then answer from a copy. The change runs
// with workspaces_mutex_ held, so it must be short and must not call a method that takes that
// mutex.
Result<json> DaemonState::update_entry(const std::string& id,
                                       const std::function<void(types::WorkspaceEntry&)>& change) {
  types::WorkspaceEntry updated;
  {
    std::lock_guard lock(workspaces_mutex_);
    auto it = workspaces_.find(id);
    if (it == workspaces_.end()) return fail("workspace not found");
    change(it->second);
    updated = it->second;
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }
  return reply_value(types::WorkspaceInfo{updated, is_connected(id)});
}

Result<json> DaemonState::update_workspace_settings(const std::string& id, const std::optional<Tree>& value) {
  // A missing value goes through the same reader as an empty tree. Unreadable settings return
  // here, before the entry is touched; readable ones replace the old settings as a whole and are
  // not merged.
  auto settings = json_read::read_value<types::WorkspaceSettings>(value.value_or(Tree()));
  if (!settings) return fail(settings.error());
  return update_entry(id, [&](types::WorkspaceEntry& entry) { entry.settings = *settings; });
}

Result<json> DaemonState::update_workspace_codex_bin(const std::string& id,
                                                     const std::optional<std::string>& codex_bin) {
  // An absent codex_bin clears the stored one.
  return update_entry(id, [&](types::WorkspaceEntry& entry) { entry.codex_bin = codex_bin; });
}

// Runs in three steps: copy the entry and its children under the lock, let git delete folders
// without it, then erase under the lock what is gone. With three children of which the second
// fails, the first and third are erased, while the second and the main workspace stay and the
// error names the second.
Result<json> DaemonState::remove_workspace(const std::string& id) {
  types::WorkspaceEntry main_entry;
  std::vector<types::WorkspaceEntry> children;
  {
    std::lock_guard lock(workspaces_mutex_);
    auto it = workspaces_.find(id);
    if (it == workspaces_.end()) return fail("workspace not found");
    if (it->second.kind == types::WorkspaceKind::Worktree) return fail("Use remove_worktree for worktree agents.");
    main_entry = it->second;
    for (const auto& [child_id, entry] : workspaces_) {
      if (entry.parent_id == id) children.push_back(entry);
    }
  }

  const fs::path repo = main_entry.path;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& child : children) {
    // A primary worktree is the repository's own checkout: only its entry goes.
    if (!workspaces::is_primary_worktree(child) && !same_path(child.path, repo)) {
      // The folder goes before the session and the entry. A child whose folder cannot be deleted
      // keeps both, so the removal can be tried again.
      if (auto gone = workspaces::remove_worktree_folder(child.path, repo); !gone) {
        failures.emplace_back(child.id, gone.error());
        continue;
      }
    }
    kill_session(child.id);
    removed.push_back(child.id);
  }
  (void)git::run_git_checked(repo, {"worktree", "prune", "--expire", "now"});
  // The main workspace goes only when no child is left behind, since a remaining worktree still
  // needs its parent entry.
  if (failures.empty()) {
    kill_session(id);
    removed.push_back(id);
  }
  if (!removed.empty()) {
    std::vector<std::string> late_primaries;
    Result<void> saved;
    {
      std::lock_guard lock(workspaces_mutex_);
      // Erasing by id does nothing for an entry that another call removed in the meantime.
      for (const auto& gone : removed) workspaces_.erase(gone);
      if (failures.empty()) {
        // A primary worktree registered while the children were being removed would outlive its main entry.
        for (const auto& [child_id, entry] : workspaces_) {
          // Ids are collected first and erased after the loop, because erasing the current element
          // would invalidate the iterator of the walk.
          if (entry.parent_id == id && workspaces::is_primary_worktree(entry)) late_primaries.push_back(child_id);
        }
        for (const auto& late : late_primaries) workspaces_.erase(late);
      }
      saved = save_workspaces_locked();
    }
    // Sessions are ended after workspaces_mutex_ is released, as with the children above.
    for (const auto& late : late_primaries) kill_session(late);
    if (!saved) return fail(saved.error());
  }
  if (!failures.empty()) {
    std::string message = "Failed to remove one or more worktrees; parent workspace was not removed.";
    for (const auto& [child_id, error] : failures) message += fmt::format("\n- {}: {}", child_id, error);
    return fail(message);
  }
  return json{{"ok", true}};
}

// ---- Worktree methods ----

Result<json> DaemonState::add_worktree(const std::string& parent_id, const std::string& requested_branch) {
  const std::string branch(text::trim(requested_branch));
  // Checked after trimming, so a name of blanks alone is refused before git is asked for anything.
  if (branch.empty()) return fail("Branch name is required.");

  auto parent = workspace(parent_id);
  if (!parent) return fail("parent workspace not found");
  // Keeps the tree one level deep: the parent of a worktree added here is not itself a worktree.
  if (parent->kind == types::WorkspaceKind::Worktree) return fail("Cannot create a worktree from another worktree.");
  // A new branch starts at a remote's copy of it when one was fetched.
  auto folder = workspaces::create_worktree_checkout(*parent, branch, new_worktree_folder,
                                                     workspaces::NewBranchStart::RemoteTracking);
  if (!folder) return fail(folder.error());

  // The entry is built only once the checkout exists, so a failed checkout leaves nothing in the
  // map or the saved list.
  types::WorkspaceEntry entry = workspaces::build_worktree_entry(*parent, branch, *folder);
  {
    std::lock_guard lock(workspaces_mutex_);
    workspaces_[entry.id] = entry;
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }

  const std::string key = branch_hooks::resolve_setup_key(db_path_, parent->id, parent->path);
  std::optional<types::RepoBranchSetup> setup;
  {
    // The set-up is copied out under settings_mutex_, and the hook starts after the lock is
    // released.
    std::lock_guard lock(settings_mutex_);
    setup = branch_hooks::lookup_repo_branch_setup(settings_.repo_branch_setup, key);
  }
  // No events: failing commands are only written to standard error.
  if (setup) branch_hooks::spawn_repo_branch_setup({}, entry.id, *folder, *setup);
  return reply_value(types::WorkspaceInfo{entry, false});
}

// Git deletes the folder first; if that fails, the session and the entry are left as they were and
// the call can be repeated.
Result<json> DaemonState::remove_worktree(const std::string& id) {
  Result<workspaces::WorktreeAndParent> found;
  {
    std::lock_guard lock(workspaces_mutex_);
    found = workspaces::find_worktree_and_parent(workspaces_, id);
  }
  if (!found) return fail(found.error());
  if (workspaces::is_primary_worktree(found->entry)) return fail("Cannot remove the primary branch.");
  const fs::path repo = found->parent.path;
  if (auto gone = workspaces::remove_worktree_folder(found->entry.path, repo); !gone) return fail(gone.error());
  (void)git::run_git_checked(repo, {"worktree", "prune", "--expire", "now"});
  kill_session(id);
  {
    std::lock_guard lock(workspaces_mutex_);
    workspaces_.erase(id);
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }
  return json{{"ok", true}};
}

// The lock is held for the lookup and again for the update, but not while git renames the
// checkout.
Result<json> DaemonState::rename_worktree(const std::string& id, const std::string& requested_branch) {
  const std::string branch(text::trim(requested_branch));
  if (branch.empty()) return fail("Branch name is required.");

  Result<workspaces::WorktreeAndParent> found;
  {
    std::lock_guard lock(workspaces_mutex_);
    found = workspaces::find_worktree_and_parent(workspaces_, id);
  }
  if (!found) return fail(found.error());
  auto renamed = workspaces::rename_worktree_checkout(*found, branch, sanitize_worktree_name);
  if (!renamed) return fail(renamed.error());

  types::WorkspaceEntry updated;
  {
    std::lock_guard lock(workspaces_mutex_);
    // Looked up anew, because the entry may have been removed while git was working without the
    // lock.
    auto it = workspaces_.find(id);
    if (it == workspaces_.end()) return fail("workspace not found");
    workspaces::apply_renamed_checkout(it->second, *renamed);
    updated = it->second;
    if (auto saved = save_workspaces_locked(); !saved) return fail(saved.error());
  }

  // The agent follows its worktree into the new folder.
  auto starting = start_lock(id);
  std::lock_guard start(*starting);
  // Only a running agent is restarted; a worktree without a live session stays disconnected.
  if (is_connected(id)) {
    kill_session(id);
    // The rename is already done and saved, so a failed restart is logged rather than returned;
    // the connection flag in the answer is read afresh afterwards.
    if (auto started = start_session(updated, found->parent.path); !started) {
      log_line(fmt::format("rename_worktree: respawn failed for {} after rename: {}", id, started.error()));
    }
  }
  return reply_value(types::WorkspaceInfo{updated, is_connected(id)});
}

// Hands the renamed branch to git to push and changes no stored entry, so nothing is saved here.
Result<json> DaemonState::rename_worktree_upstream(const std::string& id, const std::string& old_requested,
                                                   const std::string& new_requested) {
  const std::string old_branch(text::trim(old_requested));
  const std::string new_branch(text::trim(new_requested));
  if (old_branch.empty() || new_branch.empty()) return fail("Branch name is required.");
  // Compared after trimming, so "dev " and "dev" count as the same name.
  if (old_branch == new_branch) return fail("Branch name is unchanged.");

  Result<workspaces::WorktreeAndParent> found;
  {
    std::lock_guard lock(workspaces_mutex_);
    found = workspaces::find_worktree_and_parent(workspaces_, id);
  }
  if (!found) return fail(found.error());
  if (auto pushed = workspaces::push_renamed_branch(*found, old_branch, new_branch); !pushed) {
    return fail(pushed.error());
  }
  return json{{"ok", true}};
}

}  // namespace korvanth_daemon
