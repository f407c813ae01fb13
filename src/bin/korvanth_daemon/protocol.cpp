/*
 * Translates between JSON lines and the values the daemon works with. A parsed line goes through
 * read_request, its params are then read key by key through the typed Params readers, and the
 * outcome returns through build_response as one compact line. The readers share one lookup,
 * member, which fails on a key given twice; beyond that, a required reader fails where an optional
 * one answers empty.
 */
#include "bin/korvanth_daemon/protocol.h"

#include <fmt/format.h>

#include "core/json_read.h"

namespace korvanth_daemon {

using json = nlohmann::json;

namespace {

// Elements that are not strings are skipped without an error: ["a", 1, "b"] gives "a" and "b", and
// [1] gives an empty list.
std::vector<std::string> string_elements(const Tree& array) {
  std::vector<std::string> out;
  for (const Tree& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// A generic value: of a key given twice inside it, the later one counts.
json plain_value(const Tree& value) { return json_read::read_value<json>(value).value_or(json()); }

}  // namespace

// Never fails: a member that is absent or of the wrong type keeps the default of Request. An id of
// -1 or "7" therefore counts as no id, and build_response then gives no reply.
Request read_request(const Tree& value) {
  Request request;
  if (!value.is_object()) return request;
  if (const Tree* id = json_read::find_member(value, "id"); id && id->is_number_unsigned()) {
    request.id = id->get<std::uint64_t>();
  }
  if (const Tree* method = json_read::find_member(value, "method"); method && method->is_string()) {
    request.method = method->get<std::string>();
  }
  if (const Tree* params = json_read::find_member(value, "params")) request.params = *params;
  return request;
}

// Adds no line feed; the connection's writer appends it when sending.
std::string write_line(const json& value) { return json_read::compact(value); }

// Without an id there is nothing to send, even for a failure, though handle_client has already run
// the request by then.
std::optional<std::string> build_response(std::optional<std::uint64_t> id, const Result<json>& reply) {
  if (!id) return std::nullopt;
  if (!reply) return write_line(json{{"error", {{"message", reply.error()}}}, {"id", *id}});
  return write_line(json{{"id", *id}, {"result", *reply}});
}

std::string Params::invalid(std::string_view key, std::string_view) const {
  return fmt::format("missing or invalid `{}`", key);
}

// Has three outcomes: an error for a repeated key, a null pointer for an absent one, otherwise a
// pointer into the tree. Callers must check the result first and the pointer second.
Result<const Tree*> Params::member(std::string_view key) const {
  bool repeated = false;
  const Tree* value = json_read::find_member(value_, key, &repeated);
  if (repeated) return fail(invalid(key, "given twice"));
  return value;
}

template <>
Result<std::string> Params::required<std::string>(std::string_view key) const {
  if (!value_.is_object()) return fail(fmt::format("missing `{}`", key));
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!*value || !(*value)->is_string()) return fail(invalid(key, "not a text"));
  return (*value)->get<std::string>();
}

template <>
Result<std::vector<std::string>> Params::required<std::vector<std::string>>(std::string_view key) const {
  // Built on the optional reader, so a value that is not an array is reported as missing.
  auto value = optional<std::vector<std::string>>(key);
  if (!value) return fail(value.error());
  if (!*value) return fail(fmt::format("missing `{}`", key));
  return std::move(**value);
}

template <>
Result<json> Params::required<json>(std::string_view key) const {
  // Only an absent key is missing here: an explicit null is present and is returned as a JSON
  // null.
  auto value = optional<json>(key);
  if (!value) return fail(value.error());
  if (!*value) return fail(fmt::format("missing `{}`", key));
  return std::move(**value);
}

template <>
Result<std::uint64_t> Params::required<std::uint64_t>(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!*value || !(*value)->is_number_unsigned()) return fail(fmt::format("missing {}", key));
  return (*value)->get<std::uint64_t>();
}

template <>
Result<std::optional<std::string>> Params::optional<std::string>(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  // A value of the wrong type counts as absent, while a repeated key is still an error.
  if (!*value || !(*value)->is_string()) return std::optional<std::string>();
  return std::optional((*value)->get<std::string>());
}

template <>
Result<std::optional<std::vector<std::string>>> Params::optional<std::vector<std::string>>(
    std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!*value || !(*value)->is_array()) return std::optional<std::vector<std::string>>();
  return std::optional(string_elements(**value));
}

template <>
Result<std::optional<std::uint32_t>> Params::optional<std::uint32_t>(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!*value || !(*value)->is_number_unsigned()) return std::optional<std::uint32_t>();
  const auto number = (*value)->get<std::uint64_t>();
  // Checked before the cast, which would wrap: 4294967296 would become 0. Too large a number
  // counts as absent instead.
  if (number > 0xFFFFFFFFull) return std::optional<std::uint32_t>();
  return std::optional(static_cast<std::uint32_t>(number));
}

template <>
Result<std::optional<json>> Params::optional<json>(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!*value) return std::optional<json>();
  return std::optional(plain_value(**value));
}

template <>
Result<std::optional<bool>> Params::optional<bool>(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!*value || !(*value)->is_boolean()) return std::optional<bool>();
  return std::optional((*value)->get<bool>());
}

template <>
Result<std::optional<Tree>> Params::optional<Tree>(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!*value) return std::optional<Tree>();
  // Copies the subtree as it stands, without the merging of repeated keys that plain_value does.
  return std::optional(**value);
}

// Takes the token as a bare string or as the `token` member of an object. A repeated `token` is
// treated like an absent one, since value_or drops the error.
std::optional<std::string> parse_auth_token(const Tree& params) {
  if (params.is_string()) return params.get<std::string>();
  return Params(params).optional<std::string>("token").value_or(std::nullopt);
}

}  // namespace korvanth_daemon
