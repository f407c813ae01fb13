/*
 * Checks how token counts, agent time and model names are gathered from session logs into a usage
 * snapshot. The tests write JSON lines into day folders under a temporary agent home, scan them
 * with a fixed current time and compare the resulting days and totals. Within a log the order of
 * lines matters, because usage is counted against the previous line's total, and folder and model
 * lines affect the lines after them. Days are local dates, so the fixture sets the time zone to
 * UTC before a scan. The date parser and the day range are tested on their own first.
 */
#include "agents/local_usage.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/json_read.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace fs = std::filesystem;
using testkit::ScopedEnv;

namespace {

// 2025-03-10 12:00:00 UTC.
constexpr std::int64_t kNow = 1741608000000;

// For valid texts only: the optional is read without a check.
std::int64_t utc_ms(const char* text) { return *local_usage::parse_rfc3339_ms(text); }

// Session logs under a temporary agent home, read in UTC.
class SessionLogs : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path home = tmp / "codex";
  // Uses `home`, which in turn uses `tmp`, so the three must stay in this order. The other two
  // variables are unset so that no real agent home can be found.
  ScopedEnv env{{"CODEX_HOME", home.string()}, {"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"TZ", "UTC"}};

  // The members are built before SetUp runs, so TZ already says UTC when the C library reads it
  // here.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }

  // Appends lines to sessions/YYYY/MM/DD/<name>.jsonl of the day `day` ("2025-03-10").
  fs::path write_log(const std::string& day, const std::string& name, const std::vector<std::string>& lines) {
    // The day is cut by position: `2025-03-10` gives the folders 2025, 03 and 10.
    const fs::path file = home / "sessions" / day.substr(0, 4) / day.substr(5, 2) / day.substr(8, 2) / (name + ".jsonl");
    std::string content;
    for (const auto& line : lines) content += line + "\n";
    // The old content is read and written back in front of the new lines, so a second call for the
    // same log extends it.
    testkit::write_file(file, testkit::read_file(file) + content);
    return file;
  }

  types::LocalUsageSnapshot scan(std::uint32_t days = 3, std::optional<std::string> workspace = std::nullopt) {
    return local_usage::scan_local_usage_at(kNow, days, workspace);
  }

  // The days run from oldest to newest, so the last one is the day of kNow. The reference points
  // into the snapshot: with a temporary from scan(), the caller must copy the day, as `const auto
  // day` does.
  const types::LocalUsageDay& today(const types::LocalUsageSnapshot& snapshot) { return snapshot.days.back(); }
};

// `info` is inserted as raw JSON, so it must be a complete object; the two braces added after it
// close the payload and the line.
std::string token_line(const std::string& ts, const std::string& info) {
  return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":)" + info + "}}";
}

std::string total(int input, int cached, int output) {
  return R"({"total_token_usage":{"input_tokens":)" + std::to_string(input) + R"(,"cached_input_tokens":)" +
         std::to_string(cached) + R"(,"output_tokens":)" + std::to_string(output) + "}}";
}

std::string event(const std::string& ts, const std::string& type) {
  return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":")" + type + R"("}})";
}

}  // namespace

TEST(Rfc3339, ParsesDateTimesWithOffsets) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> ms;
  };
  // The offset is subtracted, so 14:30 at +02:30 is 12:00 UTC. Digits past the milliseconds are
  // cut and not rounded: .1239 gives 123. Seconds and a zone are required, hour 24 and 29 February
  // 2023 do not exist, and nothing may follow the zone, not even a space.
  for (const auto& [text, ms] : std::initializer_list<Case>{
           {"1970-01-01T00:00:00Z", 0},
           {"2025-03-10T12:00:00.123Z", kNow + 123},
           {"2025-03-10t12:00:00.1239z", kNow + 123},
           {"2025-03-10 14:30:00+02:30", kNow},
           {"2025-03-10T07:00:00-05:00", kNow},
           {"2024-02-29T00:00:00Z", 1709164800000},
           {"2023-02-29T00:00:00Z", std::nullopt},
           {"2025-03-10T12:00:00", std::nullopt},
           {"2025-03-10T12:00Z", std::nullopt},
           {"2025-03-10T24:00:00Z", std::nullopt},
           {"2025-03-10T12:00:00.Z", std::nullopt},
           {"2025-03-10T12:00:00Z ", std::nullopt},
           {"not a date", std::nullopt},
       }) {
    EXPECT_EQ(local_usage::parse_rfc3339_ms(text), ms) << text;
  }
}

TEST(DayKeys, LocalDatesOfTheRange) {
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // The range ends with the day of the given time and counts that day, so three days up to 10
  // March begin on the 8th.
  const local_usage::DayRange range(kNow, 3);
  EXPECT_EQ(range.keys(), (std::vector<std::string>{"2025-03-08", "2025-03-09", "2025-03-10"}));
  // The first millisecond of the first day belongs to the range; the one before it and the first
  // of the day after the last do not.
  EXPECT_EQ(range.index_of(utc_ms("2025-03-08T00:00:00Z")), 0u);
  EXPECT_EQ(range.index_of(utc_ms("2025-03-09T23:59:59.999Z")), 1u);
  EXPECT_EQ(range.index_of(utc_ms("2025-03-07T23:59:59.999Z")), std::nullopt);
  EXPECT_EQ(range.index_of(utc_ms("2025-03-11T00:00:00Z")), std::nullopt);
  // One millisecond before 1970 must fall on the day before. Division that rounds towards zero
  // would give 1970-01-01.
  EXPECT_EQ(local_usage::day_key_for_timestamp_ms(-1), "1969-12-31");
  EXPECT_EQ(local_usage::DayRange(utc_ms("2024-03-01T10:00:00Z"), 2).keys(),
            (std::vector<std::string>{"2024-02-29", "2024-03-01"}));
  {
    // Days follow the local calendar, not UTC.
    ScopedEnv tokyo("TZ", "Asia/Tokyo");
    ::tzset();
    // Tokyo is nine hours ahead of UTC, so 20:00 UTC is already 05:00 on the next day.
    EXPECT_EQ(local_usage::day_key_for_timestamp_ms(utc_ms("2025-03-10T20:00:00Z")), "2025-03-11");
    // 15:00 UTC is midnight in Tokyo and thus the first moment of the range's single day.
    EXPECT_EQ(local_usage::DayRange(utc_ms("2025-03-10T20:00:00Z"), 1).index_of(utc_ms("2025-03-10T15:00:00Z")), 0u);
  }
  ::tzset();
}

TEST_F(SessionLogs, NoAgentHomeGivesAllZeroDays) {
  // These values take the place of the fixture's. Blank and unset variables leave no agent home,
  // and the scan must still answer with its full list of days.
  ScopedEnv none{{"CODEX_HOME", " "}, {"HOME", ""}, {"USERPROFILE", std::nullopt}};
  const auto snapshot = scan(5);
  ASSERT_EQ(snapshot.days.size(), 5u);
  EXPECT_EQ(snapshot.days.back().day, "2025-03-10");
  // A record built from the day alone has defaults in its other members, so this compares all
  // counts at once.
  for (const auto& day : snapshot.days) EXPECT_EQ(day, (types::LocalUsageDay{day.day}));
  EXPECT_EQ(snapshot.totals, types::LocalUsageTotals{});
  EXPECT_TRUE(snapshot.top_models.empty());
  EXPECT_EQ(snapshot.updated_at, kNow);
}

TEST_F(SessionLogs, TokenCountsAreDeltasOfTheCumulativeUsage) {
  // The input adds up as 100, then 250 - 100 = 150, then 0 for the lower value, then 260 - 200 =
  // 60. The output stays at 10 and so counts once.
  write_log("2025-03-10", "cumulative", {
      token_line("2025-03-10T10:00:00Z", total(100, 0, 10)),
      token_line("2025-03-10T10:00:01Z", total(250, 0, 10)),
      token_line("2025-03-10T10:00:02Z", total(200, 0, 10)),  // lower: adds 0, new reference
      token_line("2025-03-10T10:00:03Z", total(260, 0, 10)),
  });
  // The usage of a single call is added as it is and also moves the reference: after 40 the total
  // of 100 adds 60. The output goes from 10 to 10 and adds nothing more. The second line shows
  // that camel-case names are read too.
  write_log("2025-03-10", "last-call", {
      token_line("2025-03-10T11:00:00Z", R"({"last_token_usage":{"input_tokens":40,"output_tokens":10}})"),
      token_line("2025-03-10T11:00:01Z", R"({"totalTokenUsage":{"inputTokens":100,"outputTokens":10}})"),
  });
  // The 80 cached tokens are cut to the 50 of the input.
  write_log("2025-03-10", "cached", {
      token_line("2025-03-10T12:00:00Z", total(50, 80, 0)),  // cached counts at most the input
  });
  const auto day = today(scan());
  EXPECT_EQ(day.input_tokens, (100 + 150 + 0 + 60) + (40 + 60) + 50);
  EXPECT_EQ(day.output_tokens, 10 + 10);
  EXPECT_EQ(day.cached_input_tokens, 50);
  // Cached tokens are part of the input, so they are not added to the total again.
  EXPECT_EQ(day.total_tokens, day.input_tokens + day.output_tokens);
}

TEST_F(SessionLogs, ZeroDeltasTrackNoActivityButMoveTheReference) {
  // The input counts 100, 0 and 130 - 100 = 30. The minute between the first and the third line is
  // agent time in full.
  write_log("2025-03-10", "zero", {
      token_line("2025-03-10T10:00:00Z", total(100, 0, 0)),
      token_line("2025-03-10T10:00:30Z", total(100, 0, 0)),  // all zero: no activity
      token_line("2025-03-10T10:01:00Z", total(130, 0, 5)),
  });
  const auto day = today(scan());
  EXPECT_EQ(day.input_tokens, 130);
  EXPECT_EQ(day.output_tokens, 5);
  EXPECT_EQ(day.agent_time_ms, 60'000);
}

TEST_F(SessionLogs, AgentTimeAndRuns) {
  write_log("2025-03-10", "activity", {
      event("2025-03-10T10:00:00.000Z", "agent_reasoning"),
      event("2025-03-10T10:01:30.000Z", "agent_message"),
      R"({"timestamp":"2025-03-10T10:01:30.000Z","type":"response_item","payload":{"type":"message","role":"assistant"}})",
      event("2025-03-10T10:05:00.000Z", "agent_reasoning"),  // gap over two minutes: idle
      R"({"timestamp":"2025-03-10T10:05:10.000Z","type":"response_item","payload":{"type":"function_call"}})",
      R"({"timestamp":"2025-03-10T10:05:20.000Z","type":"response_item","payload":{"type":"message","role":"user"}})",
      R"({"timestamp":"2025-03-10T10:05:40.000Z","type":"response_item","payload":{"type":"message","role":"assistant"}})",
      R"({"timestamp":"2025-03-10T10:05:41.000Z","type":"response_item"})",
      event("2025-03-10T10:05:00.000Z", "agent_message"),  // earlier: a run, and the new reference
      event("2025-03-10T10:05:01.000Z", "agent_reasoning"),
  });
  const auto day = today(scan());
  // The runs are at 10:01:30, 10:05:40 and the second 10:05:00. The event and the assistant
  // message at 10:01:30 carry the same time and count as one.
  EXPECT_EQ(day.agent_runs, 3);
  // The gaps in order: 90 s up to 10:01:30, nothing for the 210 s after it, 10 s to the function
  // call, 30 s to the assistant message, and 1 s to the item without a payload. The step back in
  // time adds nothing, and the line after it adds 1 s.
  EXPECT_EQ(day.agent_time_ms, 90'000 + 10'000 + 30'000 + 1'000 + 1'000);
}

TEST_F(SessionLogs, TimestampsAsNumbers) {
  write_log("2025-03-10", "numbers", {
      R"({"timestamp":1741600800,"payload":{"type":"agent_message"}})",           // seconds: 10:00:00
      R"({"timestamp":1741600801000,"payload":{"type":"agent_message"}})",        // milliseconds
      R"({"timestamp":1741600802.9,"type":"","payload":{"type":"agent_message"}})",  // fraction truncated
      R"({"timestamp":null,"payload":{"type":"agent_message"}})",                 // no timestamp: nothing
      R"({"payload":{"type":"agent_message"}})",
  });
  const auto day = today(scan());
  EXPECT_EQ(day.agent_runs, 3);
  // The three times are one second apart once 1741600802.9 is cut to whole seconds; with its
  // fraction the sum would be 2'900.
  EXPECT_EQ(day.agent_time_ms, 2'000);
}

TEST_F(SessionLogs, WorkspaceFilterKeepsSessionsAtOrBelowTheFolder) {
  const std::string in_workspace = token_line("2025-03-10T10:00:00Z", total(10, 0, 0));
  // Names the session's folder. The line has no timestamp and still takes effect on the lines
  // after it.
  auto meta = [](const std::string& cwd) {
    return R"({"type":"session_meta","payload":{"cwd":")" + cwd + R"("}})";
  };
  // A trailing slash makes no difference, and `/work/repo-2` does not match although it starts
  // with the same letters: the match must end at a folder boundary. A log may change folders
  // midway, which `late-match` and `leaves` do in opposite directions.
  write_log("2025-03-10", "below", {meta("/work/repo/sub"), in_workspace});
  write_log("2025-03-10", "same", {meta("/work/repo/"), in_workspace});
  write_log("2025-03-10", "parent", {meta("/work"), in_workspace});
  write_log("2025-03-10", "sibling", {meta("/work/repo-2"), in_workspace});
  write_log("2025-03-10", "late-match", {in_workspace, meta("/work/repo"), token_line("2025-03-10T10:00:01Z", total(11, 0, 0))});
  write_log("2025-03-10", "leaves", {meta("/work/repo"), in_workspace, meta("/elsewhere"),
                                     token_line("2025-03-10T10:00:01Z", total(1000, 0, 0))});

  // "late-match" counts 11: its first line was ignored, so it set no reference either.
  EXPECT_EQ(today(scan(1, "/work/repo")).input_tokens, 10 + 10 + 11 + 10);
  // Without a filter all six logs count their first 10. `late-match` then adds 11 - 10 = 1 and
  // `leaves` adds 1000 - 10 = 990.
  EXPECT_EQ(today(scan(1)).input_tokens, 10 * 6 + 1 + 990);
  EXPECT_EQ(local_usage::local_usage_snapshot(1, "   ").days.size(), 1u);
}

TEST_F(SessionLogs, ModelsAreNamedByTurnContextOrTheLine) {
  // `extra_info` goes inside the info object and `extra_top` beside the type, so both must start
  // with a comma or be empty.
  auto tokens_with = [](const std::string& ts, int input, const std::string& extra_info, const std::string& extra_top) {
    return R"({"timestamp":")" + ts + R"(","type":"event_msg")" + extra_top +
           R"(,"payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)" + std::to_string(input) +
           "}" + extra_info + "}}}";
  };
  // A model named by the turn context wins over one in the info object of a later line.
  write_log("2025-03-10", "a", {
      R"({"type":"turn_context","payload":{"cwd":"/w","model":"gpt-5"}})",
      tokens_with("2025-03-10T10:00:00Z", 600, R"(,"model":"ignored")", ""),
  });
  // The turn context may also carry the model one level down, in its own info object.
  write_log("2025-03-10", "b", {
      R"({"type":"turn_context","payload":{"info":{"model":"o3"}}})",
      tokens_with("2025-03-10T10:00:00Z", 400, "", ""),
  });
  // Without a turn context the line itself names the model. On the second line the number 7 is not
  // a usable name, and the search goes on to the top level and not to model_name.
  write_log("2025-03-10", "c", {
      tokens_with("2025-03-10T10:00:00Z", 100, R"(,"model_name":"from-info")", ""),
      tokens_with("2025-03-10T10:00:01Z", 50, R"(,"model":7,"model_name":"not-used")", R"(,"model":"top-level")"),
      tokens_with("2025-03-10T10:00:02Z", 20, "", ""),
      tokens_with("2025-03-10T10:00:03Z", 10, "", R"(,"model":"tiny")"),
      tokens_with("2025-03-10T10:00:04Z", 5, "", R"(,"model":"smallest")"),
  });
  const auto snapshot = scan();
  // The sum is 1185. The 20 tokens of the line without a name and those of the two smallest models
  // count here, although they are missing from the list below.
  const std::int64_t range_total = 600 + 400 + 100 + 50 + 20 + 10 + 5;
  ASSERT_EQ(snapshot.totals.last30_days_tokens, range_total);
  // The list is ordered by tokens and stops at four models. Shares are rounded to one decimal
  // place by scaling to thousandths: 600 / 1185 gives 506.3, then 506, then 50.6.
  EXPECT_EQ(snapshot.top_models, (std::vector<types::LocalUsageModel>{
                                     {"gpt-5", 600, std::round(600.0 / range_total * 1000) / 10},
                                     {"o3", 400, std::round(400.0 / range_total * 1000) / 10},
                                     {"from-info", 100, std::round(100.0 / range_total * 1000) / 10},
                                     {"top-level", 50, std::round(50.0 / range_total * 1000) / 10},
                                 }));
}

TEST_F(SessionLogs, LinesThatAreNotReadableJsonAreSkipped) {
  // Uses the usage of a single call, so each accepted line adds its own number and the sum shows
  // which lines were read.
  const std::string good = token_line("2025-03-10T10:00:00Z", R"({"last_token_usage":{"input_tokens":1}})");
  // Makes a line longer than 512'000 characters. It is valid JSON and yet must be skipped.
  const std::string big_string(512'000, 'x');
  // The first line counts and the ten after it must not: they are broken or cut off, hold a number
  // out of range or with a leading zero, a lone surrogate or a byte that is not UTF-8, are too
  // long, or are just nested brackets. The file has to be read on after each of them.
  write_log("2025-03-10", "mixed", {
      good,
      "not json",
      "",
      good + " trailing",
      good.substr(0, good.size() - 1),
      R"({"timestamp":"2025-03-10T10:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1e999}}}})",
      R"({"timestamp":"2025-03-10T10:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":01}}}})",
      R"({"timestamp":"2025-03-10T10:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1}},"x":"\ud800"}})",
      R"({"timestamp":"2025-03-10T10:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1}},"x":")" "\xff" R"("}})",
      R"({"x":")" + big_string + R"(","timestamp":"2025-03-10T10:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1}}}})",
      std::string(200, '[') + std::string(200, ']'),
      // Valid forms that count: escapes in keys and values, CRLF, surrogate pairs, a later duplicate member.
      R"({"typ\u0065":"event_msg","timestamp":"2025-03-10T10:00:00Z","payload":{"type":"token_\u0063ount","info":{"last_token_usage":{"input_tokens":2}}}})",
      good + "\r",
      R"({"timestamp":"2025-03-10T10:00:00Z","x":"\ud83d\ude00 é ✓","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":4}}}})",
      R"({"timestamp":"2025-03-10T10:00:00Z","payload":{"type":"other"},"payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":8}}}})",
      R"({"timestamp":"2025-03-10T10:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":16.9,"output_tokens":-3}}}})",
  });
  const auto day = today(scan());
  // The later duplicate of `payload` wins and gives the 8, and 16.9 is cut to 16.
  EXPECT_EQ(day.input_tokens, 1 + 2 + 1 + 4 + 8 + 16);
  // A negative count is taken as it is, not raised to zero.
  EXPECT_EQ(day.output_tokens, -3);
}

TEST_F(SessionLogs, UnreadableEntriesEndOnlyThemselves) {
  write_log("2025-03-10", "good", {token_line("2025-03-10T10:00:00Z", total(7, 0, 0))});
  // A folder with the name of a log must not end the scan of the logs beside it.
  fs::create_directories(home / "sessions/2025/03/10/folder.jsonl");
  write_log("2025-03-10", "other", {token_line("2025-03-10T10:00:00Z", total(5, 0, 0))});
  // The ending is matched by exact case; if this file were read, the sum would rise by 100.
  testkit::write_file(home / "sessions/2025/03/10/notes.JSONL", token_line("2025-03-10T10:00:00Z", total(100, 0, 0)) + "\n");
  // Logs in a folder of a day outside the range are not read; a count whose timestamp lies outside is dropped.
  write_log("2025-03-01", "old", {token_line("2025-03-10T10:00:00Z", total(1000, 0, 0))});
  write_log("2025-03-10", "stamped-old", {token_line("2025-03-01T10:00:00Z", total(1000, 0, 0))});
  // 7 and 5 from the two readable logs of the day.
  EXPECT_EQ(today(scan()).input_tokens, 12);
}

TEST_F(SessionLogs, TotalsOverTheRange) {
  // Three days: the seven-day values use all of them.
  write_log("2025-03-08", "d1", {token_line("2025-03-08T10:00:00Z", total(100, 50, 0))});
  // This day and the next both total 200 tokens, here as input alone and there as 150 + 50, which
  // sets up the tie for the peak.
  write_log("2025-03-09", "d2", {token_line("2025-03-09T10:00:00Z", total(200, 0, 0))});
  write_log("2025-03-10", "d3", {token_line("2025-03-10T10:00:00Z", total(150, 25, 50))});
  const auto snapshot = scan(3);
  // 100 + 200 + 200: input plus output, without the cached tokens.
  EXPECT_EQ(snapshot.totals.last7_days_tokens, 500);
  EXPECT_EQ(snapshot.totals.last30_days_tokens, 500);
  EXPECT_EQ(snapshot.totals.average_daily_tokens, 167);  // 500 / 3 rounded
  EXPECT_EQ(snapshot.totals.cache_hit_rate_percent, 16.7);  // 75 / 450
  // Two days share the largest total: the later one is the peak.
  EXPECT_EQ(snapshot.totals.peak_day, "2025-03-10");
  EXPECT_EQ(snapshot.totals.peak_day_tokens, 200);

  // A longer range takes the average over its last seven days, empty ones included, where the
  // three-day range divided by 3.
  const auto week = scan(9);
  EXPECT_EQ(week.days.size(), 9u);
  EXPECT_EQ(week.totals.average_daily_tokens, 71);  // 500 / 7 rounded
}

TEST(LocalUsageCommand, DayCountIsClamped) {
  testkit::TempDir tmp;
  // The folder does not exist, so the snapshots depend on the day count and the clock alone.
  ScopedEnv env{{"CODEX_HOME", (tmp / "none").string()}};
  struct Case {
    std::optional<std::uint32_t> days;
    std::size_t expected;
  };
  // No value means 30 days; a given one is kept between 1 and 90.
  for (const auto& [days, expected] : std::initializer_list<Case>{{std::nullopt, 30}, {0, 1}, {7, 7}, {365, 90}}) {
    const auto snapshot = local_usage::local_usage_snapshot(days, std::nullopt);
    ASSERT_EQ(snapshot.days.size(), expected);
    // This call uses the real clock, so the last day is compared with the snapshot's own time and
    // not with a fixed date.
    EXPECT_EQ(snapshot.days.back().day, local_usage::day_key_for_timestamp_ms(snapshot.updated_at));
  }
}

// Compares the printed form of a whole snapshot with a stored file, so a change to a member's
// name, order or number format shows up as well. The logs mix single-call and cumulative usage,
// both spellings of the names and models from either source.
TEST_F(SessionLogs, SnapshotOfAGeneratedTreeMatchesTheGoldenFile) {
  write_log("2025-03-04", "a", {
      R"({"timestamp":"2025-03-04T09:00:00Z","type":"turn_context","payload":{"cwd":"/w","model":"gpt-5"}})",
      token_line("2025-03-04T09:00:00Z", total(1000, 400, 200)),
      event("2025-03-04T09:00:30Z", "agent_message"),
  });
  write_log("2025-03-07", "b", {
      R"({"timestamp":"2025-03-07T14:00:00Z","type":"session_meta","payload":{"cwd":"/w"}})",
      R"({"timestamp":"2025-03-07T14:00:00Z","type":"turn_context","payload":{"cwd":"/w","model":"o3"}})",
      token_line("2025-03-07T14:00:00Z", R"({"last_token_usage":{"input_tokens":300,"output_tokens":100}})"),
      token_line("2025-03-07T14:01:00Z", R"({"lastTokenUsage":{"inputTokens":500,"cachedInputTokens":250,"outputTokens":50}})"),
      R"({"timestamp":"2025-03-07T14:01:30Z","type":"response_item","payload":{"type":"message","role":"assistant"}})",
  });
  // The opening brace of total() is cut off so that model_name can stand in the same object.
  write_log("2025-03-10", "c", {token_line("2025-03-10T08:00:00Z", R"({"model_name":"gpt-4.1",)" + total(200, 100, 0).substr(1))});
  write_log("2025-03-10", "d", {
      R"({"timestamp":"2025-03-10T11:00:00Z","type":"turn_context","payload":{"cwd":"/w","model":"gpt-5"}})",
      token_line("2025-03-10T11:00:00Z", total(2000, 1000, 300)),
      event("2025-03-10T11:00:10Z", "agent_message"),
  });
  write_log("2025-03-10", "e", {token_line("2025-03-10T11:30:00Z", total(50, 0, 0))});
  // Lies before 4 March, the first of the seven days, so its large count would show at once if it
  // were read.
  write_log("2025-03-01", "outside", {token_line("2025-03-01T10:00:00Z", total(99999, 0, 0))});

  const std::string written = json_read::to_pretty(scan(7));
  const fs::path golden = testkit::source_dir() / "tests/data/codexfiles/local_usage_snapshot.json";
  // With the variable set, the stored file is rewritten first and the comparison below then
  // matches by construction. Look through the changed file before keeping it.
  if (std::getenv("KORVANTH_UPDATE_GOLDEN")) testkit::write_file(golden, written);
  EXPECT_EQ(written, testkit::read_file(golden));
}
