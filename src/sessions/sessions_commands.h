// The sessions folder's one registration entry, called once by the shell: the `db_` commands of message history,
// sessions, branches and users, and the task commands.
#pragma once

namespace commands {
class Registry;
}

namespace sessions {

void register_commands(commands::Registry& registry);

}  // namespace sessions
