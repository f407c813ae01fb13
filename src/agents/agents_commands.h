// The agents folder's one registration entry, called once by the shell: the thread and turn commands, the Codex
// installation check, the sidecar, local usage, the prompt library and the approval rules.
#pragma once

namespace commands {
class Registry;
}

namespace agents {

void register_commands(commands::Registry& registry);

}  // namespace agents
