// feedback.h
// `submit_feedback`: the feedback dialog's text and images, posted by the backend to the feedback endpoint (a
// setting: KORVANTH_FEEDBACK_URL, empty built in), so the page makes no cross-origin call. The sender's name is
// the gh login when gh is signed in, else empty: feedback needs no GitHub sign-in.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace commands {
class Registry;
}

namespace feedback {

inline constexpr std::string_view kFeedbackUrlEnv = "KORVANTH_FEEDBACK_URL";

struct Submission {
  std::string message;              // trimmed
  std::vector<std::string> images;  // data URLs
  std::string name;
};

// Posts {message, images, name} as JSON to `endpoint`. Fails with the answer's body, else its status text, else
// "HTTP {status}" for a status that is not a success; with "No feedback endpoint is configured." without one;
// with "Feedback is empty." for a blank message.
Result<void> submit(std::string_view endpoint, const Submission& submission);

// `submit_feedback` (`message`, `images`); the endpoint is read at each call, the name from `user_name`.
void register_commands(commands::Registry& registry, std::function<Result<std::string>()> user_name);

}  // namespace feedback
