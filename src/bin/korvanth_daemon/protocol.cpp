#include "bin/korvanth_daemon/protocol.h"

#include <fmt/format.h>

#include "core/json_read.h"

namespace korvanth_daemon {

using json = nlohmann::json;

namespace {

const json* member(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::vector<std::string> string_elements(const json& array) {
  std::vector<std::string> out;
  for (const json& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

Request read_request(const json& value) {
  Request request;
  if (!value.is_object()) return request;
  if (const json* id = member(value, "id"); id && id->is_number_unsigned()) request.id = id->get<std::uint64_t>();
  if (const json* method = member(value, "method"); method && method->is_string()) {
    request.method = method->get<std::string>();
  }
  if (const json* params = member(value, "params")) request.params = *params;
  return request;
}

std::string write_line(const json& value) { return json_read::compact(value); }

std::optional<std::string> build_response(std::optional<std::uint64_t> id, const Result<json>& reply) {
  if (!id) return std::nullopt;
  if (!reply) return write_line(json{{"error", {{"message", reply.error()}}}, {"id", *id}});
  return write_line(json{{"id", *id}, {"result", *reply}});
}

Result<std::string> parse_string(const json& params, std::string_view key) {
  if (!params.is_object()) return fail(fmt::format("missing `{}`", key));
  const json* value = member(params, key);
  if (!value || !value->is_string()) return fail(fmt::format("missing or invalid `{}`", key));
  return value->get<std::string>();
}

Result<std::vector<std::string>> parse_string_array(const json& params, std::string_view key) {
  const json* value = member(params, key);
  if (!value || !value->is_array()) return fail(fmt::format("missing `{}`", key));
  return string_elements(*value);
}

std::optional<std::string> parse_optional_string(const json& params, std::string_view key) {
  const json* value = member(params, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::vector<std::string>> parse_optional_string_array(const json& params, std::string_view key) {
  const json* value = member(params, key);
  if (!value || !value->is_array()) return std::nullopt;
  return string_elements(*value);
}

std::optional<std::uint32_t> parse_optional_u32(const json& params, std::string_view key) {
  const json* value = member(params, key);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  const auto number = value->get<std::uint64_t>();
  if (number > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::optional<json> parse_optional_value(const json& params, std::string_view key) {
  const json* value = member(params, key);
  if (!value) return std::nullopt;
  return *value;
}

bool parse_optional_bool(const json& params, std::string_view key) {
  const json* value = member(params, key);
  return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> parse_auth_token(const json& params) {
  if (params.is_string()) return params.get<std::string>();
  return parse_optional_string(params, "token");
}

}  // namespace korvanth_daemon
