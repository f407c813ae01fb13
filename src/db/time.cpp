/*
 * Turns whole seconds since 1970 into fixed-width UTC text. The two functions that take an
 * argument first bring their result into the years 0001 to 9999, one by falling back to now and
 * the other by clamping, because format_seconds does no range check of its own.
 */
#include "db/time.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace db::time {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// 0001-01-01 00:00:00 and 9999-12-31 23:59:59 in seconds since 1970-01-01 00:00:00.
constexpr std::int64_t kFirstSecond = -62'135'596'800;
constexpr std::int64_t kLastSecond = 253'402'300'799;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Integer division truncates toward zero, so an inexact quotient of mixed signs is lowered by
  // one: -1 / 1000 gives 0, then -1.
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Seconds since the epoch, which must lie in [kFirstSecond, kLastSecond], as display text.
std::string format_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
  // Civil date from a day count (proleptic Gregorian calendar), after H. Hinnant's algorithm.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t day_of_era = z - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March (mp 0), which puts the leap day last in the year; day_of_year 306
  // gives mp 10 and day 1, January 1.
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60);
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

}  // namespace

std::string utc_display_timestamp() { return format_seconds(now_seconds()); }

std::string ms_to_utc_display_timestamp(std::int64_t ms) {
  const std::int64_t seconds = floor_div(ms, 1000);
  if (seconds < kFirstSecond || seconds > kLastSecond) return utc_display_timestamp();
  return format_seconds(seconds);
}

std::string utc_display_timestamp_plus_seconds(std::int64_t seconds) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(now_seconds(), seconds, &sum)) {
    // The overflowed sum has wrapped, so the sign of the addend picks the extreme, which the
    // clamps below bring back to year 9999 or 0001.
    sum = seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  if (sum < kFirstSecond) sum = kFirstSecond;
  if (sum > kLastSecond) sum = kLastSecond;
  return format_seconds(sum);
}

}  // namespace db::time
