// Branch set-up commands: the shell commands a repository runs in every new worktree made from it.
// They are kept in the settings under `repoBranchSetup`, keyed by the repository's set-up key, and run one
// after another through `sh -lc` in the new folder on a detached thread, each reported to the page with
// "branch-setup/status" ("running", then "success" or "error"). Nothing waits for a run or stops it.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "core/types.h"

namespace branch_hooks {

inline constexpr std::string_view kStatusEvent = "branch-setup/status";

// Sends one named event to every window of the program. An empty function stands for "no application
// handle": the commands still run and nothing is emitted.
using EmitEvent = std::function<void(std::string_view event, const json_read::json& payload)>;

// The repository id of the workspace's live branch row when it is not blank, else `fallback`.
// Never fails: a database that cannot be read only means the fallback is used.
std::string resolve_setup_key(const std::filesystem::path& db_path, std::string_view workspace_id,
                              std::string_view fallback);

// A copy of the set-up under `key` when one of its commands is not blank; none otherwise.
std::optional<types::RepoBranchSetup> lookup_repo_branch_setup(
    const std::map<std::string, types::RepoBranchSetup>& setups, std::string_view key);

// Starts the run on a detached thread and returns at once.
void spawn_repo_branch_setup(EmitEvent emit, std::string workspace_id, std::filesystem::path worktree_path,
                             types::RepoBranchSetup setup);

// The run itself, on the calling thread: every non-blank command in order, whatever the outcome of the
// one before. Fails when the folder is missing or `sh` cannot be started (the rest is then skipped).
Result<void> run_repo_branch_setup(const EmitEvent& emit, const std::string& workspace_id,
                                   const std::filesystem::path& worktree_path, const types::RepoBranchSetup& setup);

// The variables a set-up command gets on top of the program's environment, in the order they are set.
std::vector<std::pair<std::string, std::string>> configure_shell_env(std::string_view workspace_id,
                                                                     const std::filesystem::path& worktree_path);

// The "detail" of a failed command: its standard error trimmed, else its standard output trimmed.
std::string format_command_failure(std::string_view out, std::string_view err);

// One status event; `detail` only with "error".
void emit_branch_setup_status(const EmitEvent& emit, std::string_view workspace_id, std::string_view command,
                              std::string_view status, const std::optional<std::string>& detail = std::nullopt);

}  // namespace branch_hooks
