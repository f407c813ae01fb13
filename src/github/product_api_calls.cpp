#include "github/product_api_calls.h"

#include <fmt/format.h>

#include "sync/product_api.h"
#include "core/json_read.h"
#include "core/text.h"

namespace github {

namespace {

constexpr std::string_view kTokenShown = "[token]";

void hide_token(std::string& text, std::string_view token) {
  if (token.empty()) return;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + kTokenShown.size())) {
    text.replace(at, token.size(), kTokenShown);
  }
}

}  // namespace

Result<http_client::Response> send_to_product_api(const ProductApiCall& call, const std::string& token) {
  auto url = product_api::address(call.path, false);
  if (!url) return fail(url.error());
  http_client::Request request{.method = call.method, .url = std::move(*url)};
  if (call.json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *call.json_body;
  }
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.keep_broken_body = true;
  auto answer = http_client::send(request);
  if (!answer) {
    std::string why = answer.error();
    hide_token(why, token);
    return fail(std::move(why));
  }
  answer->body = text::to_utf8_lossy(answer->body);
  hide_token(answer->body, token);
  if (answer->body_error) hide_token(*answer->body_error, token);
  return answer;
}

Result<std::string> post_for_text(const std::string& token, std::string_view path, const nlohmann::json& body,
                                  const PostTexts& texts) {
  auto answer = send_to_product_api(
      {.method = "POST", .path = std::string(path), .json_body = json_read::compact(body)}, token);
  if (!answer) return fail(std::string(texts.connect) + answer.error());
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
