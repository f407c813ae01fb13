/*
 * Checks a feedback submission, posts it as JSON and turns a refused answer into a readable error.
 * The command body gathers the sender's name and the endpoint, then hands everything to submit,
 * which checks the address, the message and the images before it builds the request. Nothing is
 * sent unless all those checks and the final size check pass.
 */
#include "shell/feedback.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "api/commands.h"
#include "core/http_client.h"
#include "core/program_env.h"
#include "core/text.h"
#include "shell/app_shell.h"

namespace feedback {

namespace {

constexpr std::size_t kMaxImages = 20;
// An image is sent as a data URL: base64 text of 4/3 its size. 10 MB of image each, 25 MB in all.
constexpr std::size_t kMaxImageText = (std::size_t{10} << 20) / 3 * 4 + 100;
// Measured on the finished JSON, so base64 growth counts: two images at the per-image limit make
// 27,962,224 characters, over the 26,214,400 allowed here.
constexpr std::size_t kMaxRequestBytes = std::size_t{25} << 20;

// An empty result for an unlisted status lets submit fall back to the bare status number.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace

Result<void> submit(std::string_view endpoint, const Submission& submission) {
  const std::string url(text::trim(endpoint));
  if (url.empty()) return fail("No feedback endpoint is configured.");
  if (!app_shell::is_service_address(url)) return fail("The feedback endpoint must be an https address.");
  if (text::is_blank(submission.message)) return fail("Feedback is empty.");
  if (submission.images.size() > kMaxImages) return fail(fmt::format("At most {} images can be attached.", kMaxImages));
  for (std::size_t i = 0; i < submission.images.size(); ++i) {
    const std::string& image = submission.images[i];
    if (!image.starts_with("data:image/")) return fail("Invalid image payload");
    if (image.size() > kMaxImageText) {
      // The limit is turned back from text to image size: 13,981,112 * 3 / 4 is 10,485,834, which
      // shifts down to 10. Without the extra 100 characters in the constant, rounding would make
      // the message say 9.
      return fail(fmt::format("Image {} is too large to send (max {} MB).", i + 1, kMaxImageText * 3 / 4 >> 20));
    }
  }
  const nlohmann::json body{{"message", submission.message}, {"images", submission.images}, {"name", submission.name}};
  // With the replace handler, invalid UTF-8 in a field becomes U+FFFD; the default handler would
  // throw here instead.
  std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (payload.size() > kMaxRequestBytes) {
    return fail(fmt::format("The feedback with its images is too large to send (max {} MB).", kMaxRequestBytes >> 20));
  }
  auto answer = http_client::send({.method = "POST",
                                   .url = url,
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = std::move(payload),
                                   .total_limit = std::chrono::seconds(60),
                                   .plain_http_only_to_loopback = true});
  if (!answer) return fail(answer.error());
  if (answer->status >= 200 && answer->status < 300) return {};
  // The cut comes before the UTF-8 conversion, because it may split a multi-byte character and
  // leave a broken tail for the conversion to handle.
  std::string text(text::trim(text::to_utf8_lossy(answer->body.substr(0, 2000))));
  if (text.empty()) text = reason_phrase(answer->status);
  if (text.empty()) text = fmt::format("HTTP {}", answer->status);
  return fail(text);
}

void register_commands(commands::Registry& registry, std::function<Result<std::string>()> user_name) {
  registry.add("submit_feedback",
               commands::body(
                   [user_name](commands::Call&, const std::string& message,
                               const std::optional<std::vector<std::string>>& images) -> Result<void> {
                     // A failed name lookup does not stop the submission: the name is then sent
                     // empty.
                     auto name = user_name();
                     return submit(program_env::get(kFeedbackUrlEnv).value_or(""),
                                   {.message = std::string(text::trim(message)),
                                    .images = images.value_or(std::vector<std::string>{}),
                                    .name = name ? *name : std::string()});
                   },
                   commands::required<std::string>("message"), commands::optional<std::vector<std::string>>("images")));
}

}  // namespace feedback
