/*
 * Runs the backend's two steps of the sign-in: waiting for the redirect and trading its code for
 * an access token. They share no state; the page links them by passing the code from the redirect
 * to the second command. The first answers a port, and the address follows later as an event.
 */
#include "cloud/github_oauth.h"

#include "sync/endpoints.h"
#include "core/http_client.h"
#include "core/program_env.h"
#include "core/text.h"
#include "platform/oauth_listener.h"
#include "api/commands.h"

JSON_READ_DEFINE_RECORD(github_oauth::GitHubTokenResponse, "GitHubTokenResponse",
                        json_read::required<&github_oauth::GitHubTokenResponse::access_token>("access_token"),
                        json_read::required<&github_oauth::GitHubTokenResponse::token_type>("token_type"),
                        json_read::required<&github_oauth::GitHubTokenResponse::scope>("scope"))

namespace github_oauth {

Result<std::uint16_t> start_auth_flow(std::shared_ptr<event_sink::WebviewEventSink> events, const std::string& state) {
  if (text::is_blank(state)) return fail("The sign-in state must not be blank");
  // The callback owns a share of the sink, which keeps it alive until the redirect arrives, after
  // this function has returned.
  return oauth_listener::start(state, [events = std::move(events)](std::string address) {
    if (events && !address.empty()) events->emit(kRedirectEvent, json_read::ordered_json(address));
  });
}

Result<std::string> exchange_github_code(const std::string& code, const std::string& client_id) {
  const auto secret = program_env::get("GITHUB_CLIENT_SECRET");
  if (!secret) {
    return fail("GITHUB_CLIENT_SECRET not set. Cannot exchange OAuth code.");
  }
  // Members in sorted order: client_id, client_secret, code.
  json_read::ordered_json request_body = json_read::ordered_json::object();
  request_body["client_id"] = client_id;
  request_body["client_secret"] = *secret;
  request_body["code"] = code;
  // The trimmed view points into the temporary string of github_web_base_url, so it is copied
  // within the same statement. A base ending in "/" would otherwise lead to
  // "//login/oauth/access_token".
  const std::string base(endpoints::without_trailing_slashes(endpoints::github_web_base_url()));
  auto answer = http_client::send({.method = "POST",
                                   .url = base + "/login/oauth/access_token",
                                   .headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                                   .body = json_read::compact(request_body)});
  if (!answer) return fail("Failed to exchange code: " + answer.error());
  if (!http_client::is_success(answer->status)) {
    return fail("GitHub token exchange failed: " + text::to_utf8_lossy(answer->body));
  }
  // A success status is not yet a token: an answer that carries an error object instead lacks
  // access_token and fails here. token_type and scope must be present too, though only the token
  // is returned.
  auto response = json_read::read_text<GitHubTokenResponse>(answer->body);
  if (!response) return fail("Failed to parse token response: " + response.error());
  return std::move(response->access_token);
}

void register_commands(commands::Registry& registry) {
  using commands::body;
  registry.add("start_auth_flow", body([](commands::Call& call, const std::string& state) {
                 return start_auth_flow(call.app.events, state);
               },
               commands::required<std::string>("state")));
  registry.add("exchange_github_code", body([](AppState&, const std::string& code, const std::string& client_id) {
                 return exchange_github_code(code, client_id);
               },
               commands::required<std::string>("code"), commands::required<std::string>("clientId")));
}

}  // namespace github_oauth
