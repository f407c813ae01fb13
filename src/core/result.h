// The error convention of the whole program: a value or the error text the user sees.
// No exception crosses a module boundary; code that calls a throwing library catches at the call.
// A Result must be looked at: dropping one unread is a compiler warning, so a failure is never lost by
// accident. Where a failure really may be ignored, the caller says so with a (void) cast.
#pragma once
#include <expected>
#include <string>
#include <utility>

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// Shorthand for the error side: `return fail("workspace not found");`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}
