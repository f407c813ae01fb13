// Record sync, the supervisor calls and the repository set-up against a loopback stub of the cloud services.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/augment.h"
#include "cloud/auth.h"
#include "sync/cloud_runtime.h"
#include "cloud/supervisor.h"
#include "sync/sync.h"
#include "core/text.h"
#include "db/db.h"
#include "db/schema.h"
#include "fixture.h"
#include "support/git_repo.h"
#include "support/loopback_port.h"

namespace cloud_test {
namespace {

using json = nlohmann::json;

// The cloud commands with cloud services on, the sync and agent-loop addresses on the stub, and the log lines
// of the background work collected.
class CloudServices : public CloudCommands {
 protected:
  void SetUp() override {
    CloudCommands::SetUp();
    state_->settings.cloud_enabled = true;
    cloud_runtime::install_account(state_);
    // The sink that was set before is kept so that TearDown can put it back. Each line gets "W "
    // or "I " in front, which lets one list of texts check level and wording together.
    previous_sink_ = cloud_runtime::set_log_sink(
        [this](cloud_runtime::Level level, std::string_view, std::string_view line) {
          std::lock_guard lock(log_mutex_);
          log_.push_back(std::string(level == cloud_runtime::Level::Warning ? "W " : "I ") + std::string(line));
        });
    ASSERT_TRUE(db::schema::init_file(state_->db_path));
  }
  void TearDown() override {
    // Background work may still write to the sink, which uses this fixture, so it has to finish
    // before the sink and the account are taken away.
    cloud_runtime::wait_idle();
    cloud_runtime::set_log_sink(std::move(previous_sink_));
    cloud_runtime::install_account(nullptr);
    CloudCommands::TearDown();
  }

  std::vector<std::string> log() {
    // Waiting first makes the list complete. It must happen before the lock is taken, since the
    // work waited for needs the same mutex to log its lines and the two would block each other.
    cloud_runtime::wait_idle();
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // A failed ASSERT leaves this helper but not the test that called it, which then goes on without
  // the row; the statement is printed so that the cause can be found.
  void sql(const std::string& statement) {
    auto conn = db::Connection::open(state_->db_path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(statement)) << statement;
  }

  // Repository r1, its branch b1 (pull request 42) and session s1 of b1.
  void seed_rows() {
    // 'c' and 'u' stand in for the two timestamps and are looked for again in the payloads sent.
    sql("INSERT INTO repos (id, name, remote_url, default_branch, root_path, created_at, updated_at) "
        "VALUES ('r1', 'demo', 'https://example.com/demo.git', 'main', '/tmp/demo', 'c', 'u')");
    // The branch already names s1 as its active session; the session row itself is written when a
    // test calls db_session_create.
    sql("INSERT INTO branches (id, repo_id, workspace_id, branch_name, root_path, kind, is_deleted, pr_number, "
        "active_session_id, created_at, updated_at, metadata_json) "
        "VALUES ('b1', 'r1', 'w1', 'feature', '/tmp/demo', 'worktree', 0, 42, 's1', 'c', 'u', '{}')");
  }

  std::vector<json> sync_bodies() {
    std::vector<json> bodies;
    for (const auto& request : api_.requests()) {
      if (request.path() == "/api/v1/sync") bodies.push_back(json::parse(request.body));
    }
    return bodies;
  }

  // The sync address is a complete one, the agent-loop address a base to which paths are added.
  // Its trailing slash must not be doubled, as the stub's routes begin with a single one.
  testkit::ScopedEnv services_env_{{"KORVANTH_SYNC_URL", api_.url() + "/api/v1/sync"},
                                   {"KORVANTH_AGENT_LOOP_URL", api_.url() + "/"}};
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  cloud_runtime::LogSink previous_sink_;
};

// ---- Record sync ----

TEST_F(CloudServices, SessionWriteSyncsTheSessionThenTheParentsTheServerAsksFor) {
  sign_in();
  seed_rows();
  // The session's chain asks for the branch, the branch for its repository, which asks for a project.
  api_.handle([](const testkit::HttpExchange& request) -> testkit::HttpReply {
    const auto body = json::parse(request.body);
    const std::string table = body["tableToUpdate"];
    // The names come with spaces around them, and the chain still has to find table and row.
    if (table == "sessions") return {.body = R"({"needParentSync":true,"parentDataToSync":{"table":" branches ","id":" b1 "}})"};
    if (table == "branches") return {.body = R"({"needParentSync":true,"parentDataToSync":{"table":"repos","id":"r1"}})"};
    if (table == "repos") return {.body = R"({"needParentSync":true,"parentDataToSync":{"table":"projects","id":"p1"}})"};
    // Reached for the projects. A blank body is a valid answer that asks for nothing more, so the
    // chain ends without a warning.
    return {.body = "  \n"};
  });
  const auto created = call("db_session_create", R"({"branchId":"b1","sessionId":"s1","model":"m"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Besides checking for warnings, log() waits for both chains to end. The requests counted below
  // are complete because of it, so this line has to stay ahead of them.
  EXPECT_EQ(log(), std::vector<std::string>{});

  // db_session_create starts two chains (the session's and the branch's); take the session's steps.
  std::vector<std::string> tables;
  for (const auto& request : api_.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer access-1");
    EXPECT_EQ(request.header("content-type"), "application/json");
  }
  const auto bodies = sync_bodies();
  for (const auto& body : bodies) tables.push_back(body["tableToUpdate"]);
  // The session's chain sends sessions, branches, repos and projects; the branch's chain starts
  // one step later. That makes one request for the session and two for each of the other tables.
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "sessions"), 1);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "branches"), 2);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "repos"), 2);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "projects"), 2);

  for (const auto& request : api_.requests()) {
    const auto body = json::parse(request.body);
    // The raw body is compared, because parsing it would lose the order of the keys. The value of
    // updated_at is copied from the request itself and so is not checked.
    if (body["tableToUpdate"] == "branches") {
      // The key order of the payload, NULL columns left out, the integer and boolean columns typed.
      EXPECT_EQ(request.body,
                R"({"tableToUpdate":"branches","data":{"id":"b1","project_id":"","repo_id":"r1","active_session_id":"s1",)"
                R"("created_at":"c","updated_at":)" + body["data"]["updated_at"].dump() +
                    R"(,"branch_name":"feature","pr_number":42,"metadata_json":"{}","kind":"worktree",)"
                    R"("root_path":"/tmp/demo","is_deleted":false}})");
    }
    if (body["tableToUpdate"] == "repos") {
      // Dumping the parsed data sorts its keys, so this checks the members and their values but
      // not the order they were sent in.
      EXPECT_EQ(body["data"].dump(),
                R"({"created_at":"c","default_branch":"main","id":"r1","name":"demo","project_id":"",)"
                R"("remote_url":"https://example.com/demo.git","updated_at":"u"})");
    }
    // No project row is seeded here; the payload sent for p1 has the name "Repos" and empty
    // timestamps.
    if (body["tableToUpdate"] == "projects") {
      EXPECT_EQ(request.body,
                R"({"tableToUpdate":"projects","data":{"id":"p1","name":"Repos","created_at":"","updated_at":""}})");
    }
    if (body["tableToUpdate"] == "sessions") {
      EXPECT_EQ(body["data"]["branch_id"], "b1");
      EXPECT_EQ(body["data"]["model"], "m");
      EXPECT_FALSE(body["data"].contains("status"));
    }
  }
}

TEST_F(CloudServices, AServiceThatIsDownLeavesTheLocalRowWrittenAndLogsOneLinePerChain) {
  sign_in();
  seed_rows();
  // Nothing listens on the port just found free, so the connection fails at once. This value hides
  // the fixture's sync address until the test ends.
  testkit::ScopedEnv down("KORVANTH_SYNC_URL", "http://127.0.0.1:" + std::to_string(testkit::free_loopback_port()) + "/api/v1/sync");
  const auto created = call("db_session_create", R"({"branchId":"b1","sessionId":"s1"})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto conn = db::Connection::open(state_->db_path);
  ASSERT_TRUE(conn);
  // The sync runs beside the local write, so its failure leaves both the command's success and the
  // new row as they are.
  EXPECT_EQ(conn->query_text("SELECT branch_id FROM sessions WHERE id = 's1'").value(), "b1");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 2u);  // the session's chain and the branch's
  // The two chains run independently, so either line may come first.
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("W sync sessions failed: sync request failed: ") ||
                line.starts_with("W sync branches failed: sync request failed: "))
        << line;
  }
}

TEST_F(CloudServices, ChainEndings) {
  seed_rows();
  struct Case {
    std::string name;
    bool signed_in;
    testkit::HttpReply reply;
    std::string table;
    std::string id;
    std::size_t requests;
    std::vector<std::string> log;
  };
  // A parent is followed when it is asked for and named with an id that is not blank; anything
  // less ends the chain quietly. Table names are compared with their case, so "Repos" is unknown.
  // The id given by the caller is not trimmed: " r1" finds no row and is logged, while a blank one
  // is ignored without a line.
  const std::vector<Case> cases = {
      {"parent asked without naming one", true, {.body = R"({"needParentSync":true})"}, "repos", "r1", 1, {}},
      {"parent named but not asked for", true,
       {.body = R"({"needParentSync":false,"parentDataToSync":{"table":"repos","id":"r1"}})"}, "repos", "r1", 1, {}},
      {"blank parent id", true, {.body = R"({"needParentSync":true,"parentDataToSync":{"table":"repos","id":" "}})"},
       "repos", "r1", 1, {}},
      {"unknown parent table", true,
       {.body = R"({"needParentSync":true,"parentDataToSync":{"table":"Repos","id":"r1"}})"}, "branches", "b1", 1,
       {"W sync branches failed: unknown sync table: Repos"}},
      {"refused", true, {.status = 401, .body = " expired \n", .content_type = "text/plain"}, "repos", "r1", 1,
       {"W sync repos failed: sync failed (401 Unauthorized): expired"}},
      {"answer of another shape", true, {.body = R"({"needParentSync":null})"}, "repos", "r1", 1,
       {"W sync repos failed: sync response parse failed: …"}},
      {"missing row", true, {}, "repos", " r1", 0, {"W sync repos failed: load repo for sync: no row with this id"}},
      {"signed out", false, {}, "repos", "r1", 0, {"W sync repos failed: No refresh token in keychain"}},
      {"blank id", true, {}, "repos", "  ", 0, {}},
  };
  for (const auto& c : cases) {
    // A stub of its own for each row lets the request count start at zero.
    testkit::StubHttpServer api;
    api.route("POST", "/api/v1/sync", c.reply);
    testkit::ScopedEnv env("KORVANTH_SYNC_URL", api.url() + "/api/v1/sync");
    if (c.signed_in) sign_in();
    record_sync::spawn_sync_task(state_->db_path, c.table, c.id, c.table);
    auto lines = log();
    {
      // Empties the list for the next row. log() has already waited for the work, so no line of
      // this row can arrive later.
      std::lock_guard lock(log_mutex_);
      log_.clear();
    }
    EXPECT_EQ(api.requests().size(), c.requests) << c.name;
    ASSERT_EQ(lines.size(), c.log.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.log[i].ends_with("…")) {
        // The closing mark is three bytes long in UTF-8, and what it stands for is a parser
        // message that is not compared.
        EXPECT_TRUE(lines[i].starts_with(c.log[i].substr(0, c.log[i].size() - 3))) << c.name << ": " << lines[i];
      } else {
        EXPECT_EQ(lines[i], c.log[i]) << c.name;
      }
    }
    // Each row begins without a session, so the signed-out one does not inherit the session of the
    // row before it.
    ASSERT_TRUE(keychain::auth_delete_session(*store_));
  }
}

TEST_F(CloudServices, NothingIsSentWhileCloudServicesAreOff) {
  sign_in();
  seed_rows();
  {
    // The setting is changed under its mutex, because the bridge may read it from other threads.
    std::lock_guard lock(state_->settings_mutex);
    state_->settings.cloud_enabled = false;
  }
  ASSERT_EQ(call("db_session_create", R"({"branchId":"b1","sessionId":"s1"})").status, 200);
  // These two calls go past the commands and start the background work directly, so the switch has
  // to hold there as well.
  record_sync::spawn_sync_branch_for_workspace(state_->db_path, "w1");
  augment::spawn_setup_repo_namespace(state_->db_path, "w1", data_.path().string());
  const auto verified =
      call("task_supervisor_user_verifications", R"({"repoId":"r","taskId":"t","verifications":["check"]})");
  // Verifications are sent in the background, so with the services off the call still answers
  // null. The turn has a result to return and therefore fails with a message.
  EXPECT_EQ(verified.body, "null");
  const auto turn = call("task_supervisor_turn", R"({"repoId":"r","taskId":"t","userPrompt":"go"})");
  EXPECT_EQ(turn.status, 400);
  EXPECT_NE(turn.body.find("cloud services are off"), std::string::npos) << turn.body;
  // Waits for all background work, which makes the check for no requests after it meaningful.
  EXPECT_EQ(log(), std::vector<std::string>{});
  EXPECT_TRUE(api_.requests().empty());
}

// ---- Supervisor turn ----

TEST_F(CloudServices, TurnSendsTrackedThenUntrackedDiffSectionsAndAnswersTheInterfaceForm) {
  sign_in();
  testkit::GitRepo repo(data_.path() / "repo");
  // The files are written with b before a, while the diff must list them by name.
  repo.write("b.txt", "one\n");
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  // After the commit a.txt and b.txt are changed tracked files and new.txt is an untracked one,
  // which gives the two groups of sections in the diff.
  repo.write("b.txt", "two\n");
  repo.write("a.txt", "two\n");
  repo.write("new.txt", "fresh\n");
  repo.write("blank.txt", "");
  {
    // Registers the repository as a workspace by hand, so that the "ws" in the arguments leads to
    // its folder.
    std::lock_guard lock(state_->workspaces_mutex);
    types::WorkspaceEntry entry;
    entry.id = "ws";
    entry.name = "repo";
    entry.path = repo.path().string();
    state_->workspaces["ws"] = entry;
  }
  repo.write("shot.png", "PNGDATA");
  // The service answers with snake_case names and few members. The interface form uses camelCase,
  // fills the absent members with null, zero or empty values and drops "extra".
  api_.route("POST", "/v1/agent-loop/turn", {.body = R"({"task_id":"t","phase":"plan","status":"active","extra":[1,{}]})"});
  const auto answer = call("task_supervisor_turn",
                           json{{"repoId", " r "}, {"taskId", "t"}, {"workspaceId", "ws"}, {"userPrompt", " go "},
                                {"modelOutput", "  "}, {"images", {" " + (repo.path() / "shot.png").string(), "data:image/gif;base64,R0"}}}
                               .dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"taskId":"t","phase":"plan","status":"active","promptToClient":null,"selectedAspects":[],"taskType":"",)"
            R"("turnCount":0,"taskObjective":"","implementationChecklist":[],"testChecklist":[],"verificationItems":[],)"
            R"("metrics":{"serverLlmCalls":0,"serverInputTokens":0,"serverOutputTokens":0,"clientTurns":0,)"
            R"("firstAttemptCorrect":null},"action":null})");
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = json::parse(requests[0].body);
  // Parsing sorts the keys, so this list shows which ones are there. The order actually sent is
  // checked on the raw text below. The blank modelOutput is left out and so does not clash with
  // the prompt, and the workspace id is not sent either.
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"diff", "images", "interrupted", "repo_id", "task_id", "user_prompt"}));
  EXPECT_TRUE(requests[0].body.starts_with(R"({"diff":)")) << "keys are sent sorted";
  EXPECT_EQ(body["repo_id"], "r");
  EXPECT_EQ(body["user_prompt"], "go");
  EXPECT_EQ(body["interrupted"], false);
  // The file is sent as a data URL, with the type taken from its name: the seven bytes of PNGDATA
  // are no real image and become UE5HREFUQQ==. An image that is a data URL already goes through
  // unchanged.
  EXPECT_EQ(body["images"], json({"data:image/png;base64,UE5HREFUQQ==", "data:image/gif;base64,R0"}));
  const std::string diff = body["diff"];
  // Each section has a heading with the file's name and is set apart from the one before by a
  // blank line. The first must begin at position 0, with nothing ahead of it.
  const auto a = diff.find("=== a.txt ===\ndiff --git a/a.txt b/a.txt");
  const auto b = diff.find("\n\n=== b.txt ===\ndiff --git a/b.txt b/b.txt");
  const auto fresh = diff.find("\n\n=== new.txt ===\ndiff --git a/new.txt b/new.txt\nnew file mode 100644");
  EXPECT_EQ(a, 0u) << diff;
  EXPECT_NE(b, std::string::npos) << diff;
  EXPECT_NE(fresh, std::string::npos) << diff;
  EXPECT_LT(b, fresh);
  EXPECT_EQ(diff, std::string(text::trim(diff)));
}

TEST_F(CloudServices, TurnChecksAndServiceErrors) {
  sign_in();
  const std::string outside = (data_.path() / "secret.png").string();
  // The file exists, so it is turned down for where it lies and not because it cannot be read. The
  // stream closes at the end of this statement.
  std::ofstream(outside) << "x";
  struct Case {
    std::string name;
    json args;
    testkit::HttpReply reply;
    int status;
    std::string answer;
  };
  // Blank values count as missing, so " " as prompt selects no mode. In the last row column 15 is
  // the closing brace of {"task_id":"t"}, where the reader learns that "phase" will not come.
  const std::vector<Case> cases = {
      {"blank repository", {{"repoId", " "}, {"taskId", "t"}, {"userPrompt", "go"}}, {}, 400,
       "task supervisor: repo_id is required"},
      {"blank task", {{"repoId", "r"}, {"taskId", ""}, {"userPrompt", "go"}}, {}, 400,
       "task supervisor: task_id is required"},
      {"both modes", {{"repoId", "r"}, {"taskId", "t"}, {"userPrompt", "go"}, {"modelOutput", "done"}}, {}, 400,
       "task supervisor: user_prompt and model_output are mutually exclusive"},
      {"neither mode", {{"repoId", "r"}, {"taskId", "t"}, {"userPrompt", " "}}, {}, 400,
       "task supervisor: user_prompt or model_output is required"},
      {"image outside the workspace and the cache", {{"repoId", "r"}, {"taskId", "t"}, {"images", {outside}}}, {}, 400,
       "task supervisor: image path refused (only image files inside the workspace or the image cache are sent): " +
           outside},
      {"refused", {{"repoId", "r"}, {"taskId", "t"}, {"modelOutput", "done"}},
       {.status = 500, .body = " boom \n", .content_type = "text/plain"}, 400,
       "task supervisor failed (500 Internal Server Error): boom"},
      {"not a turn", {{"repoId", "r"}, {"taskId", "t"}, {"modelOutput", "done"}}, {.body = R"({"task_id":"t"})"}, 400,
       R"(task supervisor parse error: missing field `phase` at line 1 column 15; body={"task_id":"t"})"},
  };
  for (const auto& c : cases) {
    api_.route("POST", "/v1/agent-loop/turn", c.reply);
    const auto got = call("task_supervisor_turn", c.args.dump());
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_EQ(got.body, c.answer) << c.name;
  }
  // The two sent are the reply with status 500 and the one that is not a turn.
  EXPECT_EQ(api_.count("/v1/agent-loop/turn"), 2u) << "only the calls that passed their checks were sent";
}

TEST(SupervisorRecords, TurnResponseReading) {
  struct Case {
    std::string body;
    std::string error;  // a part of the error text; empty: read
  };
  // The three members a turn cannot do without; most rows add to them the one member they examine.
  const std::string head = R"("task_id":"t","phase":"p","status":"s")";
  // "verification_list" is a second name for "verification_items", so giving both is a duplicate.
  // turn_count has to fit 32 bits without a sign: 4294967295 is read, one more is refused, and so
  // is a fraction. Null is accepted for the action and the prompt but not for the metrics. In the
  // array form three values are too few, while a fourth, even null, is enough.
  const std::vector<Case> cases = {
      {"{" + head + R"(,"verification_list":[{}]})", ""},
      {"{" + head + R"(,"verification_list":[],"verification_items":[]})", "duplicate field `verification_items`"},
      {"{" + head + R"(,"metrics":null})", "invalid type: null, expected struct Metrics"},
      {"{" + head + R"(,"turn_count":4294967295})", ""},
      {"{" + head + R"(,"turn_count":4294967296})", "u32"},
      {"{" + head + R"(,"turn_count":2.5})", "u32"},
      {"{" + head + R"(,"action":null,"prompt_to_client":null})", ""},
      {"{" + head + R"(,"implementation_checklist":[{"id":"1","description":"d","status":"s"}]})",
       "missing field `source`"},
      // Keys the records do not define are skipped at any level, however often they occur.
      {R"({"x":1,"x":{"y":[null]},)" + head + R"(,"metrics":{"z":null,"z":2},"x":[]})", ""},
      // The array form: values in field order, trailing ones left off where the record allows it.
      {R"(["t","p","s",null])", ""},
      {R"(["t","p","s"])", "invalid length 3, expected struct TurnResponse with 13 elements at line 1 column 13"},
      {R"(["t","p","s",null,[],"",0,"",[],[],[],{},null,"extra"])",
       "trailing elements, expected struct TurnResponse with 13 elements"},
      {"{" + head + R"(,"metrics":[1,2,3,4]})", "invalid length 4, expected struct Metrics with 5 elements"},
      {"{" + head + R"(,"implementation_checklist":[["1","d","s"]]})",
       "invalid length 3, expected struct ChecklistItem with 4 elements"},
      {"{" + head + R"(,"test_checklist":[["1","unit","d",null]]})",
       "invalid length 4, expected struct TestItem with 5 elements"},
      {"{" + head + R"(,"verification_items":[[],[null]]})", "invalid type: null, expected a string"},
      {R"("t")", R"(invalid type: string "t", expected struct TurnResponse)"},
  };
  for (const auto& c : cases) {
    const auto read = json_read::read_text<supervisor::TurnResponse>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.body << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.body << ": " << read.error();
    }
  }
  auto aliased = json_read::read_text<supervisor::TurnResponse>(
      R"({"verification_list":[{"id":"v"}],"task_id":"t","phase":"p","status":"s"})");
  ASSERT_TRUE(aliased);
  // The value given under the second name ends up in the ordinary field.
  EXPECT_EQ(aliased->verification_items.at(0).id, "v");

  // The array form reads into the same record as the object form, also for nested records.
  auto from_array = json_read::read_text<supervisor::TurnResponse>(
      R"(["t","p","s","go",["a"],"fix",2,"goal",[["1","d","open","agent"]],[["2","unit","d",null,"open"]],)"
      R"([["3"]],[1,2,3,4,true],"raise_pr"])");
  ASSERT_TRUE(from_array) << from_array.error();
  auto from_object = json_read::read_text<supervisor::TurnResponse>(
      R"({"task_id":"t","phase":"p","status":"s","prompt_to_client":"go","selected_aspects":["a"],"task_type":"fix",)"
      R"("turn_count":2,"task_objective":"goal","implementation_checklist":[{"id":"1","description":"d",)"
      R"("status":"open","source":"agent"}],"test_checklist":[{"id":"2","type":"unit","description":"d",)"
      R"("status":"open"}],"verification_items":[{"id":"3"}],"metrics":{"server_llm_calls":1,)"
      R"("server_input_tokens":2,"server_output_tokens":3,"client_turns":4,"first_attempt_correct":true},)"
      R"("action":"raise_pr"})");
  ASSERT_TRUE(from_object) << from_object.error();
  // Comparing the interface forms covers the nested records as well, without a check for each
  // field.
  EXPECT_EQ(supervisor::turn_response_to_interface(*from_array), supervisor::turn_response_to_interface(*from_object));

  const auto short_comment = json_read::read_text<std::vector<supervisor::ReviewComment>>(R"([["a.c",3]])");
  ASSERT_FALSE(short_comment);
  // Column 10 is the bracket that closes the inner array, the point where the third value turns
  // out to be missing.
  EXPECT_EQ(short_comment.error(), "invalid length 2, expected struct ReviewComment with 3 elements at line 1 column 10");
}

// ---- Verifications and comment review ----

TEST_F(CloudServices, VerificationsAreSentTrimmedInTheBackground) {
  sign_in();
  // The service fails here, but the command has answered null by then, so the page does not see
  // it.
  api_.route("POST", "/v1/agent-loop/verifications", {.status = 500});
  const auto answer = call("task_supervisor_user_verifications",
                           R"({"repoId":" r ","taskId":"t","verifications":[" run tests ","  ","lint"]})");
  EXPECT_EQ(answer.body, "null");
  // A list with nothing but blanks leaves nothing to send, which is why a single request is
  // expected below.
  EXPECT_EQ(call("task_supervisor_user_verifications", R"({"repoId":"r","taskId":"t","verifications":[" "]})").body,
            "null");
  cloud_runtime::wait_idle();
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"repo_id":"r","task_id":"t","verifications":["run tests","lint"]})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer access-1");
}

TEST_F(CloudServices, CommentReviewRoundTrips) {
  sign_in();
  const std::string comments = R"({"repoId":"r","taskId":" t ","comments":[{"body":"fix"},{"path":"a.c","line":3,"body":"x"}]})";
  const std::string expected = R"({"comments":[{"path":"a.c","line":3,"body":"x"}]})";
  // One comment in four shapes: an object holding the list, with an unknown member given twice;
  // the bare list; the array form of that outer object; and a bare list whose comment is itself in
  // array form.
  for (const std::string reply : {R"({"comments":[{"body":"x","line":3,"path":"a.c","why":1,"why":2}]})",
                                  R"([{"path":"a.c","line":3,"body":"x"}])", R"([[["a.c",3,"x"]]])",
                                  R"([["a.c",3,"x"]])"}) {
    api_.route("POST", "/v1/agent-loop/comments/review", {.body = reply});
    const auto answer = call("task_supervisor_review_comments", comments);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, expected) << reply;
  }
  EXPECT_EQ(api_.requests().at(0).body,
            R"({"comments":[{"body":"fix","line":0,"path":""},{"body":"x","line":3,"path":"a.c"}],"repo_id":"r","task_id":"t"})");

  api_.route("POST", "/v1/agent-loop/comments/review", {.body = R"( {"comments":7} )"});
  // The reply's body is quoted without the spaces around it, so that a maintainer can see what
  // could not be read.
  EXPECT_EQ(call("task_supervisor_review_comments", comments).body,
            R"(comments review parse error; body={"comments":7})");
  EXPECT_EQ(call("task_supervisor_review_comments", R"({"repoId":" ","taskId":"t","comments":[]})").body,
            "comments review: repo_id is required");
}

// ---- Repository namespace set-up ----

TEST_F(CloudServices, ConcurrentSetUpsOfAWorkspaceRegisterItOnce) {
  sign_in();
  testkit::GitRepo repo(data_.path() / "project");
  repo.commit("first");
  // The delay keeps the first registration under way while the other calls arrive, so they meet a
  // set-up that is still running.
  api_.route("POST", "/v1/repo", {.status = 200, .delay = std::chrono::milliseconds(200)});
  std::vector<std::thread> adds;
  for (int i = 0; i < 4; ++i) {
    // The id is given with spaces; the branch row is looked up below as plain w1, so it has to be
    // trimmed before it is stored.
    adds.emplace_back([&] { augment::spawn_setup_repo_namespace(state_->db_path, " w1 ", repo.path().string()); });
  }
  // All four calls must have been made before log() waits for idle, or it could return before the
  // last of them had started its work.
  for (auto& add : adds) add.join();
  const auto lines = log();
  ASSERT_EQ(api_.count("/v1/repo"), 1u);
  auto conn = db::Connection::open(state_->db_path);
  ASSERT_TRUE(conn);
  const auto repo_id = conn->query_text("SELECT repo_id FROM branches WHERE workspace_id = 'w1'").value();
  ASSERT_TRUE(repo_id);
  EXPECT_EQ(json::parse(api_.requests()[0].body), json({{"repo_id", *repo_id}}));
  // The repository gets its name from the last part of the folder's path.
  EXPECT_EQ(conn->query_text("SELECT name FROM repos WHERE id = ?1", *repo_id).value(), "project");
  // One set-up writes four lines: it makes a new id, records it, sends it and gets the
  // confirmation. Any further line would show that one of the other three calls did not stand
  // back.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("I flow=setup_repo step=resolve source=new_id path=")) << lines[0];
  EXPECT_EQ(lines[1], "I flow=setup_repo step=upsert source=korvanth workspace_id=w1 repo_id=" + *repo_id);
  EXPECT_EQ(lines[2], "I flow=setup_repo step=send source=korvanth repo_id=" + *repo_id + " workspace_id=w1");
  EXPECT_EQ(lines[3], "I flow=setup_repo step=ok source=vimstead repo_id=" + *repo_id);

  // The next set-up finds the recorded id and only registers it again; a refusal is logged with its body.
  api_.route("POST", "/v1/repo", {.status = 409, .body = " taken \n", .content_type = "text/plain"});
  {
    std::lock_guard lock(log_mutex_);
    log_.clear();
  }
  augment::spawn_setup_repo_namespace(state_->db_path, "w1", repo.path().string());
  // The id now comes from the database, so there is no "upsert" line. It also shows that a set-up
  // that has ended does not keep a later one from running. The refusal is a warning and gives the
  // trimmed body as its detail.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "I flow=setup_repo step=resolve source=db workspace_id=w1 repo_id=" + *repo_id,
                       "I flow=setup_repo step=send source=korvanth repo_id=" + *repo_id + " workspace_id=w1",
                       "W flow=setup_repo step=error source=vimstead status=409 Conflict repo_id=" + *repo_id +
                           " detail=taken"}));
}

TEST_F(CloudServices, AddingOrCloningAWorkspaceSetsUpItsNamespaceOnce) {
  sign_in();
  testkit::GitRepo repo(data_.path() / "project");
  repo.commit("first");
  api_.route("POST", "/v1/repo", {.status = 200, .delay = std::chrono::milliseconds(100)});
  const auto added = call("add_workspace", json{{"path", repo.path().string()}, {"githubId", ""}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string source_id = json::parse(added.body).at("id");
  // Lets the source's own registration finish, so that it is counted apart from those of the
  // copies.
  cloud_runtime::wait_idle();
  ASSERT_EQ(api_.count("/v1/repo"), 1u);

  // Two copies made at once: each is set up once, under the repository id recorded for it.
  std::vector<std::string> clone_ids(2);
  std::vector<std::thread> clones;
  for (std::size_t i = 0; i < clone_ids.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes to
    // its own element of clone_ids, so no lock is needed.
    clones.emplace_back([&, i] {
      const auto cloned = call("add_clone", json{{"sourceWorkspaceId", source_id},
                                                 {"copyName", "copy-" + std::to_string(i)},
                                                 {"copiesFolder", (data_.path() / "copies").string()}}
                                                .dump());
      // After a failure the element stays empty, which is reported once the threads are done.
      if (cloned.status == 200) clone_ids[i] = json::parse(cloned.body).at("id");
    });
  }
  for (auto& clone : clones) clone.join();
  cloud_runtime::wait_idle();
  // One registration for the source and one for each of the two copies.
  ASSERT_EQ(api_.count("/v1/repo"), 3u);
  // A multiset keeps equal ids, so an id sent twice would show up in the comparison.
  std::multiset<std::string> sent;
  for (const auto& request : api_.requests()) {
    if (request.path() == "/v1/repo") sent.insert(json::parse(request.body).at("repo_id"));
  }
  // Removes one entry, the source's own registration. Erasing by value would take out every equal
  // id and could hide a copy registered under the source's id.
  sent.erase(sent.find(*augment::lookup_repo_id_from_db(state_->db_path, source_id)));
  std::multiset<std::string> recorded;
  for (const auto& id : clone_ids) {
    ASSERT_FALSE(id.empty()) << "a clone failed";
    const auto repo_id = augment::lookup_repo_id_from_db(state_->db_path, id);
    ASSERT_TRUE(repo_id) << id;
    recorded.insert(*repo_id);
  }
  // What was sent must match what was recorded, whichever copy came first.
  EXPECT_EQ(sent, recorded);
}

}  // namespace
}  // namespace cloud_test
