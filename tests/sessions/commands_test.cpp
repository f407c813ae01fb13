// The session and task commands as the dispatcher runs them: argument decoding and answers.
#include <gtest/gtest.h>

#include "api/commands.h"
#include "api/event_sink.h"
#include "shell/lib.h"
#include "sessions/db_commands.h"
#include "sessions/store_fixture.h"
#include "support/bridge_harness.h"

namespace {

using namespace sessions_test;

class Commands : public Store {
 protected:
  // Runs the registered body of `name` with `args`; the answer in its compact text form.
  Result<std::string> call(const std::string& name, json args) {
    const commands::Body* body = registry.find(name);
    if (body == nullptr) return fail("no body for " + name);
    commands::Call call{app, "main", commands::Args(name, std::move(args))};
    auto answer = (*body)(call);
    if (!answer) return fail(answer.error());
    return commands::answer_text(*answer);
  }

  commands::Registry registry = lib::build_registry();
  api::AppHandle app{std::make_shared<AppState>(dir, storage::WorkspaceMap{}, types::AppSettings{},
                                                types::AppKeys{}),
                     nullptr};
};

TEST_F(Commands, EverySessionAndTaskCommandRunsOnTheDeliveringThread) {
  EXPECT_TRUE(registry.problems().empty());
  for (const auto& entry : registry.commands()) {
    if (entry.name.starts_with("db_")) EXPECT_EQ(entry.run_on, commands::RunOn::DeliveringThread) << entry.name;
  }
}

TEST_F(Commands, MistypedArgumentsAreRefusedBeforeAnythingIsWritten) {
  ok(call("db_session_create", {{"branchId", "br"}, {"sessionId", "s"}}));
  struct Case {
    const char* name;
    json args;
    const char* key;
  };
  for (const auto& [name, args, key] : std::initializer_list<Case>{
           {"db_session_update_stats", {{"sessionId", "s"}, {"inTokens", 1.5}}, "inTokens"},
           {"db_session_update_stats", {{"sessionId", "s"}, {"duration", "12"}}, "duration"},
           {"db_session_update_stats",
            {{"sessionId", "s"}, {"outTokens", json::parse("9223372036854775808")}}, "outTokens"},
           {"db_task_repo_update_automation",
            {{"taskId", "t"}, {"repoId", "r"}, {"automationStatus", "idle"}, {"prNumber", 1.5}}, "prNumber"},
           {"db_task_update_supervisor_state", {{"taskId", "t"}, {"supervisorState", {{"turnCount", -1}}}},
            "supervisorState"},
           {"db_session_messages", json::object(), "sessionId"},
           {"db_session_messages_update", {{"sessionId", "s"}, {"itemsJson", "[]"}, {"count", -1}, {"storedCount", 0}},
            "count"},
       }) {
    auto answer = call(name, args);
    ASSERT_FALSE(answer) << name;
    EXPECT_NE(answer.error().find(std::string("`") + key + "`"), std::string::npos) << answer.error();
  }
  EXPECT_EQ(scalar("SELECT in_tokens FROM sessions"), std::nullopt);
}

TEST_F(Commands, AnswersInTheirJsonForms) {
  EXPECT_EQ(call("db_branch_history", {{"workspaceId", "nobody"}}), R"({"branch":null,"sessions":[]})");
  EXPECT_EQ(call("db_user_get", json::object()), "null");
  EXPECT_EQ(call("db_session_update_stats", {{"sessionId", "s"}, {"inTokens", nullptr}}), "null");

  std::string task = ok(call("db_task_create", {{"title", " Fix "}, {"handoff", nullptr}}));
  json row = json::parse(task);
  EXPECT_EQ(task, R"({"id":")" + row["id"].get<std::string>() +
                      R"(","title":"Fix","status":"spawning","handoff":true})");
  std::string id = row["id"];
  EXPECT_EQ(call("db_task_update_supervisor_state", {{"taskId", id}, {"supervisorState", {{"turnCount", 3}}}}),
            "null");
  EXPECT_EQ(call("db_task_get_supervisor_state", {{"taskId", id}}), R"({"turnCount":3,"phase":null,"status":null})");
  EXPECT_EQ(call("db_task_titles_for_workspaces", {{"workspaceIds", json::array()}}), "[]");
}

// A thread save reads its own argument text: what it stores and the errors it gives are those of the
// dispatcher's reading, whether the quick scan takes the text or leaves it to the strict reading.
TEST_F(Commands, ThreadSaveThroughTheBridgeReadsItsArgumentTextAsAnyCommand) {
  testkit::BridgeHarness bridge({app.state, std::make_shared<event_sink::WebviewEventSink>()},
                               lib::build_registry());
  const std::string items = R"([{\"sortIndex\":0,\"itemId\":\"a\",\"kind\":\"message\",\"payloadJson\":{\"role\":\"user\"}}])";
  auto quick = bridge.call("db_session_messages_replace", R"({"sessionId":"s1","itemsJson":")" + items + R"("})");
  EXPECT_EQ(quick.status, 200) << quick.body;
  EXPECT_EQ(quick.body, "null");
  // An escaped key: left to the strict reading, stored alike.
  auto strict = bridge.call("db_session_messages_replace", R"({"sessionI\u0064":"s2","itemsJson":")" + items + R"("})");
  EXPECT_EQ(strict.status, 200) << strict.body;
  json first = ok(db_commands::db_session_messages(db_path, "s1"));
  json second = ok(db_commands::db_session_messages(db_path, "s2"));
  ASSERT_EQ(first.size(), 1u);
  first[0].erase("createdAt");
  second[0].erase("createdAt");
  EXPECT_EQ(first, second);
  EXPECT_EQ(scalar("SELECT role FROM session_messages WHERE session_id = 's1'"), "user");

  // Bad argument texts: the error is the dispatcher's own for the same text (its reading of the text, shown
  // by db_session_messages with the name changed, then the decoding of the two named arguments).
  auto dispatcher_error = [&](const std::string& text) {
    std::string read = bridge.call("db_session_messages", text).body;
    if (read.starts_with("invalid args for command")) {
      return "invalid args for command `db_session_messages_replace`" + read.substr(read.find('`', 26) + 1);
    }
    auto tree = json_read::parse_tree(text.empty() ? "{}" : text);
    commands::Args args("db_session_messages_replace", std::move(*tree));
    auto decoded = commands::decode(args, commands::required<std::string>("sessionId"),
                                    commands::required<std::string>("itemsJson"));
    return decoded ? std::string("(decoded)") : decoded.error();
  };
  for (const std::string text : {"", "[]", "{", R"({"sessionId":"s","sessionId":"t","itemsJson":"[]"})",
                                 R"({"sessionId":"s"})", R"({"sessionId":5,"itemsJson":"[]"})",
                                 R"({"sessionId":"s","itemsJson":[]})"}) {
    auto answer = bridge.call("db_session_messages_replace", text);
    EXPECT_EQ(answer.status, 400) << text;
    EXPECT_EQ(answer.body, dispatcher_error(text)) << text;
  }
  auto bad_list = bridge.call("db_session_messages_replace", R"({"sessionId":"s","itemsJson":"[1,"})");
  EXPECT_EQ(bad_list.status, 400);
  EXPECT_EQ(bad_list.body.rfind("items_json: ", 0), 0u) << bad_list.body;
}

}  // namespace
