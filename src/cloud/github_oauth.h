// The backend half of the GitHub OAuth sign-in with a loopback redirect: the page asks for a listening port (with
// the state value it puts in the authorize address), opens GitHub's authorize page in the browser, receives the
// redirect address as the "oauth_redirect" event, and has the code exchanged here, with the OAuth client secret
// that only the backend knows (`GITHUB_CLIENT_SECRET`, read at every exchange, never stored, shown or logged).
#pragma once
#include <cstdint>
#include <string>

#include "core/json_read.h"
#include "core/result.h"
#include "api/event_sink.h"

namespace commands {
class Registry;
}

namespace github_oauth {

inline constexpr std::string_view kRedirectEvent = "oauth_redirect";

struct GitHubTokenResponse {
  std::string access_token;
  std::string token_type;
  std::string scope;
};

// Starts a loopback listener for the flow whose redirect carries `state` and answers its port. The redirect's
// complete address goes to every page as "oauth_redirect"; the listener then closes.
Result<std::uint16_t> start_auth_flow(std::shared_ptr<event_sink::WebviewEventSink> events, const std::string& state);

// The GitHub access token for an authorization `code` of the OAuth app `client_id`.
Result<std::string> exchange_github_code(const std::string& code, const std::string& client_id);

// start_auth_flow, exchange_github_code.
void register_commands(commands::Registry& registry);

}  // namespace github_oauth

JSON_READ_TYPE(github_oauth::GitHubTokenResponse);
