/*
 * Installs the account's token source, then passes one registry through the register function of
 * each cloud area in turn.
 */
#include "cloud/cloud_commands.h"

#include "cloud/auth.h"
#include "cloud/billing.h"
#include "cloud/cloud_runs.h"
#include "cloud/github_app.h"
#include "cloud/github_oauth.h"
#include "cloud/keychain.h"
#include "cloud/supervisor.h"
#include "sync/product_api.h"

namespace cloud {

void register_commands(commands::Registry& registry) {
  // No token is fetched here: the source gets the application state as an argument when it is
  // called.
  product_api::install_token_source([](AppState& state) { return auth::ensure_korvanth_access_token(state); });
  keychain::register_commands(registry);
  auth::register_commands(registry);
  billing::register_commands(registry);
  github_app::register_commands(registry);
  github_oauth::register_commands(registry);
  supervisor::register_commands(registry);
  cloud_runs::register_commands(registry);
}

}  // namespace cloud
