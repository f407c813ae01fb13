/*
 * Sends requests to the product web API and turns each way a POST can fail into the caller's own
 * wording. post_for_text builds on send_to_product_api, which leaves judging the status to its
 * caller.
 */
#include "github/product_api_calls.h"

#include <fmt/format.h>

#include "sync/product_api.h"
#include "core/json_read.h"
#include "core/text.h"

namespace github {

// Holds `state` by reference, so the returned function must not outlive it.
AccessToken access_token_of(AppState& state) {
  return [&state] { return product_api::access_token(state); };
}

Result<http_client::Response> send_to_product_api(const ProductApiCall& call, const std::string& token) {
  auto url = product_api::address(call.path, false);
  if (!url) return fail(url.error());
  auto answer = product_api::send(
      {.method = call.method, .url = std::move(*url), .json_body = call.json_body, .keep_broken_body = true}, token);
  if (!answer) return answer;
  answer->body = text::to_utf8_lossy(answer->body);
  return answer;
}

Result<std::string> post_for_text(const std::string& token, std::string_view path, const nlohmann::json& body,
                                  const PostTexts& texts) {
  auto answer = send_to_product_api(
      {.method = "POST", .path = std::string(path), .json_body = json_read::compact(body)}, token);
  if (!answer) return fail(std::string(texts.connect) + answer.error());
  // With a 502 whose body broke off, `read_before_status` true gives the `read` text; false skips
  // this branch and reports the status with an empty detail.
  if (answer->body_error && (texts.read_before_status || http_client::is_success(answer->status))) {
    return fail(std::string(texts.read) + *answer->body_error);
  }
  if (!http_client::is_success(answer->status)) {
    const std::string_view detail = answer->body_error ? "" : text::trim(answer->body);
    return fail(fmt::format("{}{}: {}", texts.returned, http_client::status_text(answer->status), detail));
  }
  return std::move(answer->body);
}

}  // namespace github
