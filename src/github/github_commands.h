// The registration of the GitHub commands: gh presence and account, issue and pull-request lists, a
// pull request's diff, the workspace's pull request, readiness, pull-request creation, merge and merged
// marking, and the texts and comments of the product web API.
#pragma once

#include "github/product_api_calls.h"

namespace commands {
class Registry;
}

namespace github {

// The folder's one registration entry, called once by the shell. The commands that call the product web API get
// the signed-in user's token from the one token source (product_api::access_token).
void register_commands(commands::Registry& registry);

}  // namespace github
