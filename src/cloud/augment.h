// The hook every user message to a coding agent passes through before it leaves the program. It adds no
// context: the message goes out as the user wrote it (already trimmed by the caller).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace augment {

// The empty text for a blank message, else the message unchanged. The session's branch and repository names
// are accepted and take no part in the result.
std::string apply_system_prompt_to_user_message(std::string_view text, const std::optional<std::string>& branch_name,
                                                const std::optional<std::string>& repo_name);

}  // namespace augment
