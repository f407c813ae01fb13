// Session records, branch registration, branch history, statistics counters and the user record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sessions/db_commands.h"
#include "sessions/store_fixture.h"

namespace {

using namespace sessions_test;
using namespace db_commands;
using Names = std::pair<std::string, std::string>;

// Adds branch and time helpers to the Store fixture. The tests drive the commands through db_path,
// then check the stored rows with plain SQL, so a command's answer and what it wrote are judged
// apart. States the commands would not produce themselves, such as broken metadata or a blob
// counter, are set with exec.
class Records : public Store {
 protected:
  // Registers a checkout folder of its own for each workspace id and returns the branch id. The
  // folder must exist on disk first; create_directories accepts one that is already there, so
  // calling twice for one workspace is fine. The fixed names "repo-name" and "feature" are what
  // later tests expect back.
  std::string ensure_branch(const std::string& workspace_id, std::optional<std::string> kind = std::nullopt) {
    auto folder = dir / ("checkout-" + workspace_id);
    std::filesystem::create_directories(folder);
    return ok(db_branch_ensure(db_path, workspace_id, folder.string(), "repo-name", std::string("feature"), kind,
                               std::nullopt))
        .get<std::string>();
  }

  // Sessions created back to back may carry the same time, so tests that depend on newest-first
  // order set the times themselves after the last command that touches the session.
  void set_updated_at(const std::string& session_id, const std::string& when) {
    exec("UPDATE sessions SET updated_at = '" + when + "' WHERE id = '" + session_id + "'");
  }
};

TEST_F(Records, BranchEnsureIsStablePerWorkspace) {
  std::string first = ensure_branch("ws-1");
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(first.rfind("br_", 0), 0u);
  EXPECT_EQ(ensure_branch("ws-1"), first);
  EXPECT_NE(ensure_branch("ws-2"), first);
  // ensure_branch passed no kind, so "main" is the value stored in its absence.
  EXPECT_EQ(scalar("SELECT kind FROM branches WHERE id = '" + first + "'"), "main");
  EXPECT_EQ(scalar("SELECT branch_name FROM branches WHERE id = '" + first + "'"), "feature");
}

TEST_F(Records, SessionCreateInsertsThenUpdates) {
  std::string branch_a = ensure_branch("ws-a");
  std::string branch_b = ensure_branch("ws-b");
  ok(db_session_create(db_path, branch_a, "s1", std::nullopt, std::string("codex"), std::string("gpt")));
  // The columns are checked by their place in this SELECT, and 10 is how many are read; change the
  // two together. at(0) throws if the session was not inserted, rather than reading past an empty
  // result.
  auto row = rows("SELECT branch_id, status, model, coding_agent, thinking_enabled, thinking_level, created_at, "
                  "updated_at, metadata_json, in_tokens FROM sessions WHERE id = 's1'",
                  10)
                 .at(0);
  EXPECT_EQ(row[0], branch_a);
  EXPECT_EQ(row[1], std::nullopt);
  EXPECT_EQ(row[2], "gpt");
  EXPECT_EQ(row[3], "codex");
  EXPECT_EQ(row[4], std::nullopt);
  EXPECT_EQ(row[5], std::nullopt);
  // A new session starts with equal creation and update times.
  EXPECT_EQ(row[6], row[7]);
  EXPECT_EQ(row[8], std::nullopt);
  EXPECT_EQ(row[9], std::nullopt);
  EXPECT_EQ(scalar("SELECT active_session_id FROM branches WHERE id = '" + branch_a + "'"), "s1");

  // Later calls move the branch, keep what is not given, and keep a title until a new one comes.
  ok(db_session_create(db_path, branch_b, "s1", std::string("Fix it"), std::nullopt, std::nullopt));
  // An empty title counts as not given: "Fix it" from the call before must still be in the
  // metadata below. A title of blanks is different, as the next test shows.
  ok(db_session_create(db_path, branch_b, "s1", std::string(""), std::nullopt, std::nullopt));
  row = rows("SELECT branch_id, model, coding_agent, metadata_json FROM sessions WHERE id = 's1'", 4).at(0);
  EXPECT_EQ(row[0], branch_b);
  EXPECT_EQ(row[1], "gpt");
  EXPECT_EQ(row[2], "codex");
  EXPECT_EQ(row[3], R"({"title":"Fix it"})");
  EXPECT_EQ(scalar("SELECT active_session_id FROM branches WHERE id = '" + branch_b + "'"), "s1");
}

TEST_F(Records, SessionCreateKeepsOtherMetadataAndDropsUnreadableMetadata) {
  std::string branch = ensure_branch("ws");
  // The metadata already in the row, the title given to the call, and the metadata expected
  // afterwards, where nullopt stands for SQL NULL.
  struct Case {
    const char* stored;
    std::optional<std::string> title;
    std::optional<std::string> written;
  };
  // Unreadable text and JSON that is not an object are both dropped: "[1,2]" without a title ends
  // as NULL, and "not json" with title "T" ends as an object holding just the title. An object
  // left with no keys is stored as NULL too. Two blanks are a real title and replace "old".
  for (const auto& [stored, title, written] : std::initializer_list<Case>{
           {R"({"claudeSdkSessionId":"sdk"})", "T", R"({"claudeSdkSessionId":"sdk","title":"T"})"},
           {"[1,2]", std::nullopt, std::nullopt},
           {"not json", "T", R"({"title":"T"})"},
           {"{}", std::nullopt, std::nullopt},
           {R"({"title":"old"})", "  ", R"({"title":"  "})"},
       }) {
    // The table is emptied first because each round inserts the same id again. The 'x' in
    // created_at is a marker: finding it after the call shows the existing row was updated, not
    // deleted and inserted anew.
    exec("DELETE FROM sessions; INSERT INTO sessions (id, metadata_json, created_at, updated_at) VALUES ('s', '" +
         std::string(stored) + "', 'x', 'x')");
    ok(db_session_create(db_path, branch, "s", title, std::nullopt, std::nullopt));
    EXPECT_EQ(scalar("SELECT metadata_json FROM sessions WHERE id = 's'"), written) << stored;
    EXPECT_EQ(scalar("SELECT created_at FROM sessions WHERE id = 's'"), "x");
  }
}

TEST_F(Records, SessionCreateTiesTheSessionToItsTaskOnce) {
  std::string branch = ensure_branch("ws");
  // Two starting points: s-new has no session row yet and its task id is stored with blanks around
  // it, which must be gone in the session. s-own already belongs to task_mine, so the task_2 link
  // must not take it over.
  exec("INSERT INTO task_repos (task_id, repo_id, session_id, created_at, updated_at) VALUES "
       "(' task_1 ', 'r', 's-new', 'x', 'x'), ('task_2', 'r', 's-own', 'x', 'x');"
       "INSERT INTO sessions (id, task_id, created_at, updated_at) VALUES ('s-own', 'task_mine', 'x', 'x')");
  ok(db_session_create(db_path, branch, "s-new", std::nullopt, std::nullopt, std::nullopt));
  ok(db_session_create(db_path, branch, "s-own", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(scalar("SELECT task_id FROM sessions WHERE id = 's-new'"), "task_1");
  EXPECT_EQ(scalar("SELECT task_id FROM sessions WHERE id = 's-own'"), "task_mine");
  // An unknown branch changes no branch and is no error.
  EXPECT_TRUE(db_session_create(db_path, "br_unknown", "s-x", std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(Records, ConcurrentCreatesOfOneNewSessionAllSucceed) {
  std::string branch = ensure_branch("ws");
  std::atomic<int> failures = 0;
  std::vector<std::thread> creators;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop moves on while the thread runs. Failures are
    // counted in an atomic and checked after the joins, so no assertion runs on a worker thread.
    creators.emplace_back([&, i] {
      auto created = db_session_create(db_path, branch, "s", "title " + std::to_string(i), std::nullopt, std::nullopt);
      if (!created) ++failures;
    });
  }
  // Joining comes before the checks: the threads use failures and branch by reference, and the row
  // count is final only once they have ended.
  for (auto& thread : creators) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "1");
}

// The commands share one kept connection per file: calls from many threads at once take turns on it.
TEST_F(Records, CommandsOnManyThreadsShareTheFile) {
  std::atomic<int> failures = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      const std::string session = "s" + std::to_string(i);
      for (int round = 0; round < 20; ++round) {
        // The payload is the round number and each thread has its own session, so the read below
        // must return exactly this round; an older number would mean a lost or late write.
        const std::string items = R"([{"sortIndex":0,"itemId":"a","kind":"k","payloadJson":)" +
                                  std::to_string(round) + "}]";
        if (!db_session_messages_replace(db_path, session, items)) ++failures;
        // No session named "shared" is created here, so this call finds nothing to count. It must
        // still succeed while the other threads use the file.
        if (!db_session_update_stats(db_path, "shared", {.in_tokens = 1})) ++failures;
        auto read = db_session_messages(db_path, session);
        // The order matters: the result is opened only if the read succeeded, and the first
        // element is taken only if there is exactly one.
        if (!read || read->size() != 1 || (*read)[0]["payloadJson"] != round) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures, 0);
  // Eight threads replace 20 times each, and a replace leaves one row per session, so 160 calls
  // end with 8 rows, not 160.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), "8");
}

// A file removed or replaced while the program runs: later calls work on the file now at the path.
TEST_F(Records, CommandsFollowTheFileAtThePath) {
  const std::string one = R"([{"sortIndex":0,"itemId":"a","kind":"k","payloadJson":1}])";
  ok(db_session_messages_replace(db_path, "s", one));
  ASSERT_EQ(ok(db_session_messages(db_path, "s")).size(), 1u);

  // Removed: the next call starts a new file with the current schema.
  std::filesystem::remove(db_path);
  EXPECT_EQ(ok(db_session_messages(db_path, "s")), json::array());
  ok(db_session_messages_replace(db_path, "s", one));
  EXPECT_EQ(ok(db_session_messages(db_path, "s")).size(), 1u);

  // Replaced by another database (moved over it once closed): its rows are read.
  const auto other = dir / "other.db";
  {
    // The seed database must outlive the copy below, while its connection must not: only the main
    // file is copied, so rows still in the log would be left behind.
    testkit::TestDb seed;
    {
      auto conn = seed.connect();
      ASSERT_TRUE(conn.exec("INSERT INTO session_messages (session_id, role, content, created_at, full_message) "
                          "VALUES ('s', 'system', 'c', '2024-01-01 00:00:00', "
                          "'{\"itemId\":\"from-other\",\"kind\":\"k\",\"payloadJson\":2}'), "
                          "('s', 'system', 'c', '2024-01-01 00:00:01', "
                          "'{\"itemId\":\"second\",\"kind\":\"k\",\"payloadJson\":3}')"));
    }  // the last connection closes: its log is folded into the file
    std::filesystem::copy_file(seed.path(), other);
  }
  // The rename puts a different file at the same path instead of changing the old one's content,
  // so a connection kept open from before would still see the old file.
  std::filesystem::rename(other, db_path);
  json read = ok(db_session_messages(db_path, "s"));
  // The old file held one row for "s" and the new one holds two, so the count alone tells which
  // file was read.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]["itemId"], "from-other");
  // Writing must follow the new file as well. The count read by SQL below shows that both seeded
  // rows were replaced there.
  ok(db_session_messages_replace(db_path, "s", one));
  EXPECT_EQ(ok(db_session_messages(db_path, "s")).size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), "1");
}

TEST_F(Records, SessionListNewestFirstWithTitlesAndCounters) {
  std::string branch = ensure_branch("ws");
  // A second workspace without sessions; its list must stay empty at the end although "ws" has
  // two.
  ensure_branch("other");
  EXPECT_EQ(ok(db_session_list(db_path, "ws")), json::array());
  ok(db_session_create(db_path, branch, "old", std::string("Old"), std::nullopt, std::nullopt));
  ok(db_session_create(db_path, branch, "new", std::nullopt, std::nullopt, std::nullopt));
  set_updated_at("old", "2024-01-01 00:00:00");
  set_updated_at("new", "2024-01-02 00:00:00");
  // Counters are stored as text and answered as text: "120" comes back as a string, and a counter
  // never set comes back as null.
  exec("UPDATE sessions SET in_tokens = '120' WHERE id = 'old'");

  json list = ok(db_session_list(db_path, "ws"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "new");
  EXPECT_EQ(list[0]["title"], nullptr);
  EXPECT_EQ(list[0]["metadataJson"], nullptr);
  EXPECT_EQ(list[1]["title"], "Old");
  EXPECT_EQ(list[1]["metadataJson"], R"({"title":"Old"})");
  EXPECT_EQ(list[1]["inTokens"], "120");
  EXPECT_EQ(list[1]["outTokens"], nullptr);
  EXPECT_EQ(list[1]["branchId"], branch);
  EXPECT_EQ(ok(db_session_list(db_path, "other")), json::array());
}

TEST_F(Records, BranchHistoryOfAnUnknownWorkspaceIsEmpty) {
  ensure_branch("ws");
  json empty = {{"branch", nullptr}, {"sessions", json::array()}};
  EXPECT_EQ(ok(db_branch_history(db_path, "nobody")), empty);
  // Workspace ids are matched as given: a leading blank makes this an unknown workspace, not "ws".
  EXPECT_EQ(ok(db_branch_history(db_path, " ws")), empty);
  EXPECT_EQ(ok(db_branch_history(db_path, "nobody")).dump(), R"({"branch":null,"sessions":[]})");
}

TEST_F(Records, BranchHistoryListsSessionsWithTheirMessages) {
  std::string branch = ensure_branch("ws");
  json history = ok(db_branch_history(db_path, "ws"));
  // Before the first session the active id is answered as an empty string, not null.
  EXPECT_EQ(history["branch"],
            (json{{"activeSessionId", ""}, {"branchName", "feature"}, {"id", branch}, {"workspaceId", "ws"}}));
  EXPECT_EQ(history["sessions"], json::array());

  ok(db_session_create(db_path, branch, "s-old", std::string("Old"), std::string("codex"), std::nullopt));
  ok(db_session_create(db_path, branch, "s-new", std::nullopt, std::nullopt, std::nullopt));
  ok(db_session_messages_replace(db_path, "s-old",
                                 R"([{"sortIndex":0,"itemId":"m","kind":"message","payloadJson":{"role":"user"}}])"));
  set_updated_at("s-old", "2024-01-01 00:00:00");
  set_updated_at("s-new", "2024-01-02 00:00:00");
  exec("UPDATE sessions SET duration = '7' WHERE id = 's-old'");
  // Creating s-new made it the active session. Setting s-old back separates the two ideas: the
  // newest session comes first in the list, yet the older one is the active one.
  exec("UPDATE branches SET active_session_id = 's-old'");

  history = ok(db_branch_history(db_path, "ws"));
  const json& sessions = history["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["id"], "s-new");
  EXPECT_EQ(sessions[0]["isActive"], false);
  EXPECT_EQ(sessions[0]["messages"], json::array());
  EXPECT_EQ(sessions[1]["isActive"], true);
  EXPECT_EQ(sessions[1]["title"], "Old");
  EXPECT_EQ(sessions[1]["codingAgent"], "codex");
  EXPECT_EQ(sessions[1]["duration"], "7");
  EXPECT_EQ(sessions[1]["messages"], ok(db_session_messages(db_path, "s-old")));
  EXPECT_EQ(sessions[1]["messages"].size(), 1u);

  // A title that is a number cannot be answered as text: the whole command fails.
  exec("UPDATE sessions SET metadata_json = '{\"title\":5}' WHERE id = 's-new'");
  EXPECT_FALSE(db_branch_history(db_path, "ws"));
  exec("UPDATE sessions SET metadata_json = 'not json' WHERE id = 's-new'");
  EXPECT_FALSE(db_branch_history(db_path, "ws"));
}

TEST_F(Records, BranchHistoryOfATaskWorkspaceCutsTheSnapshotBySession) {
  std::string branch = ensure_branch("ws");
  for (const char* id : {"A", "B", "C", "D"}) {
    ok(db_session_create(db_path, branch, id, std::nullopt, std::nullopt, std::nullopt));
  }
  ok(db_session_messages_replace(db_path, "C", R"([{"sortIndex":0,"itemId":"c","kind":"k","payloadJson":1}])"));
  ok(db_session_messages_replace(db_path, "D", R"([{"sortIndex":0,"itemId":"d","kind":"k","payloadJson":2}])"));
  // Snapshot entries go to a session by their trimmed id and are renumbered from 0 within it: A's
  // entry with sortIndex 9 becomes 0 and its next one 1, while " B " keeps its blanks in the
  // answer. The entry with n 4 is dropped, because a sessionId that is not text does not fall back
  // to session_id, and so is "loose", which is no object.
  exec("INSERT INTO task_repos (task_id, repo_id, workspace_id, created_at, updated_at) VALUES "
       "('task_1', 'r', 'ws', 'x', 'x');"
       "INSERT INTO task_repos (task_id, repo_id, workspace_id, session_id, created_at, updated_at) VALUES "
       "('task_1', 'r2', 'ws', 'D', 'x', 'x');"
       "INSERT INTO tasks (id, title, created_at, updated_at, messages_json) VALUES ('task_1', 't', 'x', 'x', '["
       "{\"sessionId\":\"A\",\"n\":1,\"sortIndex\":9},{\"sessionId\":\" B \",\"n\":2},{\"session_id\":\"A\",\"n\":3},"
       "{\"sessionId\":5,\"session_id\":\"A\",\"n\":4},\"loose\"]')");
  json sessions = ok(db_branch_history(db_path, "ws"))["sessions"];
  std::map<std::string, json> by_id;
  // Looked up by id because the four sessions were created together and their order in the list is
  // not fixed here.
  for (const auto& session : sessions) by_id[session["id"]] = session["messages"];
  EXPECT_EQ(by_id["A"], json::parse(R"([{"sessionId":"A","n":1,"sortIndex":0},{"session_id":"A","n":3,"sortIndex":1}])"));
  EXPECT_EQ(by_id["B"], json::parse(R"([{"sessionId":" B ","n":2,"sortIndex":0}])"));
  // C is a thread the task does not know (started later in its worktree): its own rows are its record.
  EXPECT_EQ(by_id["C"], ok(db_session_messages(db_path, "C")));
  EXPECT_EQ(by_id["C"].size(), 1u);
  // D is the task's, but its rows were stored before the task named it: only the snapshot counts.
  EXPECT_EQ(by_id["D"], json::array());
}

TEST_F(Records, StatisticsCountersAddUpAsText) {
  std::string branch = ensure_branch("ws");
  ok(db_session_create(db_path, branch, "s", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(ok(db_session_get_stats(db_path, "s")),
            (json{{"cacheReadTokens", nullptr}, {"duration", nullptr}, {"inTokens", nullptr}, {"outTokens", nullptr}}));

  using Delta = db::sessions::SessionStatsDelta;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::int64_t> increment;
    std::string counted;
  };
  // Stored text counts as a number only if the whole of it is one: "+7" plus 3 gives 10, but " 7"
  // counts as 0 and gives 3. Without an increment the counter is still rewritten in plain form, so
  // "007" becomes "7" and "7 " becomes "0".
  for (const auto& [stored, increment, counted] : std::initializer_list<Case>{
           {"10", -4, "6"},
           {"abc", 5, "5"},
           {std::nullopt, 3, "3"},
           {"+7", 3, "10"},
           {" 7", 3, "3"},
           {"7 ", std::nullopt, "0"},
           {"-3", 1, "-2"},
           {"007", std::nullopt, "7"},
           {"1.5", 1, "1"},
           {"9223372036854775808", 1, "1"},  // out of range counts as 0
           {std::to_string(kMax), std::nullopt, std::to_string(kMax)},
           // Sums beyond the 64-bit range stay at its ends rather than turning negative.
           {std::to_string(kMax), 1, std::to_string(kMax)},
           {std::to_string(kMin), -1, std::to_string(kMin)},
       }) {
    // Each round resets the row: out_tokens goes back to NULL to show that a counter with no
    // increment is written as "0", and the 'x' in updated_at shows whether the call renewed the
    // time.
    exec("UPDATE sessions SET in_tokens = " + (stored ? "'" + *stored + "'" : std::string("NULL")) +
         ", out_tokens = NULL, updated_at = 'x'");
    ok(db_session_update_stats(db_path, "s", Delta{.in_tokens = increment}));
    json stats = ok(db_session_get_stats(db_path, "s"));
    EXPECT_EQ(stats["inTokens"], counted) << stored.value_or("NULL");
    EXPECT_EQ(stats["outTokens"], "0");
    EXPECT_NE(scalar("SELECT updated_at FROM sessions WHERE id = 's'"), "x");
  }

  // Unknown sessions: nothing written, null answered.
  EXPECT_EQ(ok(db_session_update_stats(db_path, "ghost", Delta{.in_tokens = 1})), nullptr);
  EXPECT_EQ(ok(db_session_get_stats(db_path, "ghost")), nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE id = 'ghost'"), "0");

  // A blob is not text, whatever its bytes, so reading the counters fails as a whole instead of
  // answering null for this one.
  exec("UPDATE sessions SET duration = X'3132' WHERE id = 's'");
  EXPECT_FALSE(db_session_get_stats(db_path, "s"));
}

TEST_F(Records, UserRecordKeepsTheFirstStoringOrder) {
  EXPECT_EQ(ok(db_user_get(db_path)), nullptr);
  // Blanks around an id are trimmed and a blank id stores nothing, leaving 42, 7 and 8. The second
  // "7" keeps its first place, so the last one stored is still "8"; had it moved to the end, the
  // answer would be "7".
  for (const char* id : {"  42 ", "   ", "7", "8", "7"}) ok(db_user_upsert(db_path, id));
  EXPECT_EQ(ok(db_user_get(db_path)), "8");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), "3");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE user_id = '42'"), "1");
}

TEST_F(Records, BranchAndRepoNamesOfASession) {
  std::string branch = ensure_branch("ws");
  ok(db_session_create(db_path, branch, "s", std::nullopt, std::nullopt, std::nullopt));
  // The session id is trimmed here, unlike the workspace id of the branch history.
  EXPECT_EQ(get_branch_and_repo_names(db_path, " s "), Names("feature", "repo-name"));
  exec("UPDATE branches SET branch_name = NULL");
  // A missing branch name becomes an empty string and does not cost the repo name.
  EXPECT_EQ(get_branch_and_repo_names(db_path, "s"), Names("", "repo-name"));
  EXPECT_EQ(get_branch_and_repo_names(db_path, "unknown"), Names());

  // A blank id never touches the file; a missing file gives empty names.
  auto missing = dir / "elsewhere" / "none.db";
  EXPECT_EQ(get_branch_and_repo_names(missing, "  "), Names());
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(get_branch_and_repo_names(dir / "absent.db", "s"), Names());
}

}  // namespace
