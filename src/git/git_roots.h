// Where a workspace's code lives: the URL of its repository's main remote, and the git repositories
// found below the workspace folder (from which the user picks the workspace's gitRoot setting).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "api/state.h"

namespace commands {
class Registry;
}

namespace git {

inline constexpr int64_t kDefaultRootsDepth = 2;
inline constexpr int64_t kMaxRootsDepth = 6;
inline constexpr size_t kRootsLimit = 200;

// Folders that the search for repositories never enters.
inline constexpr std::string_view kRootsPrunedDirs[] = {".git", "dist", "target", "node_modules", "release-artifacts"};

// The repositories (folders with a ".git" folder or file) at most `depth` levels below `root`, as
// "/"-separated paths relative to it, byte-sorted; the root itself is never listed. Hidden folders
// are searched, ignored and pruned ones are not, and the search stops at `limit` paths. A missing
// root answers an empty list.
std::vector<std::string> list_git_roots(const std::filesystem::path& root, size_t depth, size_t limit);

// `get_git_remote` {workspaceId}: the URL of "origin", else of the first remote in byte order; none
// without remotes or without a readable URL.
Result<std::optional<std::string>> get_git_remote(AppState& state, const std::string& workspace_id);

// `list_git_roots` {workspaceId, depth?}: searches the workspace folder (not its gitRoot), the depth
// 2 by default and kept within 1 to 6.
Result<std::vector<std::string>> list_git_roots(AppState& state, const std::string& workspace_id,
                                                std::optional<int64_t> depth);

void register_roots_commands(commands::Registry& registry);

}  // namespace git
