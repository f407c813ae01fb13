// The approval rules file of the agent home ("rules"/"default.rules"): commands the user chose to
// allow for good become `prefix_rule` blocks that the Codex agent reads itself. This module only
// appends blocks (never twice for the same words) and otherwise leaves the file as it is.
// A lock file beside it ("default.lock") keeps writers in this and other processes apart.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/storage.h"

struct AppState;

namespace rules {

// Holds the rules lock; removes the lock file when dropped (a failure to remove is ignored).
class RulesFileLock {
 public:
  explicit RulesFileLock(std::filesystem::path lock_path) : lock_path_(std::move(lock_path)) {}
  ~RulesFileLock();
  RulesFileLock(const RulesFileLock&) = delete;
  RulesFileLock& operator=(const RulesFileLock&) = delete;

 private:
  std::filesystem::path lock_path_;
};

// How long a writer waits for a lock that another writer holds, and how old a lock file must be
// before it counts as left behind by a dead writer.
struct LockTiming {
  std::chrono::milliseconds deadline{2000};
  std::chrono::milliseconds pause{50};
  std::chrono::seconds stale_after{30};
};

// One word of a command in its quoted-text form: \ " LF CR TAB escaped, nothing else.
std::string escape_string(std::string_view word);

// The words quoted, escaped and joined by ", ".
std::string format_pattern_list(const std::vector<std::string>& words);

// Appends an allow rule for `words` (not empty) to the rules file unless the same rule is there.
// The file is replaced atomically; a file that exists but cannot be read is left untouched.
Result<void> append_prefix_rule(const std::filesystem::path& rules_path, const std::vector<std::string>& words,
                                const LockTiming& timing = {});

// The folders of a workspace that decide its agent home.
struct WorkspaceFolders {
  bool is_worktree = false;
  std::string path;
  std::optional<std::string> parent_path;
};

// The folders of workspace `workspace_id` in `workspaces` (its parent's path for a worktree whose
// parent is listed), or none when it is not listed. The caller holds the map's lock.
std::optional<WorkspaceFolders> find_workspace_folders(const storage::WorkspaceMap& workspaces,
                                                       const std::string& workspace_id);

// The rules file of a workspace's agent home; none when no agent home can be found.
std::optional<std::filesystem::path> rules_path_of(const WorkspaceFolders& workspace);

// The words of each allow rule in the rules text, in order.
std::vector<std::vector<std::string>> read_allowed_prefixes(std::string_view content);

// True when the rules file allows the shell command line: it splits into words (white space separates, quotes
// group, a backslash escapes) that start with the words of one allow rule. A line holding anything that could
// run a second command or change what runs (; & | < > $ ` ( ) or a line break) is never allowed by a rule.
bool allows_command(const std::filesystem::path& rules_path, std::string_view command_line);

// `remember_approval_rule` once the workspace is looked up (none: not in the map).
// Answers {"ok": true, "rulesPath": ...}.
Result<nlohmann::json> remember_rule(const std::optional<WorkspaceFolders>& workspace,
                                     const std::vector<std::string>& command);

// Command `remember_approval_rule`: the workspace map is locked only for the lookup.
Result<nlohmann::json> remember_approval_rule(AppState& state, const std::string& workspace_id,
                                              const std::vector<std::string>& command);

}  // namespace rules

namespace commands {
class Registry;
}

namespace rules {

// Gives `remember_approval_rule` its body.
void register_commands(commands::Registry& registry);

}  // namespace rules
