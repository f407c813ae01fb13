// Statistics and agent metadata of session rows (the rows themselves are created by the sessions
// store). Counters are decimal text; metadata_json is a JSON object that holds, among others, the
// Claude agent SDK's own session id under "claudeSdkSessionId". Each read-then-write runs in one
// transaction, so concurrent updates of one session from several connections lose nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "core/result.h"

namespace db::sessions {

// Deltas for the four running counters of a session; an absent delta adds 0.
struct SessionStatsDelta {
  std::optional<std::int64_t> in_tokens;
  std::optional<std::int64_t> out_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> duration;
};

// Adds the deltas to the counters and rewrites all four (a stored text that is not a number counts
// as 0) and updated_at. A session without a row is left alone, without error. Sums beyond the
// signed 64-bit range stop at its ends.
Result<void> accumulate_session_stats(Connection& conn, std::string_view session_id, const SessionStatsDelta& delta);

// The trimmed SDK session id stored for the session; none when absent, blank, not a string, or
// when the metadata is not valid JSON.
Result<std::optional<std::string>> get_claude_sdk_session_id(Connection& conn, std::string_view session_id);

// Stores the trimmed SDK session id, keeping the metadata's other members (metadata that is not a
// JSON object is replaced). A blank id changes nothing.
Result<void> set_claude_sdk_session_id(Connection& conn, std::string_view session_id, std::string_view sdk_id);

// Removes the SDK session id from the metadata object; null when no member is left. Metadata that
// is missing or not a JSON object is left alone.
Result<void> clear_claude_sdk_session_id(Connection& conn, std::string_view session_id);

}  // namespace db::sessions
