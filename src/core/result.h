// The error convention of the whole program: a value or the error text the user sees.
// No exception crosses a module boundary; code that calls a throwing library catches at the call.
#pragma once
#include <expected>
#include <string>

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the error side: `return fail("workspace not found");`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}
