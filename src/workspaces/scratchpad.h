// Scratchpad notes: one free-text Markdown file per branch row, ~/korvanth/scratchpad/<branch id>.md,
// behind the setting `scratchpadEnabled`. Nothing of a note is kept in the database; the file name is the
// branch row's id, so notes must keep being found by that name.
#pragma once
#include <filesystem>
#include <string>

#include "api/commands.h"
#include "db/db.h"
#include "core/json_read.h"
#include "core/result.h"
#include "api/state.h"
#include "core/types.h"

namespace scratchpad {

// The answer of scratchpad_resolve_branch: {"branchId", "branchName", "path"} in that order.
struct ScratchpadBranchInfo {
  std::string branch_id;
  std::string branch_name;
  std::string path;
  bool operator==(const ScratchpadBranchInfo&) const = default;
};

// Fails with "Scratchpad beta feature is disabled." while the setting is off.
Result<void> require_scratchpad_enabled(AppState& state);
// The note file of a branch id ("br_..." trimmed, without slashes or white space), its folder created;
// "Invalid branch id." for any other id.
Result<std::filesystem::path> scratchpad_path_for_branch(const std::string& branch_id);
// The branch row that the workspace's note belongs to: the worktree's branch, else the repository's HEAD.
Result<ScratchpadBranchInfo> resolve_scratchpad_branch(db::Connection& conn, const types::WorkspaceEntry& entry);

// The commands.
Result<ScratchpadBranchInfo> scratchpad_resolve_branch(AppState& state, const std::string& workspace_id);
// The note's text; "" when there is none yet.
Result<std::string> scratchpad_read(AppState& state, const std::string& branch_id);
// Replaces the note in one step: a reader sees the old or the new text, never a mix.
Result<void> scratchpad_write(AppState& state, const std::string& branch_id, const std::string& content);

// Adds scratchpad_resolve_branch, scratchpad_read and scratchpad_write to the dispatcher.
void register_commands(commands::Registry& registry);

}  // namespace scratchpad

JSON_READ_TYPE(scratchpad::ScratchpadBranchInfo);
