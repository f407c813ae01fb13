// The task store and its commands: rows, metadata, repositories, supervisor state and run events.
#include <gtest/gtest.h>

#include <thread>

#include "sessions/db_commands.h"
#include "sessions/store_fixture.h"
#include "sessions/task_commands.h"
#include "sessions/task_db.h"

namespace {

using namespace sessions_test;
using namespace task::commands;
using ordered_json = nlohmann::ordered_json;

// The tests reach the store two ways: commands take db_path, while the task::db functions take an
// open connection. Results are then read back with plain SQL, so the stored text is checked apart
// from what a command answers. Each test has its own database, which is why many statements below
// have no WHERE clause.
class Tasks : public Store {
 protected:
  // Goes through the real command, so the row looks as the application leaves it. If creation
  // fails, ok() records the failure and hands back a null value, whose missing id then throws on
  // conversion to a string and ends the test.
  std::string create(const std::string& title = "Work", std::optional<bool> handoff = std::nullopt) {
    return ok(db_task_create(db_path, title, std::nullopt, std::nullopt, std::nullopt, handoff))["id"];
  }

  // The raw column text, so comparisons also cover key order and spacing. The answer is nullopt
  // both for a NULL column and for an unknown task.
  std::optional<std::string> metadata(const std::string& task_id) {
    return scalar("SELECT metadata_json FROM tasks WHERE id = '" + task_id + "'");
  }

  // A branch row with its repository, as branch registration leaves them.
  void seed_branch(const std::string& branch_id, const std::string& repo_id) {
    // Both rows go in as one string of two statements. The repository's name is derived from its
    // id, for example "name-of-repo_1", so a test can tell that a repoName in an answer was looked
    // up in this row.
    exec("INSERT INTO repos (id, name, remote_url, default_branch, root_path, created_at, updated_at) VALUES ('" +
         repo_id + "', 'name-of-" + repo_id + "', '', '', '/r', 'x', 'x');"
         "INSERT INTO branches (id, repo_id, workspace_id, created_at, updated_at) VALUES ('" + branch_id + "', '" +
         repo_id + "', 'ws', 'x', 'x')");
  }

  task::db::Connection connection() { return connect(); }
};

// Blank input counts as not given: a title of spaces becomes "Untitled work" and a prompt of
// spaces leaves no key in the metadata. A handoff that is not given is stored as true.
TEST_F(Tasks, CreateTrimsTheTitleAndWritesSortedMetadata) {
  ordered_json row = ok(db_task_create(db_path, "   ", std::string("  "), std::nullopt, std::nullopt, std::nullopt));
  std::string id = row["id"];
  EXPECT_EQ(id.rfind("task_", 0), 0u);
  // The five characters of "task_" and sixteen more.
  EXPECT_EQ(id.size(), 21u);
  // Comparing the dump pins the key order of the answer as well: id, title, status, handoff. The
  // metadata column has its keys in alphabetical order instead.
  EXPECT_EQ(row.dump(), R"({"id":")" + id + R"(","title":"Untitled work","status":"spawning","handoff":true})");
  EXPECT_EQ(metadata(id), R"({"handoff":true})");
  // A new task has NULL here, not an empty array. The metadata check above already showed that the
  // row exists, so nullopt cannot mean a missing row.
  EXPECT_EQ(scalar("SELECT messages_json FROM tasks WHERE id = '" + id + "'"), std::nullopt);

  row = ok(db_task_create(db_path, " Fix ", std::string(" do it "), std::string("cloud"), std::string(" repo "),
                          false));
  EXPECT_EQ(row["title"], "Fix");
  EXPECT_EQ(row["handoff"], false);
  EXPECT_EQ(metadata(row["id"]), R"({"environment":"cloud","handoff":false,"prompt":"do it","repoName":"repo"})");
  EXPECT_EQ(ok(db_task_get_prompt(db_path, row["id"].get<std::string>())), "do it");
}

TEST_F(Tasks, UnreadableMetadataReadsAsDefaults) {
  std::string id = create();
  // Each entry is an SQL literal with its own quotes, so the first is a real NULL. The last one is
  // a valid object whose values are unusable: a handoff that is not a boolean and a prompt of
  // spaces.
  for (const char* stored : {"NULL", "'not json'", "'[1,2]'", "'{\"handoff\":\"no\",\"prompt\":\"  \"}'"}) {
    exec("UPDATE tasks SET metadata_json = " + std::string(stored));
    json context = ok(db_task_get(db_path, id));
    EXPECT_EQ(context["task"]["handoff"], true) << stored;
    EXPECT_EQ(ok(db_task_get_prompt(db_path, id)), nullptr) << stored;
  }
  // Merging into unreadable text starts from an empty object: the result holds just the merged
  // key, and the default handoff is not written along with it.
  exec("UPDATE tasks SET metadata_json = 'not json'");
  auto conn = connection();
  ASSERT_TRUE(task::db::merge_task_metadata(conn, id, json{{"prUrl", "x"}}));
  EXPECT_EQ(metadata(id), R"({"prUrl":"x"})");
}

TEST_F(Tasks, MetadataMergeAndHandoffKeepOtherKeys) {
  std::string id = create("t", false);
  auto conn = connection();
  // A null in the patch is stored as null. It does not remove the key, as a JSON merge patch
  // would.
  ASSERT_TRUE(task::db::merge_task_metadata(conn, id, json{{"prNumber", 4}, {"supervisor", nullptr}}));
  EXPECT_EQ(metadata(id), R"({"handoff":false,"prNumber":4,"supervisor":null})");
  // A marker that no real timestamp equals, so any later write to updated_at shows.
  exec("UPDATE tasks SET updated_at = 'x'");
  // A patch that is not an object leaves the metadata as it was, yet the call succeeds and still
  // moves updated_at.
  ASSERT_TRUE(task::db::merge_task_metadata(conn, id, json::array({1})));
  EXPECT_EQ(metadata(id), R"({"handoff":false,"prNumber":4,"supervisor":null})");
  EXPECT_NE(scalar("SELECT updated_at FROM tasks"), "x");

  ok(db_task_update_handoff(db_path, id, true));
  EXPECT_EQ(ok(db_task_get(db_path, id))["task"]["handoff"], true);
  EXPECT_EQ(metadata(id), R"({"handoff":true,"prNumber":4,"supervisor":null})");
  // Unknown tasks: null, nothing written.
  EXPECT_EQ(ok(db_task_update_handoff(db_path, "task_none", true)), nullptr);
  EXPECT_EQ(ok(db_task_get(db_path, "task_none")), nullptr);
}

// The task keeps status "spawning" and no task_repos row appears, so a failed lookup of the branch
// leaves no half-made attachment behind.
TEST_F(Tasks, AttachPrimaryBranchOfAnUnknownBranchWritesNothing) {
  std::string id = create();
  auto attached = db_task_attach_primary_branch(db_path, id, "ws", "session", "br_missing");
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), "Invalid parameter name: no repo for branch br_missing");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_repos"), "0");
  EXPECT_EQ(scalar("SELECT status FROM tasks"), "spawning");
}

TEST_F(Tasks, AttachPrimaryBranchActivatesTheTaskAndLinksTheSession) {
  std::string id = create();
  seed_branch("br_1", "repo_1");
  // The messages are stored while the session has no row of its own yet; the row follows in the
  // next statement. Both must be there before the attach, which links the row and copies the
  // history into the task.
  ok(db_commands::db_session_messages_replace(db_path, "s1",
                                              R"([{"sortIndex":0,"itemId":"m","kind":"k","payloadJson":"x"}])"));
  exec("INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 'x', 'x')");

  ordered_json context = ok(db_task_attach_primary_branch(db_path, id, "ws", "s1", "br_1"));
  EXPECT_EQ(context["task"]["status"], "active");
  ASSERT_EQ(context["repos"].size(), 1u);
  // The checkout id is the branch id, and the repository is found through the branch, since the
  // call names no repository. The agent status starts as "running" here, whereas a plain
  // db_task_attach_repo below gives "pending".
  EXPECT_EQ(context["repos"][0].dump(),
            R"({"taskId":")" + id +
                R"(","repoId":"repo_1","checkoutId":"br_1","workspaceId":"ws","sessionId":"s1","role":"primary",)"
                R"("agentStatus":"running","automationStatus":"idle","prNumber":null,"prUrl":null,"prStatus":null,)"
                R"("repoName":"name-of-repo_1"})");
  EXPECT_EQ(scalar("SELECT task_id FROM sessions WHERE id = 's1'"), id);
  // The snapshot now holds the session's history.
  json messages = ok(db_task_messages(db_path, id));
  ASSERT_EQ(messages.size(), 1u);
  // The stored message had no sessionId; the copy in the task carries one, so its origin can be
  // told.
  EXPECT_EQ(messages[0]["sessionId"], "s1");
  EXPECT_EQ(ok(db_task_list_sessions(db_path, id)), json::array({"s1"}));
  EXPECT_EQ(ok(db_task_get_by_workspace(db_path, "ws"))["task"]["id"], id);
  EXPECT_EQ(ok(db_task_get_by_workspace(db_path, "other")), nullptr);
}

TEST_F(Tasks, AttachRepoAgainKeepsWhatIsNotGiven) {
  std::string id = create();
  // A session id of spaces counts as not given and is stored as NULL.
  task::db::RepoAttachment first{.checkout_id = "br_1", .workspace_id = "ws-1", .session_id = "  "};
  ok(db_task_attach_repo(db_path, id, "repo_a", first, std::string("primary")));
  auto conn = connection();
  // Gives the row pull-request facts and an error, so that the second attach and the later status
  // update have something to keep or clear.
  ASSERT_TRUE(task::db::update_task_repo_automation(
      conn, id, "repo_a", {.automation_status = "pr_created", .pr_number = 12, .pr_url = "u", .last_error = "e"}));
  ok(db_task_repo_update_agent_status(db_path, id, "repo_a", "done"));

  // The blank workspace and the absent checkout keep their stored values, "ws-1" and "br_1". Role
  // and agent status are not kept: "primary" turns into "secondary" and "done" into "pending". The
  // automation columns are untouched.
  ordered_json context = ok(db_task_attach_repo(db_path, id, "repo_a", {.workspace_id = " "}, std::nullopt));
  const auto& repo = context["repos"][0];
  EXPECT_EQ(repo["workspaceId"], "ws-1");
  EXPECT_EQ(repo["checkoutId"], "br_1");
  EXPECT_EQ(repo["sessionId"], nullptr);
  EXPECT_EQ(repo["role"], "secondary");
  EXPECT_EQ(repo["agentStatus"], "pending");
  EXPECT_EQ(repo["automationStatus"], "pr_created");
  EXPECT_EQ(repo["prNumber"], 12);
  // No repos row was seeded for repo_a. Attaching works without one, and the name reads as null.
  EXPECT_EQ(repo["repoName"], nullptr);

  // Only a new automation status: the pull-request facts stay, the last error is cleared.
  ok(db_task_repo_update_automation(db_path, id, "repo_a", {.automation_status = "idle"}));
  // rows() reads columns as text, so the number 12 comes back as "12" and the cleared error as
  // nullopt.
  auto row = rows("SELECT automation_status, pr_number, pr_url, last_error FROM task_repos", 4).at(0);
  EXPECT_EQ(row, (std::vector<std::optional<std::string>>{"idle", "12", "u", std::nullopt}));

  // Primary rows come before secondary ones.
  ok(db_task_attach_repo(db_path, id, "repo_b", {}, std::string("primary")));
  ordered_json repos = ok(db_task_list_repos(db_path, id));
  ASSERT_EQ(repos.size(), 2u);
  // repo_b was attached last but is primary; repo_a became secondary in the second attach.
  EXPECT_EQ(repos[0]["repoId"], "repo_b");

  // The error arises after the repository row is written: repo_c is still listed under task_none
  // afterwards. A caller cannot take this error to mean that nothing changed.
  auto missing = db_task_attach_repo(db_path, "task_none", "repo_c", {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Task row missing after attach_repo");
  EXPECT_EQ(ok(db_task_list_repos(db_path, "task_none")).size(), 1u);
}

TEST_F(Tasks, TitlesForWorkspacesTakeTheNewestTaskThatHasNotFailed) {
  std::string older = create("older");
  std::string newer = create("newer");
  for (const auto& id : {older, newer}) ok(db_task_attach_repo(db_path, id, "r", {.workspace_id = "ws"}, std::nullopt));
  // Both times are set by hand because two tasks made in quick succession could carry the same
  // timestamp, which would leave the order open.
  exec("UPDATE tasks SET updated_at = '2024-01-01 00:00:00' WHERE id = '" + older + "';"
       "UPDATE tasks SET updated_at = '2024-01-02 00:00:00' WHERE id = '" + newer + "'");
  EXPECT_EQ(ok(db_task_titles_for_workspaces(db_path, {})), ordered_json::array());
  ordered_json titles = ok(db_task_titles_for_workspaces(db_path, {"ws", "nobody"}));
  // Two tasks share "ws" but one title comes back, and "nobody", which has no task, gets no entry.
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0]["taskId"], newer);
  EXPECT_EQ(titles[0]["title"], "newer");

  // With the newest task failed, the choice falls back to the older one instead of leaving the
  // workspace without a title.
  ok(db_task_update_status(db_path, newer, "failed"));
  titles = ok(db_task_titles_for_workspaces(db_path, {"ws"}));
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0]["taskId"], older);
}

TEST_F(Tasks, CloudTasksNewestFirst) {
  // Has no environment, so the cloud list must leave it out.
  ok(db_task_create(db_path, "local", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  std::string first = ok(db_task_create(db_path, "one", std::nullopt, std::string("cloud"), std::string("r1"),
                                        std::nullopt))["id"];
  std::string second = ok(db_task_create(db_path, "two", std::nullopt, std::string("cloud"), std::nullopt,
                                         std::nullopt))["id"];
  // The CASE supplies the last digit: the first cloud task gets 2024-01-01, and the other rows,
  // the local task included, get 2024-01-02.
  exec("UPDATE tasks SET created_at = '2024-01-0' || CASE id WHEN '" + first + "' THEN '1' ELSE '2' END");
  auto conn = connection();
  ASSERT_TRUE(task::db::merge_task_metadata(conn, second, json{{"prUrl", "https://pr"}}));

  ordered_json cloud = ok(db_task_list_cloud(db_path));
  ASSERT_EQ(cloud.size(), 2u);
  // The address merged into the metadata above appears in the list, and a repository name that was
  // not given reads as null.
  EXPECT_EQ(cloud[0].dump(), R"({"id":")" + second +
                                 R"(","title":"two","status":"spawning","repoName":null,"prUrl":"https://pr",)"
                                 R"("createdAt":"2024-01-02"})");
  EXPECT_EQ(cloud[1]["repoName"], "r1");
}

TEST_F(Tasks, MessagesReplaceStoresTheNormalisedArray) {
  std::string id = create();
  ok(db_task_messages_replace(db_path, id, R"([ { "b" : 1 , "a" : "é" } , 2 ])"));
  // The text is parsed and written anew: spaces go, keys are sorted, and "é" stays as it is
  // instead of becoming an escape.
  EXPECT_EQ(scalar("SELECT messages_json FROM tasks"), R"([{"a":"é","b":1},2])");
  EXPECT_EQ(ok(db_task_messages(db_path, id)), json::parse(R"([{"a":"é","b":1},2])"));

  // Valid JSON that is not an array is refused, with the argument named in the error, and the
  // earlier list stays.
  auto refused = db_task_messages_replace(db_path, id, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("items_json: ", 0), 0u);
  EXPECT_EQ(scalar("SELECT messages_json FROM tasks"), R"([{"a":"é","b":1},2])");
}

TEST_F(Tasks, MessageListReadingRule) {
  std::string id = create();
  auto conn = connection();
  struct Case {
    std::optional<std::string> stored;
    std::vector<json> read;
  };
  // Only a stored array yields values, and its elements need not be objects. NULL, blanks, an
  // object and broken text read as an empty list, not as an error.
  for (const auto& [stored, read] : std::initializer_list<Case>{
           {std::nullopt, {}},
           {"  ", {}},
           {"{}", {}},
           {"not json", {}},
           {R"([1,"a"])", {1, "a"}},
       }) {
    exec("UPDATE tasks SET messages_json = " + (stored ? "'" + *stored + "'" : std::string("NULL")));
    auto values = task::db::list_task_message_values(conn, id);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, read) << stored.value_or("NULL");
  }
  EXPECT_EQ(*task::db::list_task_message_values(conn, "task_none"), std::vector<json>{});
  // Success here does not show that the task exists: writing to an unknown id is no error.
  EXPECT_TRUE(task::db::set_task_messages_json(conn, "task_none", "[1]"));
}

TEST_F(Tasks, SupervisorStateRoundTrips) {
  std::string id = create();
  EXPECT_EQ(ok(db_task_get_supervisor_state(db_path, id)), nullptr);
  auto state = task::supervisor_state_from_json(json{{"turnCount", 3}});
  ASSERT_TRUE(state);
  ok(db_task_update_supervisor_state(db_path, id, *state));
  // Stored keys are sorted and the unset phase and status are written as null. The answer in the
  // next check has its own order, with turnCount first.
  EXPECT_EQ(metadata(id), R"({"handoff":true,"supervisor":{"phase":null,"status":null,"turnCount":3}})");
  EXPECT_EQ(ok(db_task_get_supervisor_state(db_path, id)).dump(), R"({"turnCount":3,"phase":null,"status":null})");

  // The unknown key "extra" is dropped, the missing turnCount becomes 0, and lastResponse may be
  // any JSON, here an array.
  state = task::supervisor_state_from_json(
      json{{"phase", "review"}, {"status", nullptr}, {"lastResponse", json::array({1, "x"})}, {"extra", 1}});
  ASSERT_TRUE(state);
  ok(db_task_update_supervisor_state(db_path, id, *state));
  EXPECT_EQ(ok(db_task_get_supervisor_state(db_path, id)).dump(),
            R"({"turnCount":0,"phase":"review","status":null,"lastResponse":[1,"x"]})");
  EXPECT_EQ(json::parse(*metadata(id))["handoff"], true);

  // A null lastResponse equals an absent one, so the key is not written. The array saved before is
  // gone too: the supervisor state is replaced as a whole, while handoff beside it is kept.
  state = task::supervisor_state_from_json(json{{"lastResponse", nullptr}});
  ASSERT_TRUE(state);
  ok(db_task_update_supervisor_state(db_path, id, *state));
  EXPECT_FALSE(json::parse(*metadata(id))["supervisor"].contains("lastResponse"));
}

TEST_F(Tasks, SupervisorStateRefusesMalformedValues) {
  // turnCount must be a whole number from 0 to 4294967295, the largest 32-bit unsigned value;
  // 4294967296 is one too many. An explicit null is refused although a missing key is fine.
  for (const char* value : {R"({"turnCount":-1})", R"({"turnCount":1.5})", R"({"turnCount":4294967296})",
                            R"({"turnCount":"3"})", R"({"turnCount":null})", R"({"phase":3})", R"({"status":[]})",
                            R"([])", R"(null)"}) {
    EXPECT_FALSE(task::supervisor_state_from_json(json::parse(value))) << value;
  }
  EXPECT_TRUE(task::supervisor_state_from_json(json::parse(R"({"turnCount":4294967295})")));
  EXPECT_TRUE(task::supervisor_state_from_json(json::object()));
}

TEST_F(Tasks, StoredSupervisorStateFallsBackToTheOlderKey) {
  std::string id = create();
  struct Case {
    const char* stored;
    json read;
  };
  // The older key "orchestrator" is read just when "supervisor" is absent. A supervisor that is
  // null or malformed, such as turnCount -4, gives null and does not fall back.
  for (const auto& [stored, read] : std::initializer_list<Case>{
           {R"({"orchestrator":{"turnCount":2,"phase":"p"}})", json::parse(R"({"turnCount":2,"phase":"p","status":null})")},
           {R"({"supervisor":null,"orchestrator":{"turnCount":2}})", nullptr},
           {R"({"supervisor":{"turnCount":-4}})", nullptr},
           {R"({"supervisor":{"turnCount":1},"orchestrator":{"turnCount":2}})",
            json::parse(R"({"turnCount":1,"phase":null,"status":null})")},
       }) {
    exec("UPDATE tasks SET metadata_json = '" + std::string(stored) + "'");
    // Converting to plain json makes the comparison independent of key order.
    EXPECT_EQ(json(ok(db_task_get_supervisor_state(db_path, id))), read) << stored;
  }
  // Writing leaves the older key alone.
  ok(db_task_update_supervisor_state(db_path, id, {}));
  // The last case left both keys in the row, so this shows that the write changed one and kept the
  // other.
  EXPECT_TRUE(json::parse(*metadata(id)).contains("orchestrator"));
}

TEST_F(Tasks, CloudRunEventsAreStoredOnce) {
  std::string id = create();
  auto conn = connection();
  json event = {{"taskId", id}, {"type", "run.status"}, {"status", "running"}};
  ASSERT_TRUE(task::db::append_cloud_run_event(conn, id, event));
  // Repeating an event is a success that stores nothing, and so is a value that is not an object.
  // A caller cannot tell either from a real append.
  ASSERT_TRUE(task::db::append_cloud_run_event(conn, id, event));
  ASSERT_TRUE(task::db::append_cloud_run_event(conn, id, "not an object"));
  EXPECT_EQ(ok(db_task_messages(db_path, id)), json::array({event}));

  // An integer and a fractional number of the same value are different events.
  ASSERT_TRUE(task::db::append_cloud_run_event(conn, id, json{{"n", 1}}));
  // The JSON library's == treats 1 and 1.0 as equal, so finding duplicates with it would lose this
  // event. The total is three: the status event, 1 and 1.0.
  ASSERT_TRUE(task::db::append_cloud_run_event(conn, id, json{{"n", 1.0}}));
  ASSERT_TRUE(task::db::append_cloud_run_event(conn, id, json{{"n", 1}}));
  EXPECT_EQ(ok(db_task_messages(db_path, id)).size(), 3u);

  ASSERT_TRUE(task::db::append_cloud_run_event(conn, "task_none", event));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tasks"), "1");

  // Replaces the three stored events instead of adding to them.
  ASSERT_TRUE(task::db::replace_cloud_run_events(conn, id, {json{{"b", 2}, {"a", 1}}}));
  EXPECT_EQ(scalar("SELECT messages_json FROM tasks"), R"([{"a":1,"b":2}])");
}

// Appending and merging both read JSON, change it and write it back. If two writers could
// interleave between the read and the write, one change would vanish, and the counts below would
// fall short.
TEST_F(Tasks, ConcurrentWritersLoseNothing) {
  std::string id = create();
  constexpr int kWriters = 8;
  constexpr int kEventsEach = 5;
  std::vector<std::thread> writers;
  // Atomic because the threads count into it; the assertions wait until all have joined.
  std::atomic<int> failures = 0;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      // Each thread opens its own connection, so the writers meet in the database, not in a shared
      // object.
      auto conn = db::Connection::open(db_path);
      if (!conn) {
        ++failures;
        return;
      }
      for (int n = 0; n < kEventsEach; ++n) {
        if (!task::db::append_cloud_run_event(*conn, id, json{{"writer", writer}, {"n", n}})) ++failures;
        // Each writer has its own key, so a value lost to another writer's merge shows as missing
        // or stale.
        if (!task::db::merge_task_metadata(*conn, id, json{{"w" + std::to_string(writer), n}})) ++failures;
      }
    });
  }
  for (auto& thread : writers) thread.join();
  EXPECT_EQ(failures, 0);
  // 8 writers with 5 distinct events each make 40; the writer and n fields keep them from being
  // dropped as duplicates.
  EXPECT_EQ(ok(db_task_messages(db_path, id)).size(), static_cast<std::size_t>(kWriters * kEventsEach));
  json stored = json::parse(*metadata(id));
  for (int writer = 0; writer < kWriters; ++writer) {
    // n runs from 0 to 4, so the last merge of each writer leaves 4.
    EXPECT_EQ(stored["w" + std::to_string(writer)], kEventsEach - 1) << writer;
  }
}

}  // namespace
