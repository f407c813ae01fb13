/*
 * Registers the database commands and then the task commands on the one shared registry.
 */
#include "sessions/sessions_commands.h"

#include "sessions/db_commands.h"
#include "sessions/task_commands.h"

namespace sessions {

void register_commands(commands::Registry& registry) {
  db_commands::register_commands(registry);
  task::commands::register_commands(registry);
}

}  // namespace sessions
