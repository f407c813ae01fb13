/*
 * Copies a workspace's repository with git and registers the copy as a workspace of its own. The
 * names and the source are checked first, then a new folder is claimed, cloned into and given its
 * origin, and only then is an entry added to the shared workspace map and saved. Once the folder
 * is claimed, a failed clone or save removes it again, while a failure to set the origin is
 * ignored. The opening step runs last, on an entry that is already saved.
 */
#include "workspaces/workspace_clone.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/id.h"
#include "core/text.h"
#include "git/git.h"
#include "core/utils.h"
#include "workspaces/workspaces.h"
#include "workspaces/worktree_paths.h"

namespace workspace_clone {

namespace fs = std::filesystem;

namespace {

// Two clones with the same name may pick the same free folder; creating it is what claims it, so a
// lost race picks again instead of cloning into (and later removing) the other clone's folder.
constexpr int kClaimAttempts = 16;

// mkdir tests for the folder and creates it in one step, so two callers can't both win the same
// path. It creates only the last level, so `copies_folder` must already exist.
Result<fs::path> claim_destination(const fs::path& copies_folder, std::string_view copy_name) {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    fs::path destination = workspaces::build_clone_destination_path(copies_folder, copy_name);
    if (::mkdir(destination.c_str(), 0777) == 0) return destination;
    // Only a taken name is worth another try; an error such as EACCES would come back for the next
    // name too.
    if (errno != EEXIST) return fail(utils::os_error_text(errno));
  }
  return fail("No free folder for the copy in " + text::path_text(copies_folder) + ".");
}

// Best effort: the error is dropped so that the caller can report the failure that led here, and
// some files may remain.
void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The copy is a main workspace whatever kind the source is. Of the settings only the agent
// provider is carried over; the others keep their defaults.
types::WorkspaceEntry clone_entry(const types::WorkspaceEntry& source, std::string name, const fs::path& folder) {
  types::WorkspaceEntry entry;
  entry.id = id::new_uuid();
  entry.github_id = source.github_id;
  entry.name = std::move(name);
  entry.path = text::path_text(folder);
  entry.codex_bin = source.codex_bin;
  entry.kind = types::WorkspaceKind::Main;
  entry.settings.agent_provider = source.settings.agent_provider;
  return entry;
}

}  // namespace

Result<types::WorkspaceInfo> add_clone(AppState& state, const std::string& source_workspace_id,
                                       const std::string& copy_name, const std::string& copies_folder,
                                       const FinishOpen& finish_open) {
  const std::string name(text::trim(copy_name));
  if (name.empty()) return fail("Copy name is required.");
  const std::string_view folder_text = text::trim(copies_folder);
  if (folder_text.empty()) return fail("Copies folder is required.");

  std::error_code ec;
  // The path is saved with the entry, so it must not depend on the process's current directory.
  const fs::path folder = fs::absolute(fs::path(folder_text), ec);
  if (ec) return fail("Failed to create copies folder: " + utils::os_error_text(ec.value()));
  fs::create_directories(folder, ec);
  if (ec) return fail("Failed to create copies folder: " + utils::os_error_text(ec.value()));
  if (!fs::is_directory(folder, ec)) return fail("Copies folder must be a directory.");

  auto source = state.workspace(source_workspace_id);
  if (!source) return fail("source workspace not found");

  auto destination = claim_destination(folder, name);
  if (!destination) return fail(destination.error());
  // git clone accepts an existing destination as long as it is empty, which the folder just
  // claimed is.
  auto cloned = git::run_git_network(folder, {"clone", source->path, destination->string()});
  if (!cloned) {
    remove_folder(*destination);
    return fail(cloned.error());
  }

  // Point the copy's origin where the source's points; without one it keeps the source folder.
  auto origin = git::run_git_text(source->path, {"config", "--get", "remote.origin.url"});
  if (origin && !origin->empty()) {
    (void)git::run_git_checked(*destination, {"remote", "set-url", "origin", *origin});
  }

  types::WorkspaceEntry entry = clone_entry(*source, name, *destination);
  Result<void> written;
  {
    // Adding, saving and undoing share one lock, so no other holder of the mutex sees an entry
    // whose save failed. It is released before the folder is removed or `finish_open` runs.
    std::lock_guard lock(state.workspaces_mutex);
    state.workspaces.emplace(entry.id, entry);
    written = workspaces::save_workspace_map(state);
    // The folder goes, so the entry goes too: nothing may point at a removed copy.
    if (!written) state.workspaces.erase(entry.id);
  }
  if (!written) {
    remove_folder(*destination);
    return fail(written.error());
  }

  // An empty std::function would throw when called.
  if (finish_open) finish_open(state, entry);
  return types::WorkspaceInfo{entry, false};
}

void register_commands(commands::Registry& registry, FinishOpen finish_open) {
  using commands::required;
  using Text = std::string;
  registry.add("add_clone", commands::body(
                                [finish_open](commands::Call& call, const Text& source_id, const Text& copy_name,
                                              const Text& copies_folder) {
                                  return add_clone(*call.app.state, source_id, copy_name, copies_folder, finish_open);
                                },
                                required<Text>("sourceWorkspaceId"), required<Text>("copyName"),
                                required<Text>("copiesFolder")));
}

}  // namespace workspace_clone
