// Where the Codex agent keeps its home folder (what it reads through CODEX_HOME): the user's
// default home, or a workspace-local ".velmorrow" folder that a repository may carry.
// The lookups only read the environment and check folders; they create and write nothing.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace codex_home {

// The user's default agent home: CODEX_HOME trimmed, else HOME/.codex, else USERPROFILE/.codex;
// none when all three are blank, unset or not valid UTF-8.
std::optional<std::filesystem::path> resolve_default_codex_home();

// The workspace-local agent home: for a worktree whose parent path is given, the parent's
// ".velmorrow" folder first; then the workspace's own ".velmorrow"; none when neither is a folder.
std::optional<std::filesystem::path> resolve_workspace_codex_home(
    bool is_worktree, const std::string& workspace_path, const std::optional<std::string>& parent_path);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace codex_home
