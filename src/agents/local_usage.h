// Usage statistics of the Codex agent, read from the session logs it writes under its agent home
// ("sessions"/YYYY/MM/DD/*.jsonl): tokens, agent time and replies per local calendar day, totals
// and the busiest models. The logs are only read; every call scans afresh and keeps nothing.
// The scan streams each file and reads only the few members the statistics need, so that a large
// log tree is read at close to the speed of the disk.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace local_usage {

inline constexpr std::uint32_t kDefaultDays = 30;
inline constexpr std::uint32_t kMaxDays = 90;

// The counters of one day of the range.
struct DayCounters {
  std::int64_t input_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t agent_time_ms = 0;
  std::int64_t agent_runs = 0;
  bool operator==(const DayCounters&) const = default;
};

// The N local calendar days ending today, and where each begins.
class DayRange {
 public:
  DayRange(std::int64_t now_ms, std::uint32_t days);
  const std::vector<std::string>& keys() const { return keys_; }
  // The position of the day holding `timestamp_ms`, or none outside the range.
  std::optional<std::size_t> index_of(std::int64_t timestamp_ms) const;

 private:
  std::vector<std::string> keys_;
  std::vector<std::int64_t> starts_ms_;  // local midnight of each day
  std::int64_t end_ms_ = 0;              // local midnight after today
};

// What a scan counted: one entry per day of the range, and tokens per model name.
struct UsageCounters {
  std::vector<DayCounters> days;
  std::unordered_map<std::string, std::int64_t> model_tokens;
};

// The local calendar date ("YYYY-MM-DD") of a millisecond timestamp.
std::string day_key_for_timestamp_ms(std::int64_t timestamp_ms);

// Milliseconds since the epoch of an RFC 3339 date and time with offset; none when it does not parse.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// The agent home whose "sessions" folder holds the logs: CODEX_HOME, else HOME/.codex, else
// USERPROFILE/.codex (each trimmed, blank counts as unset).
std::optional<std::filesystem::path> usage_codex_home();

// Counts one log file into `counters` (sized for `range`). `workspace_path`, when given, keeps
// only sessions whose working directory is that folder or below it.
void scan_file(const std::filesystem::path& file, const DayRange& range,
               const std::optional<std::string>& workspace_path, UsageCounters& counters);

// The snapshot of counted days (oldest first) and model tokens, taken at `now_ms`.
types::LocalUsageSnapshot build_snapshot(std::int64_t now_ms, const std::vector<std::string>& day_keys,
                                         const std::vector<DayCounters>& days,
                                         const std::unordered_map<std::string, std::int64_t>& model_tokens);

// Scans the logs of the `days` days (1 to 90) ending with the local date of `now_ms`.
types::LocalUsageSnapshot scan_local_usage_at(std::int64_t now_ms, std::uint32_t days,
                                              const std::optional<std::string>& workspace_path);

// Scans the logs of the `days` days (1 to 90) ending today.
types::LocalUsageSnapshot scan_local_usage(std::uint32_t days, const std::optional<std::string>& workspace_path);

// Body of `local_usage_snapshot`: `days` absent means 30, 0 becomes 1, above 90 becomes 90;
// a blank workspace path means no filter.
types::LocalUsageSnapshot local_usage_snapshot(std::optional<std::uint32_t> days,
                                               const std::optional<std::string>& workspace_path);

}  // namespace local_usage

namespace commands {
class Registry;
}

namespace local_usage {

// Gives `local_usage_snapshot` its body.
void register_commands(commands::Registry& registry);

}  // namespace local_usage
