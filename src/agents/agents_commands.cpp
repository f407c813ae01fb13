/*
 * Passes one registry through the register functions of the agent features in turn; a further
 * group of commands joins the program by a call added here.
 */
#include "agents/agents_commands.h"

#include "agents/codex.h"
#include "agents/codex_doctor.h"
#include "agents/local_usage.h"
#include "agents/prompts.h"
#include "agents/rules.h"
#include "agents/sidecar.h"

namespace agents {

void register_commands(commands::Registry& registry) {
  register_thread_commands(registry);
  codex_doctor::register_commands(registry);
  sidecar::register_commands(registry);
  local_usage::register_commands(registry);
  prompts::register_commands(registry);
  rules::register_commands(registry);
}

}  // namespace agents
