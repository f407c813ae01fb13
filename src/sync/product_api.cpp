/*
 * Builds and sends authenticated requests and words their failures. A caller obtains a token from
 * the installed source, passes it to the sender with a whole address, and gets the reply back with
 * that token masked. The source is the only state kept here, behind its own mutex; the settings
 * switch is read from the account state under that state's lock.
 */
#include "sync/product_api.h"

#include <mutex>

#include <fmt/format.h>

#include "api/state.h"
#include "core/json_read.h"
#include "core/text.h"
#include "sync/endpoints.h"

namespace product_api {

namespace {

constexpr std::string_view kTokenShown = "[token]";

// The program has one account session; its source is a function of the state and keeps nothing of its own.
std::mutex source_mutex;
TokenSource installed_source;

void hide_token(std::string& text, std::string_view token) {
  // An empty search text matches at every position, so without this check the loop below would
  // insert the marker for ever.
  if (token.empty()) return;
  // The search resumes after the marker just written, so a token that is itself part of "[token]"
  // is not found again. With token "abc", "x abc abc" becomes "x [token] abc" and the search goes
  // on from position 9.
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + kTokenShown.size())) {
    text.replace(at, token.size(), kTokenShown);
  }
}

}  // namespace

TokenSource install_token_source(TokenSource source) {
  std::lock_guard lock(source_mutex);
  return std::exchange(installed_source, std::move(source));
}

Result<std::string> access_token(AppState& state) {
  TokenSource source;
  {
    std::lock_guard lock(source_mutex);
    // Copied so that the call below runs without the lock: a slow source then blocks nobody who
    // installs or reads one.
    source = installed_source;
  }
  if (!source) return fail("no account session is set up");
  return source(state);
}

std::optional<Result<std::string>> cloud_access_token(AppState& state) {
  {
    std::lock_guard lock(state.settings_mutex);
    // The settings lock ends with this block, before the token source runs, so the source may take
    // that lock itself.
    if (!state.settings.cloud_enabled) return std::nullopt;
  }
  return access_token(state);
}

Header authorization(const std::string& token) { return {"Authorization", "Bearer " + token}; }

Result<http_client::Response> send(Request request, const std::optional<std::string>& token) {
  http_client::Request sent{.method = std::move(request.method),
                            .url = std::move(request.url),
                            .headers = std::move(request.headers),
                            .keep_broken_body = request.keep_broken_body,
                            // The service's own address may be plain http on this machine (a local stand-in), but
                            // no redirect takes a request, or the token it carries, elsewhere over plain http.
                            .plain_http_only_to_loopback = true};
  if (request.json_body) {
    sent.headers.emplace_back("Content-Type", "application/json");
    sent.body = std::move(*request.json_body);
  }
  if (token) sent.headers.push_back(authorization(*token));
  auto answer = http_client::send(sent);
  const std::string_view shown = token ? std::string_view(*token) : std::string_view();
  if (!answer) {
    std::string why = answer.error();
    hide_token(why, shown);
    return fail(std::move(why));
  }
  // Masked whatever the status, since a successful reply can echo the token as well as a refusal.
  hide_token(answer->body, shown);
  if (answer->body_error) hide_token(*answer->body_error, shown);
  return answer;
}

Result<std::string> address(std::string_view path, bool trim_base) {
  const std::string base = endpoints::korvanth_api_base_url();
  const std::string_view used = trim_base ? endpoints::without_trailing_slashes(base) : std::string_view(base);
  if (used.empty()) return fail("no account service is configured (KORVANTH_API_URL is empty)");
  return std::string(used) + std::string(path);
}

std::string request_failed(std::string_view call, std::string_view error) {
  return fmt::format("{} request failed: {}", call, error);
}

std::string refusal(std::string_view failed, long status, std::optional<std::string_view> detail) {
  std::string text = fmt::format("{} ({})", failed, http_client::status_text(status));
  if (detail) fmt::format_to(std::back_inserter(text), ": {}", *detail);
  return text;
}

std::string error_detail(std::string_view body) {
  if (auto parsed = json_read::parse(body); parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    // {"error":"quota"} gives "quota", while {"error":""}, {"error":5} and a body that is not a
    // JSON object fall through to the whole trimmed body.
    if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(text::trim(body));
}

}  // namespace product_api
