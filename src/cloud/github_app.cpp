/*
 * Asks the product web API which GitHub App installations the account has and for a link to
 * install the App. Both requests take the same path: the access token, the address, the sending,
 * the status check, then the JSON of the answer, and the first step that fails ends the call with
 * an error text. The yes-or-no check sends no request of its own but reads the list. The functions
 * keep no state between calls, and register_commands makes them callable by name.
 */
#include "cloud/github_app.h"

#include "sync/product_api.h"
#include "core/http_client.h"
#include "core/text.h"
#include "api/commands.h"

// An installation lacking one of the four required keys fails the read of the whole answer, not
// just its own entry; only projectId may be left out.
JSON_READ_DEFINE_RECORD(github_app::GitHubAppInstallation, "GitHubAppInstallation",
                        json_read::required<&github_app::GitHubAppInstallation::id>("id"),
                        json_read::required<&github_app::GitHubAppInstallation::installation_id>("installationId"),
                        json_read::required<&github_app::GitHubAppInstallation::account_login>("accountLogin"),
                        json_read::required<&github_app::GitHubAppInstallation::account_type>("accountType"),
                        json_read::field<&github_app::GitHubAppInstallation::project_id>("projectId"))
JSON_READ_DEFINE_RECORD(github_app::InstallationsApiResponse, "InstallationsApiResponse",
                        json_read::field<&github_app::InstallationsApiResponse::installations>("installations"))
JSON_READ_DEFINE_RECORD(github_app::InstallTokenApiResponse, "InstallTokenApiResponse",
                        json_read::required<&github_app::InstallTokenApiResponse::url>("url"))

namespace github_app {

Result<std::vector<GitHubAppInstallation>> list_github_app_installations(AppState& state) {
  auto token = product_api::access_token(state);
  if (!token) return fail(std::move(token.error()));
  auto url = product_api::address("/v1/github/installations", false);
  if (!url) return fail(product_api::request_failed("GitHub App installations", url.error()));
  auto answer = product_api::send({.url = std::move(*url)}, *token);
  if (!answer) return fail(product_api::request_failed("GitHub App installations", answer.error()));
  // Decoded before the status check because the refusal text and the JSON read both work on it.
  const std::string body = text::to_utf8_lossy(answer->body);
  if (!http_client::is_success(answer->status)) {
    return fail(product_api::refusal("Failed to list GitHub App installations", answer->status,
                                     product_api::error_detail(body)));
  }
  auto response = json_read::read_text<InstallationsApiResponse>(body);
  if (!response) return fail("parse installations response: " + response.error());
  return std::move(response->installations);
}

Result<bool> is_github_app_installed(AppState& state) {
  auto installations = list_github_app_installations(state);
  // A failed request stays an error, so that it is not taken for an account without installations.
  if (!installations) return fail(std::move(installations.error()));
  return !installations->empty();
}

Result<std::string> get_github_app_install_url(AppState& state, const std::optional<std::string>& project_id) {
  auto token = product_api::access_token(state);
  if (!token) return fail(std::move(token.error()));
  auto url = product_api::address("/github-app/install-token", false);
  if (!url) return fail(product_api::request_failed("GitHub App install-token", url.error()));
  json_read::ordered_json request_body = json_read::ordered_json::object();
  // A blank id leaves the key out and the body is the empty object {}; an id such as " p1 " keeps
  // its spaces, as only the test ignores them.
  if (project_id && !text::is_blank(*project_id)) request_body["projectId"] = *project_id;
  auto answer = product_api::send(
      {.method = "POST", .url = std::move(*url), .json_body = json_read::compact(request_body)}, *token);
  if (!answer) return fail(product_api::request_failed("GitHub App install-token", answer.error()));
  const std::string body = text::to_utf8_lossy(answer->body);
  if (!http_client::is_success(answer->status)) {
    return fail(product_api::refusal("Failed to start GitHub App install", answer->status,
                                     product_api::error_detail(body)));
  }
  auto response = json_read::read_text<InstallTokenApiResponse>(body);
  if (!response) return fail("parse install-token response: " + response.error());
  // The JSON read only proves that the key is there; an answer like {"url": " "} gets this far and
  // is stopped here.
  if (text::is_blank(response->url)) return fail("Install URL missing from response");
  return std::move(response->url);
}

void register_commands(commands::Registry& registry) {
  using commands::body;
  registry.add("list_github_app_installations", body(list_github_app_installations));
  registry.add("is_github_app_installed", body(is_github_app_installed));
  registry.add("get_github_app_install_url",
               body(get_github_app_install_url, commands::optional<std::string>("projectId")));
}

}  // namespace github_app
