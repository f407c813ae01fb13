// The calls of the GitHub module to the product web API: pull-request texts, branch names, commit messages and
// pull-request comments, all through the one client of the product's services (sync/product_api.h), which adds
// the signed-in user's bearer access token, the HTTP client's limits, and keeps the token out of every text.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "core/result.h"
#include "api/state.h"

namespace github {

// The product access token of the signed-in user, or the text that says why there is none; callers pass that
// text on unchanged. The commands ask product_api::access_token for it; tests hand in their own.
using AccessToken = std::function<Result<std::string>()>;

// The token of `state` through the one token source, asked for afresh at each call.
AccessToken access_token_of(AppState& state);

struct ProductApiCall {
  std::string method;                    // "GET" or "POST"
  std::string path;                      // appended to the product web API base, query included: "/git/pr"
  std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
};

// Sends `call` to the product web API with the signed-in user's token `token` and answers whatever status comes
// back; the body is UTF-8 text (ill-formed bytes replaced), and a body that broke off is answered with
// `body_error` set. The error is the transport's text: no base address configured, no connection, out of time.
Result<http_client::Response> send_to_product_api(const ProductApiCall& call, const std::string& token);

// The failure texts of one POST call, each followed by its detail.
struct PostTexts {
  std::string_view connect;   // no answer: "Failed to connect to PR API: " and the transport's text
  std::string_view returned;  // a status outside 200-299: "PR API returned " and "<status> <reason>: <trimmed body>"
  std::string_view read;      // the body broke off: "Failed to read PR API response: " and why
  // True: a broken body fails with `read` whatever the status. False: after a failed status it counts as empty.
  bool read_before_status = false;
};

// POSTs `body` (compact JSON) to `path` and answers the text of a successful answer, or the failure texts.
Result<std::string> post_for_text(const std::string& token, std::string_view path, const nlohmann::json& body,
                                  const PostTexts& texts);

}  // namespace github
