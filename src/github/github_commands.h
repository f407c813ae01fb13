// The registration of the GitHub commands: gh presence and account, issue and pull-request lists, a
// pull request's diff, the workspace's pull request, readiness, pull-request creation, merge and merged
// marking, and the texts and comments of the product web API.
#pragma once

#include "github/product_api_calls.h"

namespace commands {
class Registry;
}

namespace github {

// `access_token` gives the commands that call the product web API the signed-in user's token.
void register_github_commands(commands::Registry& registry, EnsureAccessToken access_token);

}  // namespace github
