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

// The rows a thread save stores must stay the ones saves have always stored, since stored threads are compared with
// them row by row: the role, the preview and the envelope of each item, byte for byte, whichever way the argument
// text is read (the quick scan, or the strict reading for a text it leaves alone) and whichever way the rows are
// written (a full save, rows with times of their own, changes).
TEST_F(Commands, ThreadSavesThroughTheBridgeStoreTheRowsByteForByte) {
  testkit::BridgeHarness bridge({app.state, std::make_shared<event_sink::WebviewEventSink>()},
                               lib::build_registry());
  using ordered = nlohmann::ordered_json;
  std::string escapes = "quote \" backslash \\ slash / newline \n tab \t bell \x07 del \x7f";
  std::string unicode = "é 漢字 🙂 \xe2\x80\xa8";
  std::string large;  // over a mebibyte, escapes all through it, so the preview cuts inside them
  while (large.size() < (std::size_t{1} << 21)) large += escapes + unicode;
  std::string long_string;  // a string payload past the preview's 512 code points
  for (int i = 0; i < 600; ++i) long_string += "é\"";

  struct Item {
    std::string id, kind;
    ordered payload;
  };
  const std::vector<Item> thread = {
      {"u1", "message", ordered{{"role", "user"}, {"text", escapes}, {"extra", {1, 2.5, nullptr, true}}}},
      {"a\"2\\", "message", ordered{{"text", unicode}, {"role", "assistant"}}},
      {"big", "message", ordered{{"role", "assistant"}, {"text", large}}},
      {"s1", "tool", long_string},
      {"s2", "message", R"({"role":"user","text":"a string that reads as a user message"})"},
      {"é", "kind \" with \\ escapes \n and 漢字", ordered::array({escapes, unicode})},
      {"n", "reasoning", nullptr},
  };
  auto items_text = [&](std::size_t first, std::size_t count, bool with_times) {
    ordered list = ordered::array();
    for (std::size_t i = first; i < first + count; ++i) {
      ordered item = {{"sortIndex", i}, {"itemId", thread[i].id}, {"kind", thread[i].kind},
                      {"payloadJson", thread[i].payload}};
      if (with_times) item["createdAt"] = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000;
      list.push_back(std::move(item));
    }
    return list.dump();
  };
  auto body = [](const std::string& session, const std::string& items, ordered more = ordered::object()) {
    ordered args = {{"sessionId", session}, {"itemsJson", items}};
    for (auto& [key, value] : more.items()) args[key] = value;
    return args.dump();
  };
  // The rows as they have always been stored: a payload other than a string keeps its JSON text as it came (as
  // the strict reading writes it, keys sorted, when that reading took the text), a string payload is escaped into
  // the envelope; the preview is that text's first 512 code points.
  auto expected_rows = [&](std::size_t count, bool strict = false) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (std::size_t i = 0; i < count; ++i) {
      const Item& item = thread[i];
      const bool is_string = item.payload.is_string();
      const std::string text = is_string ? item.payload.get<std::string>()
                               : strict  ? json::parse(item.payload.dump()).dump()
                                         : item.payload.dump();
      std::string role = "system";
      if (item.kind == "message") {
        const json parsed = json::parse(text, nullptr, false);
        role = parsed.is_object() && parsed.value("role", json()) == "user" ? "user" : "assistant";
      }
      const std::string envelope = R"({"itemId":)" + json(item.id).dump() + R"(,"kind":)" + json(item.kind).dump() +
                                   R"(,"payloadJson":)" + (is_string ? json(text).dump() : text) + "}";
      rows.push_back({role, db_commands::content_preview(text), envelope});
    }
    return rows;
  };
  auto stored_rows = [&](const std::string& session) {
    return rows("SELECT role, content, full_message FROM session_messages WHERE session_id = '" + session +
                    "' ORDER BY created_at",
                3);
  };
  auto read_back_matches = [&](const std::string& session, std::size_t count) {
    json entries = ok(db_commands::db_session_messages(db_path, session));
    ASSERT_EQ(entries.size(), count) << session;
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(entries[i]["itemId"], thread[i].id) << session << " " << i;
      EXPECT_EQ(entries[i]["kind"], thread[i].kind) << session << " " << i;
      // A string payload that is a JSON text reads back as that value.
      const json payload = json::parse(thread[i].payload.dump());
      const json expected = payload.is_string() ? json::parse(payload.get<std::string>(), nullptr, false) : payload;
      EXPECT_EQ(entries[i]["payloadJson"], expected.is_discarded() ? payload : expected) << session << " " << i;
    }
  };
  const std::size_t all = thread.size();

  // A full save, read by the quick scan.
  auto saved = bridge.call("db_session_messages_replace", body("quick", items_text(0, all, false)));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(stored_rows("quick"), expected_rows(all));
  read_back_matches("quick", all);

  // The same thread with a surrogate pair escaped in the list: the strict reading takes it.
  std::string escaped_list = items_text(0, all, false);
  const std::string emoji = "🙂";
  escaped_list.replace(escaped_list.find(emoji), emoji.size(), R"(\ud83d\ude42)");
  saved = bridge.call("db_session_messages_replace", body("strict", escaped_list));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(stored_rows("strict"), expected_rows(all, true));
  read_back_matches("strict", all);

  // Rows with times of their own.
  saved = bridge.call("db_session_messages_replace", body("timed", items_text(0, all, true)));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(stored_rows("timed"), expected_rows(all));

  // Changes after a first save: the last stored item rewritten, the rest added.
  saved = bridge.call("db_session_messages_replace", body("changes", items_text(0, 3, false)));
  ASSERT_EQ(saved.status, 200) << saved.body;
  saved = bridge.call("db_session_messages_update",
                      body("changes", items_text(2, all - 2, false), {{"count", all}, {"storedCount", 3}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(stored_rows("changes"), expected_rows(all));
  read_back_matches("changes", all);
}

}  // namespace
