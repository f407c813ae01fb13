// The cloud folder's one registration entry, called once by the shell: the product session (keychain items,
// refresh, the account service's address), the plan, GitHub OAuth and the GitHub App, the agent-loop service and
// cloud runs. It also makes the account session the one token source of every call to the product's services.
#pragma once

namespace commands {
class Registry;
}

namespace cloud {

// Adds the bodies of every cloud command and installs `auth::ensure_korvanth_access_token` as
// product_api's token source.
void register_commands(commands::Registry& registry);

}  // namespace cloud
