// Copies of a workspace's repository: a full git clone into a folder the user picks, registered as a new
// main workspace of its own (no parent), with its origin pointing where the source's origin points.
#pragma once
#include <functional>
#include <string>

#include "api/commands.h"
#include "core/result.h"
#include "api/state.h"
#include "core/types.h"

namespace workspace_clone {

// Opens a newly registered main workspace (repository rows, background sync, primary worktree); its
// failures are its own to log. The workspace registry's opening step is passed here.
using FinishOpen = std::function<void(AppState& state, const types::WorkspaceEntry& entry)>;

// Clones workspace `source_workspace_id` into a new folder named after `copy_name` inside
// `copies_folder` (made absolute, created when missing) and registers it. Only a folder that this call
// created is ever removed on failure.
Result<types::WorkspaceInfo> add_clone(AppState& state, const std::string& source_workspace_id,
                                       const std::string& copy_name, const std::string& copies_folder,
                                       const FinishOpen& finish_open);

// Adds add_clone to the dispatcher; `finish_open` opens each new copy.
void register_commands(commands::Registry& registry, FinishOpen finish_open);

}  // namespace workspace_clone
