/*
 * Finds the ".velmorrow" folder a workspace should use, or nothing when there is none.
 */
#include "codex_home.h"

namespace codex_home {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_workspace_codex_home(bool is_worktree, const std::string& workspace_path,
                                                     const std::optional<std::string>& parent_path) {
  auto local_home = [](const fs::path& folder) -> std::optional<fs::path> {
    fs::path candidate = folder / ".velmorrow";
    std::error_code ec;
    // With the error code, a failed lookup counts as not found instead of throwing.
    if (fs::is_directory(candidate, ec)) return candidate;
    return std::nullopt;
  };
  // A worktree prefers its parent's folder and falls back to its own.
  if (is_worktree && parent_path) {
    if (auto home = local_home(*parent_path)) return home;
  }
  return local_home(workspace_path);
}

}  // namespace codex_home
