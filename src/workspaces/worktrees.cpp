/*
 * Carries out the commands that add, remove, check and rename worktrees, keeping git's worktrees
 * and the saved workspace map in step. Adding and removing write a journal note first, change git
 * or the map, and drop the note when both agree, so that an interrupted run can be settled at the
 * next start. Removal and rename work on copies taken under workspaces_mutex and look the id up
 * again before changing the map, because it may have changed while git ran. Where agent start
 * locks are needed together with that mutex, the start locks are taken first. Folders of removed
 * worktrees are deleted in the background, after the command's map change is saved.
 */
#include "workspaces/worktrees.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/commands.h"
#include "db/branches.h"
#include "api/app_handle.h"
#include "core/background.h"
#include "core/text.h"
#include "workspaces/terminal.h"
#include "workspaces/workspaces.h"
#include "workspaces/worktree_journal.h"

namespace workspaces {

namespace {

// Copies of worktree `id` and its parent, taken under the map lock (see find_worktree_and_parent).
Result<WorktreeAndParent> copy_worktree_and_parent(AppState& state, const std::string& id) {
  // The lock ends with this function, so callers can run git on the copies without blocking the
  // map; the copies may be out of date by the time they are used.
  std::lock_guard lock(state.workspaces_mutex);
  return find_worktree_and_parent(state.workspaces, id);
}

// The name a user knows a worktree by in texts: its branch, else its name.
std::string branch_label(const types::WorkspaceEntry& entry) {
  // A branch of only spaces counts as missing, so messages fall back to the entry's name.
  if (entry.worktree && !text::trim(entry.worktree->branch).empty()) return std::string(text::trim(entry.worktree->branch));
  return entry.name;
}

// The worktree folders a removal of `main_entry` deletes: every child's but the repository's own checkout.
std::vector<types::WorkspaceEntry> removed_children(const types::WorkspaceEntry& main_entry,
                                                    const std::vector<types::WorkspaceEntry>& children) {
  std::vector<types::WorkspaceEntry> removed;
  for (const auto& child : children) {
    if (is_primary_worktree(child)) continue;
    // Compares the normalised text of the paths without touching the disk: "/r/x/../app" equals
    // "/r/app", but symbolic links are not resolved. A child that shares the main folder must be
    // skipped even when it is not marked primary, or the repository's own checkout would be
    // deleted.
    if (std::filesystem::path(child.path).lexically_normal() == std::filesystem::path(main_entry.path).lexically_normal()) {
      continue;
    }
    removed.push_back(child);
  }
  return removed;
}

// Fails when deleting the folders of `worktrees` would lose uncommitted work, naming what and where.
Result<void> refuse_losses(const std::vector<types::WorkspaceEntry>& worktrees) {
  // Stops at the first worktree that would lose something. Callers run this over the whole set
  // before they drop an entry or delete a folder, which is what makes "Nothing was removed" true
  // for several worktrees.
  for (const auto& worktree : worktrees) {
    auto losses = worktree_losses(worktree.path);
    // A check that fails also refuses the removal, since it is then unknown what would be lost.
    if (!losses) {
      return fail(fmt::format("Failed to check \"{}\" for uncommitted work: {}", branch_label(worktree), losses.error()));
    }
    // Unpushed commits alone do not refuse: the branch stays, and loses_work counts only changed
    // files and commits that nothing else holds.
    if (losses->loses_work()) {
      return fail(fmt::format("\"{}\" has {} that removing its worktree would delete. Nothing was removed.",
                              branch_label(worktree), describe_losses(*losses)));
    }
  }
  return {};
}

// Removes a worktree the list has dropped, then its journal note; on failure the note stays for the next start.
void finish_removal(const std::filesystem::path& journal, const std::filesystem::path& folder,
                    const std::filesystem::path& parent_folder) {
  // The note may go only after the removal has succeeded; dropped earlier, a kill during the git
  // call would leave a worktree that no later start knows about.
  if (auto removed = remove_worktree_folder(folder, parent_folder); !removed) {
    fmt::print(stderr, "[worktree] background git worktree remove failed: {}\n", removed.error());
    return;
  }
  worktree_journal::end(journal, {folder});
}

}  // namespace

// ---- Commands ----

Result<types::WorkspaceInfo> add_worktree(AppState& state, const branch_hooks::EmitEvent& emit,
                                          const std::string& parent_id, const std::string& branch_arg) {
  const std::string branch(text::trim(branch_arg));
  if (branch.empty()) return fail("Branch name is required.");
  types::WorkspaceEntry parent;
  {
    // The parent is copied so that the lock is free again before git runs.
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(parent_id);
    if (it == state.workspaces.end()) return fail("parent workspace not found");
    parent = it->second;
  }
  if (parent.kind == types::WorkspaceKind::Worktree) return fail("Cannot create a worktree from another worktree.");

  // Noted before git makes the worktree, dropped once the list holds it: a kill in between is undone at start.
  const auto journal = worktree_journal::journal_path(state.workspaces_path);
  // Set only once the note is on disk, so the failure path below can tell whether there is one to
  // drop.
  std::optional<std::filesystem::path> noted;
  // The folder name is first known inside this callback, so the note is written here, between
  // choosing the folder and using it. When the note cannot be written, the callback's error
  // becomes the result of the creation.
  auto folder = create_worktree_checkout(
      parent, branch, [&](const std::filesystem::path& repo_dir, std::string_view name) -> Result<std::filesystem::path> {
        auto chosen = default_worktree_folder(repo_dir, name);
        if (!chosen) return chosen;
        if (auto begun = worktree_journal::begin(journal, worktree_journal::Action::Add, {*chosen}, parent.path);
            !begun) {
          return fail(begun.error());
        }
        noted = *chosen;
        return chosen;
      });
  if (!folder) {
    if (noted) worktree_journal::end(journal, {*noted});
    return fail(folder.error());
  }
  auto entry = build_worktree_entry(parent, branch, *folder);
  {
    // Insertion, save and a possible undo share one hold of the lock, so no other holder of it
    // sees an entry that is not saved.
    std::lock_guard lock(state.workspaces_mutex);
    state.workspaces[entry.id] = entry;
    if (auto saved = save_workspace_map(state); !saved) {
      // A failed write (a full disk, say) leaves the list as it was, and no worktree behind it.
      state.workspaces.erase(entry.id);
      // The note is dropped only if the worktree is really gone. Otherwise it stays, and since the
      // folder is not in the list, the next start undoes the add.
      if (auto removed = remove_worktree_folder(*folder, parent.path); removed) worktree_journal::end(journal, {*folder});
      return fail(saved.error());
    }
  }
  worktree_journal::end(journal, {*folder});

  // From here on the worktree counts as added: a database error is only printed, and just the sync
  // of the branch record is left out.
  auto branch_id = db::branches::ensure_worktree_branch(state.db_path, entry.id, entry.path, branch, parent.id,
                                                        parent.path, parent.name, std::nullopt,
                                                        registered_workspaces(state));
  if (branch_id) {
    cloud_services(state).spawn_sync_task(state.db_path, "branches", *branch_id, "branches");
  } else {
    fmt::print(stderr, "[db] ensure_worktree_branch: {}\n", branch_id.error());
  }

  const std::string setup_key = branch_hooks::resolve_setup_key(state.db_path, parent.id, parent.path);
  std::optional<types::RepoBranchSetup> setup;
  {
    // The setup is copied out under the settings lock and started after it is released; a
    // repository without one starts nothing.
    std::lock_guard lock(state.settings_mutex);
    setup = branch_hooks::lookup_repo_branch_setup(state.settings.repo_branch_setup, setup_key);
  }
  if (setup) branch_hooks::spawn_repo_branch_setup(emit, entry.id, *folder, std::move(*setup));
  return types::WorkspaceInfo{std::move(entry), false};
}

// Refuses to delete uncommitted work unless `force` is true; a missing `force` counts as false.
// Success means that the entry has left the saved list and the deletion was handed to the
// background, not that the folder is gone.
Result<void> remove_worktree(AppState& state, const std::string& id, std::optional<bool> force) {
  auto found = copy_worktree_and_parent(state, id);
  if (!found) return fail(found.error());
  WorktreeAndParent worktree = std::move(*found);
  if (is_primary_worktree(worktree.entry)) return fail("Cannot remove the primary branch.");
  const std::filesystem::path folder(worktree.entry.path), parent_folder(worktree.parent.path);
  // Noted before the list drops it, dropped once git has removed it: a quit in between is finished at start.
  const auto journal = worktree_journal::journal_path(state.workspaces_path);
  if (auto begun = worktree_journal::begin(journal, worktree_journal::Action::Remove, {folder}, parent_folder); !begun) {
    return fail(begun.error());
  }
  {
    // Held until the map is saved, so that no agent command starts a new session in the folder
    // between the loss check and the drop. Sessions are stopped before the check, because a
    // running agent could still write files after it; a refusal therefore leaves them stopped.
    agents::StartLocks starting(state, {id});
    agents::stop_sessions(state, {id});
    if (!force.value_or(false)) {
      if (auto refused = refuse_losses({worktree.entry}); !refused) {
        // The entry stays listed, so the announced removal is withdrawn.
        worktree_journal::end(journal, {folder});
        return fail(refused.error());
      }
    }
    std::lock_guard lock(state.workspaces_mutex);
    // The map was unlocked during the git check, so the entry is looked up afresh.
    auto it = state.workspaces.find(id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    // Copied before the erase, which invalidates the iterator, so that a failed save can put it
    // back.
    const types::WorkspaceEntry kept = it->second;
    state.workspaces.erase(it);
    if (auto saved = save_workspace_map(state); !saved) {
      state.workspaces[id] = kept;
      worktree_journal::end(journal, {folder});
      return fail(saved.error());
    }
  }
  terminal::close_workspace_terminals(state, {id});
  // The task outlives this call and therefore owns copies of the paths. Its errors can no longer
  // reach the caller: they are printed, and the note stays for the next start.
  background::start([journal, folder, parent_folder] { finish_removal(journal, folder, parent_folder); });
  return {};
}

// Takes the main workspace and its children off the list together, but deletes only the folders
// that removed_children picks. With the main workspace at /r/app, a primary child at /r/app and a
// worktree at /w/login, three ids leave the list and one folder is deleted.
Result<void> remove_workspace(AppState& state, const std::string& id, std::optional<bool> force) {
  types::WorkspaceEntry main_entry;
  std::vector<types::WorkspaceEntry> children;
  {
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    if (it->second.kind == types::WorkspaceKind::Worktree) return fail("Use remove_worktree for worktree agents.");
    main_entry = it->second;
    for (const auto& [child_id, entry] : state.workspaces) {
      if (entry.parent_id == id) children.push_back(entry);
    }
  }
  std::vector<std::string> ids;
  for (const auto& child : children) ids.push_back(child.id);
  // The main id joins its children, so the locks, session stops and terminal closing below cover
  // all of them at once.
  ids.push_back(id);
  // The repository's own checkout is never removed: neither the primary worktree nor any child that shares
  // the main workspace's folder. A folder that is already gone is skipped by remove_worktree_folder itself.
  std::vector<std::filesystem::path> folders;
  const auto removed = removed_children(main_entry, children);
  for (const auto& child : removed) folders.emplace_back(child.path);
  // Noted before the list drops them, as for one worktree.
  const auto journal = worktree_journal::journal_path(state.workspaces_path);
  // With no folders to delete, begin succeeds without touching the journal, and the later calls of
  // end do nothing.
  if (auto begun = worktree_journal::begin(journal, worktree_journal::Action::Remove, folders, main_entry.path);
      !begun) {
    return fail(begun.error());
  }
  {
    agents::StartLocks starting(state, ids);
    agents::stop_sessions(state, ids);
    if (!force.value_or(false)) {
      // One worktree with work to lose refuses the whole removal, including that of its siblings.
      if (auto refused = refuse_losses(removed); !refused) {
        worktree_journal::end(journal, folders);
        return fail(refused.error());
      }
    }
    for (const auto& child : children) {
      // A database error is printed and does not stop the removal.
      if (auto marked = db::branches::mark_branch_deleted_for_workspace(state.db_path, child.id); !marked) {
        fmt::print(stderr, "[db] mark_branch_deleted_for_workspace (child): {}\n", marked.error());
      }
    }
    std::lock_guard lock(state.workspaces_mutex);
    // Several entries are erased, so the whole map is kept and a failed save restores it in one
    // assignment.
    const storage::WorkspaceMap kept = state.workspaces;
    for (const auto& gone : ids) state.workspaces.erase(gone);
    if (auto saved = save_workspace_map(state); !saved) {
      state.workspaces = kept;
      worktree_journal::end(journal, folders);
      return fail(saved.error());
    }
  }
  terminal::close_workspace_terminals(state, ids);

  // `folders` is moved into the task and must not be used after this statement.
  background::start([journal, folders = std::move(folders), parent_folder = std::filesystem::path(main_entry.path)] {
    std::vector<std::thread> removals;
    for (const auto& folder : folders) {
      // Starting a thread can throw. Caught here, it costs only this folder, whose note stays for
      // the next start; if it escaped, the threads already running would be destroyed unjoined,
      // which ends the program.
      try {
        removals.emplace_back(finish_removal, journal, folder, parent_folder);
      } catch (const std::exception& e) {
        fmt::print(stderr, "[worktree] background git worktree remove failed: {}\n", e.what());
      }
    }
    // A std::thread must be joined before it is destroyed, so the task waits for the slowest
    // removal.
    for (auto& removal : removals) removal.join();
  });
  return {};
}

// Reports what a removal of `id` would lose, without changing anything. It picks worktrees as the
// removal commands do, so a primary worktree, which cannot be removed, yields zero counts and no
// paths.
Result<json_read::json> check_worktree_removal(AppState& state, const std::string& id) {
  types::WorkspaceEntry entry;
  std::vector<types::WorkspaceEntry> worktrees;
  {
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    entry = it->second;
    if (entry.kind == types::WorkspaceKind::Worktree) {
      if (!is_primary_worktree(entry)) worktrees.push_back(entry);
    } else {
      std::vector<types::WorkspaceEntry> children;
      for (const auto& [child_id, child] : state.workspaces) {
        if (child.parent_id == id) children.push_back(child);
      }
      worktrees = removed_children(entry, children);
    }
  }
  WorktreeLosses total;
  json_read::json paths = json_read::json::array();
  // Runs on the copies with the map unlocked, since the checks may take a while on many worktrees.
  for (const auto& worktree : worktrees) {
    auto losses = worktree_losses(worktree.path);
    if (!losses) {
      return fail(fmt::format("Failed to check \"{}\" for uncommitted work: {}", branch_label(worktree), losses.error()));
    }
    total.changed_files += losses->changed_files;
    total.unreachable_commits += losses->unreachable_commits;
    total.unpushed_commits += losses->unpushed_commits;
    for (const auto& path : losses->changed_paths) {
      // The limit of five holds across all worktrees, while the counts cover everything: with 4
      // and 3 paths, all of the first and one of the second are listed. With several worktrees
      // each path carries its branch, as in "login: src/a.cpp".
      if (paths.size() < 5) paths.push_back(worktrees.size() > 1 ? branch_label(worktree) + ": " + path : path);
    }
  }
  return json_read::json{{"branch", branch_label(entry)},
                         {"changedFiles", total.changed_files},
                         {"changedPaths", std::move(paths)},
                         {"unreachableCommits", total.unreachable_commits},
                         {"unpushedCommits", total.unpushed_commits}};
}

// Renames in git first and then in the map, so a refusal by git leaves the entry as it was. The
// agent session is restarted last, because it needs the new folder.
Result<types::WorkspaceInfo> rename_worktree(AppState& state, const agents::AgentHost& host, const std::string& id,
                                             const std::string& branch_arg) {
  const std::string branch(text::trim(branch_arg));
  if (branch.empty()) return fail("Branch name is required.");
  auto found = copy_worktree_and_parent(state, id);
  if (!found) return fail(found.error());
  WorktreeAndParent worktree = std::move(*found);
  // The name taken may differ from the one asked for: when "fix" exists, the branch becomes
  // "fix-2". The entry is therefore updated from the result and not from `branch`.
  auto renamed = rename_worktree_checkout(worktree, branch);
  if (!renamed) return fail(renamed.error());

  types::WorkspaceEntry updated;
  {
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    apply_renamed_checkout(it->second, *renamed);
    if (auto saved = save_workspace_map(state); !saved) return fail(saved.error());
    // Copied under the lock, as the restart and the answer use it after the lock is released.
    updated = it->second;
  }

  {
    // With the start lock held no agent command can start a session of its own meanwhile; a session that
    // one started in the old folder just before is found here and restarted like any other.
    agents::StartLocks starting(state, {id});
    agents::restart_session(state, host, updated, worktree.parent.path);
  }
  // Read after the restart, so the answer tells whether the session is connected in the new
  // folder.
  const bool connected = agents::is_connected(state, id);
  return types::WorkspaceInfo{std::move(updated), connected};
}

// Second half of a rename: rename_worktree changes only the local branch, and this carries it to
// the remote. The old name has to be passed in, since the entry then holds only the new one. The
// map is not changed.
Result<void> rename_worktree_upstream(AppState& state, const std::string& id, const std::string& old_arg,
                                      const std::string& new_arg) {
  const std::string old_branch(text::trim(old_arg));
  const std::string new_branch(text::trim(new_arg));
  if (old_branch.empty() || new_branch.empty()) return fail("Branch name is required.");
  if (old_branch == new_branch) return fail("Branch name is unchanged.");
  auto found = copy_worktree_and_parent(state, id);
  if (!found) return fail(found.error());
  WorktreeAndParent worktree = std::move(*found);
  return push_renamed_branch(worktree, old_branch, new_branch);
}

// Binds command names and their JSON arguments to the functions above. Those that need only the
// state are passed directly; a lambda is used where something else from the app is needed, such as
// its events or the agent host.
void register_worktree_commands(commands::Registry& registry) {
  using commands::body;
  using commands::Call;
  using commands::optional;
  using commands::required;
  using Text = std::string;

  registry.add("add_worktree", body(
                                   [](Call& call, const Text& parent_id, const Text& branch) {
                                     // Stays default-constructed when the app has no events.
                                     branch_hooks::EmitEvent emit;
                                     if (auto events = call.app.events) {
                                       // Captures its own copy of `events`, as the callback is
                                       // handed on to the branch setup that add_worktree starts.
                                       emit = [events](std::string_view event, const json_read::json& payload) {
                                         events->emit(event, payload);
                                       };
                                     }
                                     return add_worktree(*call.app.state, emit, parent_id, branch);
                                   },
                                   required<Text>("parentId"), required<Text>("branch")));
  // A call without "force" passes no value, which remove_worktree and remove_workspace treat as
  // false.
  registry.add("remove_worktree", body(remove_worktree, required<Text>("id"), optional<bool>("force")));
  registry.add("remove_workspace", body(remove_workspace, required<Text>("id"), optional<bool>("force")));
  registry.add("check_worktree_removal", body(check_worktree_removal, required<Text>("id")));
  registry.add("rename_worktree", body(
                                      [](Call& call, const Text& id, const Text& branch) {
                                        return rename_worktree(*call.app.state, agents::host_of(call.app), id, branch);
                                      },
                                      required<Text>("id"), required<Text>("branch")));
  registry.add("rename_worktree_upstream", body(rename_worktree_upstream, required<Text>("id"),
                                                required<Text>("oldBranch"), required<Text>("newBranch")));
}

}  // namespace workspaces
