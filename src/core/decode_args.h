// The one argument decoder of the program: a list of named parameters, required or optional, read in order from
// an argument source, stopping at the first failure. The source decides how a value is read and what a failure
// says: the page's commands read strictly through the JSON layer (commands::Args), the daemon's methods by its
// own protocol's rules.
//
// An argument source `Args` offers
//   template <class T> Result<T> required(std::string_view key) const;
//   template <class T> Result<std::optional<T>> optional(std::string_view key) const;
//   std::string invalid(std::string_view key, std::string_view detail) const;  // its text for a refused value
//
// Whatever the source, a text argument holding a NUL byte is refused, at any depth of the value (a list, a
// record, a JSON value): the operating system would end a path, a name or a command line at that byte, so the
// program would act on something else than what was checked. Only parameters declared free_text() (terminal
// input, a message, a file's content: data that never becomes a path or an argument) take it.
#pragma once
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"

namespace decode_args {

// One parameter of a decode() list; an optional type makes an optional parameter.
template <class T>
struct Param {
  std::string_view key;
  bool takes_nul = false;

  // The same parameter as free text, which may hold NUL bytes.
  Param free_text() const { return Param{key, true}; }
};
template <class T>
Param<T> required(std::string_view key) {
  return {key};
}
template <class T>
Param<std::optional<T>> optional(std::string_view key) {
  return {key};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline constexpr std::string_view kNulRefused = "a NUL byte is not allowed here";

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

template <class J>
bool json_holds_nul(const J& value) {
  if (value.is_string()) return value.template get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_array()) return std::any_of(value.begin(), value.end(), [](const J& item) { return json_holds_nul(item); });
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key().find('\0') != std::string::npos || json_holds_nul(it.value())) return true;
  }
  return false;
}

// True when a text anywhere in `value` holds a NUL byte.
template <class T>
bool holds_nul(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.find('\0') != std::string::npos;
  } else if constexpr (IsOptional<T>::value) {
    return value && holds_nul(*value);
  } else if constexpr (IsList<T>::value) {
    return std::any_of(value.begin(), value.end(), [](const auto& item) { return holds_nul(item); });
  } else if constexpr (std::is_same_v<T, json_read::json> || std::is_same_v<T, json_read::ordered_json>) {
    return json_holds_nul(value);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return false;
  } else {
    // A record of the JSON layer: its texts, as it would be written.
    return json_holds_nul(json_read::to_json(value));
  }
}

template <class Args, class T>
Result<T> decode_one(const Args& args, const Param<T>& param) {
  Result<T> value = [&] {
    if constexpr (IsOptional<T>::value) {
      return args.template optional<typename T::value_type>(param.key);
    } else {
      return args.template required<T>(param.key);
    }
  }();
  if (value && !param.takes_nul && holds_nul(*value)) return fail(args.invalid(param.key, kNulRefused));
  return value;
}

// Decodes parameters in order and stops at the first failure, whose error names only that key:
//   auto args = decode(call.args, required<std::string>("workspaceId"), optional<std::uint32_t>("limit"));
//   if (!args) return fail(args.error());
//   auto& [workspace_id, limit] = *args;
template <class Args, class... T>
Result<std::tuple<T...>> decode(const Args& args, Param<T>... params) {
  std::tuple<std::optional<T>...> slots;
  std::optional<std::string> error;
  auto one = [&]<class V>(const Param<V>& param, std::optional<V>& slot) {
    if (error) return;
    auto value = decode_one(args, param);
    if (value) {
      slot = std::move(*value);
    } else {
      error = std::move(value.error());
    }
  };
  std::apply([&](auto&... each) { (one(params, each), ...); }, slots);
  if (error) return fail(std::move(*error));
  return std::apply([](auto&... each) { return std::tuple<T...>(std::move(*each)...); }, slots);
}

}  // namespace decode_args
