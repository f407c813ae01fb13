/*
 * Finds the git repositories below a workspace's folder and the URL of its remote. The command
 * form of list_git_roots copies the folder under the workspace lock, bounds the depth and hands
 * over to the plain form, which needs no application state. get_git_remote works through the
 * repository lookup and libgit2 instead.
 */
#include "git/git_roots.h"

#include <algorithm>
#include <set>

#include "api/commands.h"
#include "git/git.h"
#include "git/workspace_repo.h"
#include "core/git_libgit2.h"
#include "core/ignore_walk.h"
#include "core/text.h"
#include "core/utils.h"

namespace git {

std::vector<std::string> list_git_roots(const std::filesystem::path& root, size_t depth, size_t limit) {
  ignore_walk::Options options;
  options.yield_files = false;
  options.max_depth = depth;
  options.pruned_names.assign(std::begin(kRootsPrunedDirs), std::end(kRootsPrunedDirs));
  std::vector<std::string> roots;
  std::set<std::string> seen;
  // The walk tests the limit only after a folder has been handled, so without this return a limit
  // of 0 could still give one root.
  if (limit == 0) return roots;
  ignore_walk::walk(root, options, [&](const ignore_walk::Entry& entry) {
    if (entry.type != std::filesystem::file_type::directory) return ignore_walk::Next::Continue;
    std::error_code ec;
    // An ordinary repository has a .git folder, a linked worktree or submodule a .git file.
    // symlink_status does not follow links, so a .git that is itself a link is not counted, and an
    // error leaves a kind that matches neither.
    const auto kind = std::filesystem::symlink_status(entry.path / ".git", ec).type();
    if (kind != std::filesystem::file_type::directory && kind != std::filesystem::file_type::regular) {
      return ignore_walk::Next::Continue;
    }
    std::string relative = utils::normalize_git_path(text::path_text(entry.relative));
    // The set gets its own copy of the path, so moving the string into the list afterwards does
    // not disturb it.
    if (!relative.empty() && seen.insert(relative).second) roots.push_back(std::move(relative));
    return roots.size() >= limit ? ignore_walk::Next::Stop : ignore_walk::Next::Continue;
  });
  // Sorting comes after the cut: when the limit ends the walk, the list holds the first roots
  // found, not the alphabetically first.
  std::sort(roots.begin(), roots.end());
  return roots;
}

Result<std::optional<std::string>> get_git_remote(AppState& state, const std::string& workspace_id) {
  auto found = lookup_workspace_repo(state, workspace_id);
  if (!found) return fail(found.error());
  auto repo = libgit2::open_repository(found->repo_path);
  if (!repo) return fail(repo.error());
  const auto chosen = chosen_remote_name(repo->get());
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::nullopt;
  auto url = libgit2::remote_url(repo->get(), **chosen);
  if (!url) return fail(url.error());
  // A remote without a URL, or with one that is not valid UTF-8, is answered like no remote at
  // all.
  if (!*url || !text::is_valid_utf8(**url)) return std::nullopt;
  return url;
}

Result<std::vector<std::string>> list_git_roots(AppState& state, const std::string& workspace_id,
                                                std::optional<int64_t> depth) {
  std::filesystem::path folder;
  {
    // Only the lookup holds the workspace map; the walk runs on the copied folder.
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(workspace_id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    folder = it->second.path;
  }
  // The lower bound also protects the cast below: a depth of -5 becomes 1 and not a huge unsigned
  // number.
  const int64_t levels = std::clamp<int64_t>(depth.value_or(kDefaultRootsDepth), 1, kMaxRootsDepth);
  return list_git_roots(folder, static_cast<size_t>(levels), kRootsLimit);
}

void register_roots_commands(commands::Registry& registry) {
  using commands::body;
  using commands::optional;
  using commands::required;
  registry.add("get_git_remote", body(get_git_remote, required<std::string>("workspaceId")));
  // The cast picks the command form, since the name alone is ambiguous between the two overloads.
  registry.add("list_git_roots",
               body(static_cast<Result<std::vector<std::string>> (*)(AppState&, const std::string&,
                                                                     std::optional<int64_t>)>(list_git_roots),
                    required<std::string>("workspaceId"), optional<int64_t>("depth")));
}

}  // namespace git
