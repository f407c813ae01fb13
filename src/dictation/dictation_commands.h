// The dictation commands' bodies: the speech-model commands and start, stop and cancel.
#pragma once
#include <memory>

#include "dictation/context.h"
#include "api/commands.h"

namespace dictation {

void register_commands(commands::Registry& registry, std::shared_ptr<const Services> services);

}  // namespace dictation
