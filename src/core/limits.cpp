#include "core/limits.h"

#include <fmt/format.h>

namespace limits {

Result<void> check_length(std::string_view what, std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return {};  // a character takes at least one byte
  std::size_t characters = 0;
  for (char c : value) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (characters <= limit) return {};
  return fail(fmt::format("{} is too long: {} characters (at most {})", what, characters, limit));
}

}  // namespace limits
