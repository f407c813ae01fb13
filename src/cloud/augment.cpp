/*
 * Gives back a copy of the message, or an empty string when it holds nothing but blanks.
 */
#include "cloud/augment.h"

#include "core/text.h"

namespace augment {

std::string apply_system_prompt_to_user_message(std::string_view text, const std::optional<std::string>&,
                                                const std::optional<std::string>&) {
  if (text::is_blank(text)) return "";
  return std::string(text);
}

}  // namespace augment
