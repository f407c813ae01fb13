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
  for (const auto& image : submission.images) {
    if (!image.starts_with("data:image/")) return fail("Invalid image payload");
  }
  const nlohmann::json body{{"message", submission.message}, {"images", submission.images}, {"name", submission.name}};
  auto answer = http_client::send({.method = "POST",
                                   .url = url,
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                   .total_limit = std::chrono::seconds(60)});
  if (!answer) return fail(answer.error());
  if (answer->status >= 200 && answer->status < 300) return {};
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
                     auto name = user_name();
                     return submit(program_env::get(kFeedbackUrlEnv).value_or(""),
                                   {.message = std::string(text::trim(message)),
                                    .images = images.value_or(std::vector<std::string>{}),
                                    .name = name ? *name : std::string()});
                   },
                   commands::required<std::string>("message"), commands::optional<std::vector<std::string>>("images")));
}

}  // namespace feedback
