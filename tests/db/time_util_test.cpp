/*
 * Checks how instants become "YYYY-MM-DD HH:MM:SS" text in UTC and how remote URLs are brought to
 * one spelling. Tables of fixed cases pin the edges of the calendar, and seeded random instants
 * are compared with what gmtime_r says. Results that depend on the clock are judged against
 * further readings taken around the call.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <limits>
#include <random>

#include "db/time.h"
#include "db/util.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// True when `stamp` lies between two readings of now taken around the call that made it.
::testing::AssertionResult is_now(const std::string& before, const std::string& stamp, const std::string& after) {
  // String order equals time order here, because the fields are zero-padded and run from the year
  // down to the second.
  if (before <= stamp && stamp <= after) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << stamp << " is not between " << before << " and " << after;
}

TEST(DisplayTimestamp, FromMilliseconds) {
  struct Case {
    std::int64_t ms;
    std::string text;
  };
  // Milliseconds are floored, not cut toward zero: -1 falls in second -1 (23:59:59) and -1001 in
  // second -2 (23:59:58). The last two rows are the first and last instants that can be shown.
  for (const auto& [ms, text] : std::initializer_list<Case>{
           {0, "1970-01-01 00:00:00"},
           {999, "1970-01-01 00:00:00"},
           {1999, "1970-01-01 00:00:01"},
           {-1, "1969-12-31 23:59:59"},
           {-1000, "1969-12-31 23:59:59"},
           {-1001, "1969-12-31 23:59:58"},
           {951'782'400'000, "2000-02-29 00:00:00"},
           {1'714'568'523'456, "2024-05-01 13:02:03"},
           {-62'135'596'800'000, "0001-01-01 00:00:00"},
           {253'402'300'799'999, "9999-12-31 23:59:59"},
       }) {
    EXPECT_EQ(db::time::ms_to_utc_display_timestamp(ms), text) << ms;
  }
}

TEST(DisplayTimestamp, InstantsOutsideTheCalendarAnswerNow) {
  // The last two values lie one millisecond past either end of the calendar, so the bounds
  // themselves are tested as well as the extremes of the type.
  for (std::int64_t ms : {kMax, kMin, std::int64_t{253'402'300'800'000}, std::int64_t{-62'135'596'800'001}}) {
    const std::string before = db::time::utc_display_timestamp();
    const std::string stamp = db::time::ms_to_utc_display_timestamp(ms);
    EXPECT_TRUE(is_now(before, stamp, db::time::utc_display_timestamp())) << ms;
  }
}

TEST(DisplayTimestamp, AgreesWithTheCLibraryAcrossTheCalendar) {
  // The fixed seed repeats the same instants on each run, so a failure can be reproduced.
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::int64_t> seconds(-62'135'596'800, 253'402'300'799);
  for (int i = 0; i < 5000; ++i) {
    const std::int64_t s = seconds(random);
    const time_t t = static_cast<time_t>(s);
    struct tm parts {};
    ASSERT_NE(gmtime_r(&t, &parts), nullptr);
    // `tm_year` counts from 1900 and `tm_mon` from 0. The padding turns year 1 into "0001".
    const std::string expected = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts.tm_year + 1900,
                                             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                                             parts.tm_sec);
    ASSERT_EQ(db::time::ms_to_utc_display_timestamp(s * 1000), expected) << s;
  }
}

TEST(DisplayTimestamp, PlusSecondsCountsFromNowAndClampsAtTheEnds) {
  // Retried when the clock ticks over a second between the readings.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string now = db::time::utc_display_timestamp();
    const std::string zero = db::time::utc_display_timestamp_plus_seconds(0);
    const std::string one = db::time::utc_display_timestamp_plus_seconds(1);
    const std::string two = db::time::utc_display_timestamp_plus_seconds(2);
    const std::string three = db::time::utc_display_timestamp_plus_seconds(3);
    // Equal readings at both ends show that the stamps between them were counted from the same
    // second.
    if (db::time::utc_display_timestamp() != now) continue;
    EXPECT_EQ(zero, now);
    EXPECT_LT(now, one);
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    // Characters 17 and 18 are the seconds. The modulo covers the carry into the next minute: 58
    // plus 3 gives "01".
    EXPECT_EQ(three.substr(17), fmt::format("{:02}", (std::stoi(now.substr(17)) + 3) % 60));
    break;
  }
  // An offset that leaves the calendar stops at its nearer end, unlike
  // ms_to_utc_display_timestamp, which answers now.
  EXPECT_EQ(db::time::utc_display_timestamp_plus_seconds(kMax), "9999-12-31 23:59:59");
  EXPECT_EQ(db::time::utc_display_timestamp_plus_seconds(kMin), "0001-01-01 00:00:00");
}

TEST(NormalizeRemoteUrl, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& [in, out] : std::initializer_list<Case>{
           {"  https://GitHub.com/Owner/Repo.GIT \n", "https://github.com/owner/repo"},
           {"https://github.com/owner/repo/", "https://github.com/owner/repo"},
           {"https://github.com/owner/repo.git/", "https://github.com/owner/repo.git"},
           {"https://github.com/owner/repo//", "https://github.com/owner/repo/"},
           {"git@github.com:owner/repo.git.git", "git@github.com:owner/repo.git"},
           {".git", ""},
           {"/", ""},
           {"", ""},
           {"\u3000\u00a0git@host:x\u2003", "git@host:x"},
           {"https://host/ÄRGER/ΟΔΟΣ.git", "https://host/ärger/οδος"},
           {"https://host/İ", "https://host/i\u0307"},
       }) {
    EXPECT_EQ(db::util::normalize_remote_url(in), out) << in;
  }
}

}  // namespace
