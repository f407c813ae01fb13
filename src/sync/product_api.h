// The one client of the product's web services: the product web API, the record sync address, the agent-loop
// service and the cloud-run service. Each has its own base address (sync/endpoints.h), and every call to any of
// them carries the signed-in user's bearer access token, which comes from one source: the account session,
// installed by the cloud module when it registers its commands. Requests go through the program's one HTTP
// client with its limits (10 s to connect, 120 s in all), so a service that never answers cannot hold a command
// for ever, and the token never reaches an error text, a log line or a command's answer.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "core/result.h"

struct AppState;

namespace product_api {

// ---- The token ----

// Where the bearer token comes from: the account session of the running program (`auth`), which reads and
// refreshes it in the state's credential store.
using TokenSource = std::function<Result<std::string>(AppState& state)>;

// Makes `source` the one token source and answers the one before (an empty one at first; tests put a stand-in
// in its place and restore it).
TokenSource install_token_source(TokenSource source);

// The signed-in user's access token, or why there is none: the account session's texts ("No refresh token in
// keychain" for a signed-out user) unchanged, or "no account session is set up" before one is installed.
Result<std::string> access_token(AppState& state);

// The same for a call of the cloud services, or none when the settings say `cloudEnabled` false: then nothing may
// be sent.
std::optional<Result<std::string>> cloud_access_token(AppState& state);

// ---- The request ----

using Header = std::pair<std::string, std::string>;

// The header that carries `token` in the bearer scheme of HTTP authorization. The only place that makes one.
Header authorization(const std::string& token);

struct Request {
  std::string method = "GET";
  std::string url;                       // the whole address (see sync/endpoints.h and `address`)
  std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
  std::vector<Header> headers;           // any other header ("Accept")
  // An answer whose body broke off is answered with `body_error` set (http_client::Request::keep_broken_body).
  bool keep_broken_body = false;
};

// Sends `request` with the bearer token `token` (none for the session refresh, which sends its refresh token in
// the body) and answers whatever status comes back, the body as received. The error is the transport's text: no
// connection, out of time. Wherever the service echoes the token, the answer and the errors show "[token]"
// instead.
Result<http_client::Response> send(Request request, const std::optional<std::string>& token);

// ---- Addresses ----

// The product web API's base address (`endpoints::korvanth_api_base_url`), without its trailing slashes when
// `trim_base`, followed by `path`. Fails with "no account service is configured (KORVANTH_API_URL is empty)"
// when there is no base.
Result<std::string> address(std::string_view path, bool trim_base);

// ---- Error texts ----

// A call that got no answer: "<call> request failed: <error>".
std::string request_failed(std::string_view call, std::string_view error);

// A call the service refused: "<failed> (<status> <reason>)", followed by ": <detail>" when there is a detail.
std::string refusal(std::string_view failed, long status, std::optional<std::string_view> detail);

// The detail of a refused answer: its JSON "error" member when that is a non-empty string (exactly as received),
// else the body without surrounding white space.
std::string error_detail(std::string_view body);

}  // namespace product_api
