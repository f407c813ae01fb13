// Display timestamps of the database: UTC "%Y-%m-%d %H:%M:%S", no zone, no fraction.
// Every created_at and updated_at column holds this form and rows are ordered by it as plain text,
// so the width of each field must not change. Only years 0001 to 9999 are written.
#pragma once
#include <cstdint>
#include <string>

namespace db::time {

// Now.
std::string utc_display_timestamp();

// The instant `ms` milliseconds after 1970-01-01 00:00:00 UTC (negative: before it). The
// milliseconds are cut off toward the past (-1 is 1969-12-31 23:59:59). An instant outside the
// years 0001 to 9999 answers now.
std::string ms_to_utc_display_timestamp(std::int64_t ms);

// Now plus `seconds`. A sum outside the years 0001 to 9999 is clamped to the nearest end.
std::string utc_display_timestamp_plus_seconds(std::int64_t seconds);

}  // namespace db::time
