#include "db/sessions.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "db/time.h"
#include "core/text.h"

namespace db::sessions {

namespace {

using Json = nlohmann::json;  // sorted keys: written objects list their members in byte order

constexpr std::string_view kSdkSessionKey = "claudeSdkSessionId";

// A stored counter: an optional sign and one or more digits within the signed 64-bit range;
// anything else (null included) counts as 0.
std::int64_t parse_counter(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  std::string_view text = *stored;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulated as a negative number, whose range reaches one further than the positive one.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) return 0;
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return 0;
  return -value;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// metadata_json of the session: none when there is no row, else the stored text or none for NULL.
Result<std::optional<std::optional<std::string>>> read_metadata(Connection& conn, std::string_view session_id) {
  auto stmt = conn.query("SELECT metadata_json FROM sessions WHERE id = ?1", session_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::optional<std::string>>();
  return std::optional<std::optional<std::string>>(stmt->optional_text(0));
}

// The stored metadata as a JSON value; discarded when absent or not valid JSON.
Json parse_metadata(const std::optional<std::string>& stored) {
  if (!stored) return Json(Json::value_t::discarded);
  return Json::parse(*stored, nullptr, /*allow_exceptions=*/false);
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs `edit` on the session's parsed metadata (discarded when absent or invalid) in one
// transaction; when it answers true, writes the edited value (JSON null as NULL) and updated_at.
// A session without a row is left alone.
template <class Edit>
Result<void> edit_metadata(Connection& conn, std::string_view session_id, Edit edit) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto stored = read_metadata(conn, session_id);
  if (!stored) return fail(stored.error());
  if (!*stored) return tx->commit();
  Json metadata = parse_metadata(**stored);
  if (!edit(metadata)) return tx->commit();
  const std::optional<std::string> text = metadata.is_null() ? std::nullopt : std::optional(compact(metadata));
  if (auto written = conn.execute("UPDATE sessions SET metadata_json = ?1, updated_at = ?2 WHERE id = ?3", text,
                                  time::utc_display_timestamp(), session_id);
      !written) {
    return written;
  }
  return tx->commit();
}

}  // namespace

Result<void> accumulate_session_stats(Connection& conn, std::string_view session_id, const SessionStatsDelta& delta) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto stmt = conn.query(
      "SELECT in_tokens, out_tokens, cache_read_tokens, duration FROM sessions WHERE id = ?1", session_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return tx->commit();

  const std::array<std::optional<std::int64_t>, 4> deltas{delta.in_tokens, delta.out_tokens,
                                                          delta.cache_read_tokens, delta.duration};
  std::array<std::string, 4> totals;
  for (int i = 0; i < 4; ++i) {
    totals[i] = std::to_string(saturating_add(parse_counter(stmt->optional_text(i)), deltas[i].value_or(0)));
  }
  stmt->reset();
  if (auto written = conn.execute(
          "UPDATE sessions SET in_tokens = ?1, out_tokens = ?2, cache_read_tokens = ?3, duration = ?4, "
          "updated_at = ?5 WHERE id = ?6",
          totals[0], totals[1], totals[2], totals[3], time::utc_display_timestamp(), session_id);
      !written) {
    return written;
  }
  return tx->commit();
}

Result<std::optional<std::string>> get_claude_sdk_session_id(Connection& conn, std::string_view session_id) {
  auto stored = read_metadata(conn, session_id);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<std::string>();
  const Json metadata = parse_metadata(**stored);
  if (!metadata.is_object()) return std::optional<std::string>();
  auto member = metadata.find(kSdkSessionKey);
  if (member == metadata.end() || !member->is_string()) return std::optional<std::string>();
  const std::string_view id = text::trim(member->get_ref<const std::string&>());
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(id);
}

Result<void> set_claude_sdk_session_id(Connection& conn, std::string_view session_id, std::string_view sdk_id) {
  const std::string_view id = text::trim(sdk_id);
  if (id.empty()) return {};
  return edit_metadata(conn, session_id, [&](Json& metadata) {
    if (!metadata.is_object()) metadata = Json::object();
    metadata[std::string(kSdkSessionKey)] = std::string(id);
    return true;
  });
}

Result<void> clear_claude_sdk_session_id(Connection& conn, std::string_view session_id) {
  return edit_metadata(conn, session_id, [](Json& metadata) {
    if (!metadata.is_object()) return false;
    metadata.erase(std::string(kSdkSessionKey));
    if (metadata.empty()) metadata = nullptr;
    return true;
  });
}

}  // namespace db::sessions
