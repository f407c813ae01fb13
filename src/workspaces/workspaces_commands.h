// The workspaces folder's one registration entry, called once by the shell: workspaces, worktrees, applied
// changes, the scratchpad, terminals, clones and the workspace's files.
#pragma once

namespace commands {
class Registry;
}

namespace workspaces {

// Adds every workspace command; clones open through the registry's own opening step, and files open in other
// applications through the desktop's launcher.
void register_commands(commands::Registry& registry);

}  // namespace workspaces
