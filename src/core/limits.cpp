#include "core/limits.h"

#include <fmt/format.h>

#include "core/text.h"

namespace limits {

Result<void> check_length(std::string_view what, std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return {};  // a character takes at least one byte
  const std::size_t characters = text::char_count(value);
  if (characters <= limit) return {};
  return fail(fmt::format("{} is too long: {} characters (at most {})", what, characters, limit));
}

}  // namespace limits
