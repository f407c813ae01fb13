// How the Codex agent is started and where its home folder is (what it reads through CODEX_HOME):
// the program and the extended PATH it runs with, the user's default home, and a workspace-local
// ".velmorrow" folder that a repository may carry. Nothing here creates or writes anything, and
// nothing is cached: the environment and the folders are read at each call.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "core/types.h"

namespace codex_home {

// The user's default agent home: CODEX_HOME trimmed, else HOME/.codex, else USERPROFILE/.codex;
// none when all three are blank, unset or not valid UTF-8.
std::optional<std::filesystem::path> resolve_default_codex_home();

// The workspace-local agent home: for a worktree whose parent path is given, the parent's
// ".velmorrow" folder first; then the workspace's own ".velmorrow"; none when neither is a folder.
std::optional<std::filesystem::path> resolve_workspace_codex_home(
    bool is_worktree, const std::string& workspace_path, const std::optional<std::string>& parent_path);
std::optional<std::filesystem::path> resolve_workspace_codex_home(const types::WorkspaceEntry& entry,
                                                                  const std::optional<std::string>& parent_path);

// The PATH for the agent executable: the inherited entries, then the usual tool folders, the
// user's tool and Node version folders and the executable's own folder, each once.
std::string build_codex_path_env(const std::optional<std::string>& codex_bin);

// A command for the agent executable (`codex_bin` as given when not blank, else "codex") with the
// PATH of `build_codex_path_env`; arguments and the rest are the caller's.
process::Options build_codex_command_with_bin(const std::optional<std::string>& codex_bin);
// As above with a PATH already built by `build_codex_path_env(codex_bin)`, for callers that also
// use that value themselves.
process::Options build_codex_command_with_bin(const std::optional<std::string>& codex_bin, std::string path_value);

// Arguments for `codex app-server` started in `cwd` that keep a repository's own Codex files from running
// anything: its folders (from the repository's root down to `cwd`) are marked untrusted on the command line, so the
// agent loads no `.codex/` configuration of theirs (MCP servers, hooks, notification programs). Marking them
// untrusted also stops the agent from reading their AGENTS.md, which is text for the model and runs nothing: its
// instructions (AGENTS.override.md before AGENTS.md in each of those folders, up to kMaxProjectInstructions bytes)
// are passed as developer instructions instead.
inline constexpr std::size_t kMaxProjectInstructions = 32 * 1024;
std::vector<std::string> project_guard_args(const std::filesystem::path& cwd);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace codex_home
