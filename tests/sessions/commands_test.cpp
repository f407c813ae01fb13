// The session and task commands as the dispatcher runs them: argument decoding and answers.
#include <gtest/gtest.h>

#include "shell/api/commands.h"
#include "shell/lib.h"
#include "sessions/store_fixture.h"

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
  lib::AppHandle app{std::make_shared<AppState>(dir, storage::WorkspaceMap{}, types::AppSettings{},
                                                types::AppKeys{}),
                     nullptr, nullptr};
};

TEST_F(Commands, EverySessionAndTaskCommandHasABody) {
  EXPECT_TRUE(registry.problems().empty());
  for (const auto& entry : commands::command_table()) {
    if (!entry.name.starts_with("db_")) continue;
    EXPECT_NE(registry.find(entry.name), nullptr) << entry.name;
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

}  // namespace
