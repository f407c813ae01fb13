/*
 * Checks how rows of the sessions and users tables are read and changed through the db::sessions
 * and db::users functions. The session tests share a fixture that adds rows with known timestamps,
 * calls one function and reads single columns back as text. They cover counters kept as text, also
 * under parallel writers, and the SDK session id held inside a JSON column. The user tests open
 * their own database and cover which id counts as current.
 */
#include <gtest/gtest.h>

#include <thread>

#include "db/sessions.h"
#include "db/users.h"
#include "support/test_db.h"

namespace {

using db::sessions::SessionStatsDelta;
using OptText = std::optional<std::string>;

// Google Test builds a new fixture for each test, so every test starts on its own database; cases
// within one test share it and need distinct session ids.
class SessionRowsTest : public ::testing::Test {
 protected:
  // The 'old' in updated_at is a marker: a test sees that a function touched the row when the
  // value is no longer 'old'. Metadata without a value is stored as NULL.
  void add_session(const std::string& id, const OptText& metadata = std::nullopt) {
    ASSERT_TRUE(conn_.execute("INSERT INTO sessions (id, metadata_json, created_at, updated_at) VALUES (?1, ?2, 'c', 'old')",
                              id, metadata));
  }
  // The name is joined into the SQL because a column cannot be a bound parameter. This also allows
  // expressions such as typeof(in_tokens). NULL comes back as nullopt.
  OptText column(const std::string& id, const std::string& name) {
    auto value = conn_.query_text("SELECT " + name + " FROM sessions WHERE id = ?1", id);
    if (!value) throw std::runtime_error(value.error());
    return *value;
  }

  testkit::TestDb db_;
  // Must stay below db_: members are built in order of declaration and destroyed in reverse, so
  // the connection opens after the database exists and closes before it goes.
  db::Connection conn_ = db_.connect();
};

TEST_F(SessionRowsTest, CountersAddDeltasAndRewriteTheirText) {
  struct Case {
    std::string name;
    OptText stored;
    std::optional<std::int64_t> delta;
    std::string written;
  };
  // Stored text counts only if all of it is a number in the 64-bit range: "5 " is taken as 0, so
  // adding 2 gives "2". 9223372036854775808 is one past the maximum and also counts as 0, giving
  // "1" with a delta of 1. A sum that would leave the range stops at its limit instead of
  // wrapping.
  const std::vector<Case> cases = {
      {"number plus delta", "12", 30, "42"},
      {"null plus delta", std::nullopt, 5, "5"},
      {"plus sign dropped", "+7", std::nullopt, "7"},
      {"letters count as zero", "abc", std::nullopt, "0"},
      {"leading space counts as zero", " 5", std::nullopt, "0"},
      {"trailing space counts as zero", "5 ", 2, "2"},
      {"negative", "-3", 1, "-2"},
      {"sign alone", "-", 4, "4"},
      {"leading zeros dropped", "007", std::nullopt, "7"},
      {"out of range counts as zero", "9223372036854775808", 1, "1"},
      {"smallest value", "-9223372036854775808", std::nullopt, "-9223372036854775808"},
      {"sum stops at the largest value", "9223372036854775807", 10, "9223372036854775807"},
      {"sum stops at the smallest value", "-9223372036854775800", -100, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_session(c.name);
    ASSERT_TRUE(conn_.execute("UPDATE sessions SET in_tokens = ?1, duration = ?1 WHERE id = ?2", c.stored, c.name));
    // Only in_tokens gets a delta. The other counters are left without one, yet are still
    // rewritten: out_tokens goes from NULL to "0".
    auto done = db::sessions::accumulate_session_stats(conn_, c.name, {.in_tokens = c.delta});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(column(c.name, "in_tokens"), c.written);
    EXPECT_EQ(column(c.name, "out_tokens"), "0");  // null with no delta
    EXPECT_EQ(column(c.name, "typeof(in_tokens)"), "text");
    EXPECT_NE(column(c.name, "updated_at"), "old");
  }
}

TEST_F(SessionRowsTest, CountersOfAMissingSessionAreNotCreated) {
  // An unknown id is not an error: the call succeeds and must not insert a row.
  ASSERT_TRUE(db::sessions::accumulate_session_stats(conn_, "nobody", {.in_tokens = 1}));
  EXPECT_EQ(*conn_.query_text("SELECT COUNT(*) FROM sessions"), "0");
}

TEST_F(SessionRowsTest, ConcurrentAccumulationLosesNoCount) {
  add_session("s");
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  // One slot per thread, sized before the threads start, so each writes only its own element and
  // no lock is needed. The main thread checks them after joining.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread works on a connection of its own, as every operation does.
      auto conn = db::Connection::open(db_.path());
      if (!conn) return void(errors[t] = conn.error());
      for (int i = 0; i < kCalls && errors[t].empty(); ++i) {
        // The values are, in order, in_tokens, out_tokens, cache_read_tokens and duration, as the
        // checks below show.
        auto done = db::sessions::accumulate_session_stats(*conn, "s", {1, 2, 3, 10});
        if (!done) errors[t] = done.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  // 8 threads times 25 calls make 200, so the columns must read 200, 400, 600 and 2000. If two
  // calls could read the same old value before writing, the totals would come out lower.
  const int n = kThreads * kCalls;
  EXPECT_EQ(column("s", "in_tokens"), std::to_string(n));
  EXPECT_EQ(column("s", "out_tokens"), std::to_string(2 * n));
  EXPECT_EQ(column("s", "cache_read_tokens"), std::to_string(3 * n));
  EXPECT_EQ(column("s", "duration"), std::to_string(10 * n));
}

TEST_F(SessionRowsTest, SdkSessionIdReads) {
  struct Case {
    OptText metadata;
    OptText answer;
  };
  int n = 0;
  // An id is given only for a non-blank string member of a JSON object, trimmed. In the first case
  // the raw string keeps \n as a JSON escape, which parsing turns into a newline. Unusable
  // metadata gives no id rather than an error.
  for (const auto& [metadata, answer] : std::initializer_list<Case>{
           {R"({"claudeSdkSessionId":"  sdk-1 \n"})", "sdk-1"},
           {R"({"claudeSdkSessionId":42})", std::nullopt},
           {R"({"claudeSdkSessionId":"   "})", std::nullopt},
           {R"({"other":"x"})", std::nullopt},
           {R"(["claudeSdkSessionId"])", std::nullopt},
           {"{not json", std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    const std::string id = "s" + std::to_string(n++);
    add_session(id, metadata);
    auto got = db::sessions::get_claude_sdk_session_id(conn_, id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, answer) << metadata.value_or("NULL");
  }
  // A session that does not exist answers like one without an id.
  EXPECT_EQ(*db::sessions::get_claude_sdk_session_id(conn_, "missing"), std::nullopt);
}

TEST_F(SessionRowsTest, SdkSessionIdWritesKeepOtherMembersSorted) {
  struct Case {
    std::string name;
    OptText metadata;
    bool set;  // else clear
    std::string sdk_id;
    OptText written;
    bool touches_updated_at;
  };
  // Setting replaces metadata that is not an object, while clearing leaves it alone. Clearing an
  // object rewrites it even without the member: the spaced { "b" : 2, "a" : 1 } becomes
  // {"a":1,"b":2} and updated_at moves. A blank id writes nothing at all.
  const std::vector<Case> cases = {
      {"set on null", std::nullopt, true, " abc ", R"({"claudeSdkSessionId":"abc"})", true},
      {"set keeps other members, keys sorted", R"({"zeta":1,"alpha":{"b":2,"a":1}})", true, "abc",
       R"({"alpha":{"a":1,"b":2},"claudeSdkSessionId":"abc","zeta":1})", true},
      {"set replaces an array", R"([1,2])", true, "abc", R"({"claudeSdkSessionId":"abc"})", true},
      {"set replaces invalid JSON", "{oops", true, "abc", R"({"claudeSdkSessionId":"abc"})", true},
      {"set with a blank id changes nothing", R"({"a":1})", true, " \t", R"({"a":1})", false},
      {"clear of the only member stores null", R"({"claudeSdkSessionId":"x"})", false, "", std::nullopt, true},
      {"clear without the member rewrites the rest", R"({ "b" : 2, "a" : 1 })", false, "", R"({"a":1,"b":2})", true},
      {"clear leaves invalid JSON alone", "{oops", false, "", "{oops", false},
      {"clear leaves an array alone", "[1]", false, "", "[1]", false},
      {"clear of null changes nothing", std::nullopt, false, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_session(c.name, c.metadata);
    auto done = c.set ? db::sessions::set_claude_sdk_session_id(conn_, c.name, c.sdk_id)
                      : db::sessions::clear_claude_sdk_session_id(conn_, c.name);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(column(c.name, "metadata_json"), c.written);
    EXPECT_EQ(column(c.name, "updated_at") != "old", c.touches_updated_at);
  }
  // Both calls succeed for an unknown session, and neither creates it.
  ASSERT_TRUE(db::sessions::set_claude_sdk_session_id(conn_, "missing", "abc"));
  ASSERT_TRUE(db::sessions::clear_claude_sdk_session_id(conn_, "missing"));
  EXPECT_EQ(*conn_.query_text("SELECT COUNT(*) FROM sessions WHERE id = 'missing'"), "0");
}

TEST(UserRows, LastNewIdIsCurrent) {
  testkit::TestDb test_db;
  db::Connection conn = test_db.connect();
  EXPECT_EQ(*db::users::get_user_id(conn), std::nullopt);
  // Ids are trimmed, so " b \n" is stored as "b". The second "a" already exists and does not
  // become current again, and the two blank ids are accepted without being stored, which leaves
  // "b" as the answer.
  for (std::string_view id : {"a", " b \n", "a", "   ", ""}) ASSERT_TRUE(db::users::upsert_user(conn, id));
  EXPECT_EQ(*db::users::get_user_id(conn), "b");
  EXPECT_EQ(*conn.query_text("SELECT group_concat(user_id, ',') FROM users"), "a,b");
}

TEST(UserRows, MissingTableGivesTheLibraryText) {
  testkit::TestDb test_db;
  db::Connection conn = test_db.connect();
  ASSERT_TRUE(conn.exec("DROP TABLE users"));
  auto got = db::users::get_user_id(conn);
  ASSERT_FALSE(got);
  // The message is SQLite's own, without the "db: " prefix that the schema functions put before
  // theirs.
  EXPECT_EQ(got.error(), "no such table: users");
}

}  // namespace
