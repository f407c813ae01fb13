// Upper bounds on values a user or the page hands over: a stored or sent value far longer than any real one is
// a mistake, and keeping it would slow every later start.
#pragma once
#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace limits {

// Fails with "<what> is too long: <n> characters (at most <limit>)" when `value` (UTF-8) has more than `limit`
// characters.
Result<void> check_length(std::string_view what, std::string_view value, std::size_t limit);

}  // namespace limits
