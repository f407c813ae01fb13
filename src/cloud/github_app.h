// The product's GitHub App: which installations of it belong to the signed-in account, and the one-time link with
// which the user installs it in the browser. Nothing is cached: every call asks the product web API afresh.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"

struct AppState;
namespace commands {
class Registry;
}

namespace github_app {

struct GitHubAppInstallation {
  std::string id;                  // the service's record id
  std::int64_t installation_id = 0;  // GitHub's installation number
  std::string account_login;
  std::string account_type;
  std::optional<std::string> project_id;
};

struct InstallationsApiResponse {
  std::vector<GitHubAppInstallation> installations;  // absent: none
};

struct InstallTokenApiResponse {
  std::string url;
};

// The installations in the service's order, or an error text.
Result<std::vector<GitHubAppInstallation>> list_github_app_installations(AppState& state);

// True when the account has at least one installation.
Result<bool> is_github_app_installed(AppState& state);

// The install link; a `project_id` that is not blank is sent with the request as given.
Result<std::string> get_github_app_install_url(AppState& state, const std::optional<std::string>& project_id);

// list_github_app_installations, is_github_app_installed, get_github_app_install_url.
void register_commands(commands::Registry& registry);

}  // namespace github_app

JSON_READ_TYPE(github_app::GitHubAppInstallation);
JSON_READ_TYPE(github_app::InstallationsApiResponse);
JSON_READ_TYPE(github_app::InstallTokenApiResponse);
