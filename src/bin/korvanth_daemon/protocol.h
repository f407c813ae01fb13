// The daemon's wire form: one compact JSON text per line, keys sorted at every depth. Requests
// {"id", "method", "params"}, replies {"id", "result"} or {"error": {"message"}, "id"}, notifications
// {"method", "params"}; and the reading rules of the parameters every method takes.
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

using Tree = json_read::ordered_json;

struct Request {
  std::optional<std::uint64_t> id;  // none: executed, never answered
  std::string method;               // "" when missing or not a text
  Tree params;                      // null when missing; an argument tree (json_read::parse_tree)
};

// The request parts of one line parsed with json_read::parse_tree; a value that is no object has no id, no
// method and null params. Of a member given twice the later one counts.
Request read_request(const Tree& value);

// One compact line (no line feed).
std::string write_line(const nlohmann::json& value);

// The finished reply line, {"id", "result"} or {"error": {"message"}, "id"}; none when the request has no id.
std::optional<std::string> build_response(std::optional<std::uint64_t> id, const Result<nlohmann::json>& reply);

// A record as a reply value, its keys sorted like every object the daemon writes.
template <class T>
nlohmann::json reply_value(const T& record) {
  return nlohmann::json(json_read::to_json(record));
}

// The params of one request as the methods read them: the argument source of decode_args::decode. A required
// text that is missing or no text answers "missing or invalid `key`" ("missing `key`" when params is no
// object); any other required value that is missing or of the wrong shape answers "missing `key`". Optional
// reads of a value of the wrong shape count it as absent. A key given twice, and a refused value (a text with
// a NUL byte), answer "missing or invalid `key`", for optional parameters too.
//   required: std::string, std::vector<std::string> (non-text elements skipped), nlohmann::json (any value,
//             null too), std::uint64_t (an unsigned JSON number; its failure reads "missing key", no quotes)
//   optional: std::string, std::vector<std::string>, std::uint32_t, nlohmann::json (null is present), bool
//             (only a JSON boolean), Tree (the value as sent, for a record to be read from it)
class Params {
 public:
  explicit Params(const Tree& value) : value_(value) {}

  template <class T>
  Result<T> required(std::string_view key) const;
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const;

  // "missing or invalid `key`", whatever the detail.
  std::string invalid(std::string_view key, std::string_view detail) const;

 private:
  // The member `key` (null when absent or params is no object), or the refusal of a key given twice.
  Result<const Tree*> member(std::string_view key) const;

  const Tree& value_;
};

template <>
Result<std::string> Params::required<std::string>(std::string_view key) const;
template <>
Result<std::vector<std::string>> Params::required<std::vector<std::string>>(std::string_view key) const;
template <>
Result<nlohmann::json> Params::required<nlohmann::json>(std::string_view key) const;
template <>
Result<std::uint64_t> Params::required<std::uint64_t>(std::string_view key) const;
template <>
Result<std::optional<std::string>> Params::optional<std::string>(std::string_view key) const;
template <>
Result<std::optional<std::vector<std::string>>> Params::optional<std::vector<std::string>>(
    std::string_view key) const;
template <>
Result<std::optional<std::uint32_t>> Params::optional<std::uint32_t>(std::string_view key) const;
template <>
Result<std::optional<nlohmann::json>> Params::optional<nlohmann::json>(std::string_view key) const;
template <>
Result<std::optional<bool>> Params::optional<bool>(std::string_view key) const;
template <>
Result<std::optional<Tree>> Params::optional<Tree>(std::string_view key) const;

// The token of "auth": "params" itself as a text, or its "token" member as a text.
std::optional<std::string> parse_auth_token(const Tree& params);

}  // namespace korvanth_daemon
