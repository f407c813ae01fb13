/*
 * Passes one registry through the registration step of each workspace area in turn, and supplies
 * the two collaborators that the clone and file commands need.
 */
#include "workspaces/workspaces_commands.h"

#include <memory>

#include "platform/launcher.h"
#include "workspaces/apply_changes.h"
#include "workspaces/scratchpad.h"
#include "workspaces/terminal.h"
#include "workspaces/workspace_clone.h"
#include "workspaces/workspace_files.h"
#include "workspaces/workspaces.h"
#include "workspaces/worktrees.h"

namespace workspaces {

void register_commands(commands::Registry& registry) {
  register_workspace_commands(registry);
  register_worktree_commands(registry);
  apply_changes::register_commands(registry);
  scratchpad::register_commands(registry);
  terminal::register_commands(registry);
  workspace_clone::register_commands(registry, finish_open_main_workspace);
  // Shared ownership lets the registered commands keep the launcher after this call has returned.
  workspace_files::register_commands(registry, std::make_shared<launcher::DesktopLauncher>());
}

}  // namespace workspaces
