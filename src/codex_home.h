// TEMPORARY: the workspace-local agent home lookup, until the agent-home module lands; then replaced by it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace codex_home {

std::optional<std::filesystem::path> resolve_workspace_codex_home(
    bool is_worktree, const std::string& workspace_path, const std::optional<std::string>& parent_path);

}  // namespace codex_home
