// The one argument decoder of the program: a list of named parameters, required or optional, read in order from
// an argument source, stopping at the first failure. The source decides how a value is read and what a failure
// says: the page's commands read strictly through the JSON layer (commands::Args), the daemon's methods by its
// own protocol's rules.
//
// An argument source `Args` offers
//   template <class T> Result<T> required(std::string_view key) const;
//   template <class T> Result<std::optional<T>> optional(std::string_view key) const;
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace decode_args {

// One parameter of a decode() list; an optional type makes an optional parameter.
template <class T>
struct Param {
  std::string_view key;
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

template <class Args, class T>
Result<T> decode_one(const Args& args, const Param<T>& param) {
  if constexpr (IsOptional<T>::value) {
    return args.template optional<typename T::value_type>(param.key);
  } else {
    return args.template required<T>(param.key);
  }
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
