// The daemon's wire form: one compact JSON text per line, keys sorted at every depth. Requests
// {"id", "method", "params"}, replies {"id", "result"} or {"error": {"message"}, "id"}, notifications
// {"method", "params"}; and the readers with which every method takes its parameters.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/result.h"

namespace korvanth_daemon {

// What the agent server is told as the client's version.
inline constexpr std::string_view kClientVersion = "daemon-0.10.0";

struct Request {
  std::optional<std::uint64_t> id;  // none: executed, never answered
  std::string method;               // "" when missing or not a text
  nlohmann::json params;            // null when missing
};

// The request parts of one parsed line; a value that is no object has no id, no method and null params.
Request read_request(const nlohmann::json& value);

// One compact line (no line feed).
std::string write_line(const nlohmann::json& value);

// The finished reply line, {"id", "result"} or {"error": {"message"}, "id"}; none when the request has no id.
std::optional<std::string> build_response(std::optional<std::uint64_t> id, const Result<nlohmann::json>& reply);

// A record as a reply value, its keys sorted like every object the daemon writes.
template <class T>
nlohmann::json reply_value(const T& record) {
  return nlohmann::json(json_read::to_json(record));
}

// ---- Parameter readers ----
Result<std::string> parse_string(const nlohmann::json& params, std::string_view key);
Result<std::vector<std::string>> parse_string_array(const nlohmann::json& params, std::string_view key);
std::optional<std::string> parse_optional_string(const nlohmann::json& params, std::string_view key);
std::optional<std::vector<std::string>> parse_optional_string_array(const nlohmann::json& params,
                                                                    std::string_view key);
std::optional<std::uint32_t> parse_optional_u32(const nlohmann::json& params, std::string_view key);
std::optional<nlohmann::json> parse_optional_value(const nlohmann::json& params, std::string_view key);
// true only for a JSON true.
bool parse_optional_bool(const nlohmann::json& params, std::string_view key);
// The token of "auth": "params" itself as a text, or its "token" member as a text.
std::optional<std::string> parse_auth_token(const nlohmann::json& params);

}  // namespace korvanth_daemon
