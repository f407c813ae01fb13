// Claude turns end to end: a Claude session over the real sidecar and the real Claude agent SDK, offline against
// the loopback Messages API. Each query runs Claude Code, so each test covers several behaviours.
#include <gtest/gtest.h>
#include <signal.h>

#include "agents/claude_code.h"
#include "agents/rules.h"
#include "agents/sidecar.h"
#include "db/schema.h"
#include "db/sessions.h"
#include "agent_state.h"
#include "support/fake_app_server.h"
#include "support/fake_messages_api.h"
#include "support/paths.h"
#include "support/poll_until.h"
#include "support/scoped_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using agents::claude_code::ClaudeSession;

class ClaudeTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    app.state->keys.anthropic_api_key = "sk-ant-test-0123456789";
    auto entry = app.add_workspace("w", types::AgentProvider::Claude);
    session = agents::claude_code::spawn_claude_session(entry, app.sink, {.sidecar = sidecar, .state = app.state});
    thread_id = (*session->send_request("thread/start", json::object()))["result"]["thread"]["id"];
    // The SDK id is kept in the thread's session row.
    auto conn = db::schema::open_initialized(app.state->db_path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT INTO sessions (id, created_at, updated_at) VALUES (?1, 't', 't')", thread_id));
  }
  void TearDown() override {
    session.reset();
    sidecar->stop();
  }

  json send(const std::string& text, const std::string& access_mode = "full-access") {
    auto answer = session->send_request("turn/start", {{"threadId", thread_id},
                                                       {"accessMode", access_mode},
                                                       {"input", {{{"type", "text"}, {"text", text}}}}});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : json();
  }

  // The workspace's messages of the thread so far.
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& event : app.sink->app_server_events()) {
      if (event.message["params"].value("threadId", "") == thread_id) out.push_back(event.message);
    }
    return out;
  }
  std::vector<json> with_method(const std::string& method) const {
    std::vector<json> out;
    for (const auto& message : events()) {
      if (message.value("method", "") == method) out.push_back(message);
    }
    return out;
  }
  bool wait_for_completions(std::size_t count) const {
    return testkit::poll_until(90s, [&] { return with_method("turn/completed").size() >= count; });
  }

  std::optional<std::string> stored_sdk_id() const {
    auto conn = db::schema::open_initialized(app.state->db_path);
    auto id = db::sessions::get_claude_sdk_session_id(*conn, thread_id);
    return id ? *id : std::nullopt;
  }

  testkit::OfflineClaude offline;
  testkit::AgentState app;
  std::shared_ptr<sidecar::KorvanthSidecar> sidecar =
      std::make_shared<sidecar::KorvanthSidecar>(testkit::binary_dir() / sidecar::kExecutableName);
  std::shared_ptr<ClaudeSession> session;
  std::string thread_id;
};

TEST_F(ClaudeTurns, StreamsATurnAndResumesItsSdkSessionInTheNext) {
  auto answer = send("Say hello");
  const std::string turn_id = answer["result"]["turn"]["id"];
  EXPECT_TRUE(turn_id.starts_with("turn-"));
  ASSERT_TRUE(wait_for_completions(1));

  // In order: the turn, its message item, the streamed deltas, the item's completion, usage, the turn's end.
  std::vector<std::string> methods;
  std::string streamed;
  for (const auto& message : events()) {
    const std::string method = message["method"];
    if (methods.empty() || methods.back() != method) methods.push_back(method);
    if (method == "item/agentMessage/delta") streamed += message["params"]["delta"].get<std::string>();
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"turn/started", "item/started", "item/agentMessage/delta",
                                               "item/completed", "thread/tokenUsage/updated", "turn/completed"}));
  EXPECT_EQ(streamed, "Hello from the fake model.");
  const json item = with_method("item/completed").at(0)["params"]["item"];
  EXPECT_EQ(item["content"], "Hello from the fake model.");
  EXPECT_TRUE(item["id"].get<std::string>().starts_with("item-"));
  EXPECT_FALSE(item.contains("segment"));
  EXPECT_EQ(with_method("turn/completed").at(0)["params"]["turn"]["id"], turn_id);
  // The fake model reports 12 input, 3 cache-read, 2 cache-creation and 7 output tokens per reply: the turn's
  // figures are the SDK's result as the backend reads it, and the totals add up per thread.
  const json usage = with_method("thread/tokenUsage/updated").at(0)["params"]["tokenUsage"];
  const json one_reply = {{"cachedInputTokens", 5}, {"inputTokens", 12}, {"outputTokens", 7},
                          {"reasoningOutputTokens", 0}, {"totalTokens", 24}};
  EXPECT_EQ(usage["last"], one_reply);
  EXPECT_EQ(usage["total"], one_reply);
  EXPECT_EQ(usage["modelContextWindow"], nullptr);

  // The SDK's session id is kept in the thread's row, and the next message continues that conversation.
  const auto sdk_id = stored_sdk_id();
  ASSERT_TRUE(sdk_id);
  send("Say it again");
  ASSERT_TRUE(wait_for_completions(2));
  EXPECT_EQ(stored_sdk_id(), sdk_id);
  bool saw_history = false;
  for (const auto& request : offline.api.requests()) {
    const json& messages = request["body"]["messages"];
    if (!messages.is_array()) continue;
    std::string all = messages.dump();
    saw_history = saw_history || (all.find("Say hello") != std::string::npos &&
                                  all.find("Say it again") != std::string::npos);
  }
  EXPECT_TRUE(saw_history);
  EXPECT_EQ(with_method("turn/completed").size(), 2u);
  const auto totals = with_method("thread/tokenUsage/updated");
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[1]["params"]["tokenUsage"]["last"], one_reply);
  EXPECT_EQ(totals[1]["params"]["tokenUsage"]["total"],
            json({{"cachedInputTokens", 10}, {"inputTokens", 24}, {"outputTokens", 14}, {"reasoningOutputTokens", 0},
                  {"totalTokens", 48}}));

  // An SDK id the SDK does not know is forgotten, and the message runs as a fresh conversation.
  session->remember_claude_sdk_session_id(thread_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  send("Start over");
  ASSERT_TRUE(wait_for_completions(3));
  EXPECT_EQ(with_method("turn/completed").size(), 3u);
  const auto fresh = stored_sdk_id();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, "0f8fad5b-d9cb-469f-a165-70867728950e");
}

// The SDK id lands in the thread's row even when the page stores that row only after the first turn, and once the
// row holds it a turn that reports the same id leaves the row alone (no write per turn).
TEST_F(ClaudeTurns, KeepsTheSdkIdInARowStoredLaterAndWritesItOnlyWhenItChanges) {
  auto conn = db::schema::open_initialized(app.state->db_path);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute("DELETE FROM sessions WHERE id = ?1", thread_id));
  send("Say hello");
  ASSERT_TRUE(wait_for_completions(1));
  EXPECT_EQ(stored_sdk_id(), std::nullopt);

  ASSERT_TRUE(conn->execute("INSERT INTO sessions (id, created_at, updated_at) VALUES (?1, 't', 't')", thread_id));
  send("Say it again");
  ASSERT_TRUE(wait_for_completions(2));
  const auto sdk_id = stored_sdk_id();
  ASSERT_TRUE(sdk_id);

  ASSERT_TRUE(conn->execute("UPDATE sessions SET updated_at = 'untouched' WHERE id = ?1", thread_id));
  send("And once more");
  ASSERT_TRUE(wait_for_completions(3));
  EXPECT_EQ(stored_sdk_id(), sdk_id);
  auto row = conn->query("SELECT updated_at FROM sessions WHERE id = ?1", thread_id);
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->step().value_or(false));
  EXPECT_EQ(row->text(0), "untouched");
}

TEST_F(ClaudeTurns, ShowsToolCallsAsToolItems) {
  send("Run the tool [tool]");
  ASSERT_TRUE(wait_for_completions(1));
  std::vector<json> tools;
  for (const auto& message : events()) {
    const json& item = message["params"].value("item", json::object());
    if (item.value("type", "") == "mcpToolCall") tools.push_back(message);
  }
  ASSERT_GE(tools.size(), 2u);
  EXPECT_EQ(tools[0]["method"], "item/started");
  const json& call = tools[0]["params"]["item"];
  EXPECT_TRUE(call["id"].get<std::string>().starts_with("claude-tool-toolu_fake_"));
  EXPECT_EQ(call["server"], "Claude Code");
  EXPECT_EQ(call["tool"], "Bash");
  EXPECT_EQ(call["arguments"]["command"], "echo tool-ran");
  const json& last = tools.back()["params"]["item"];
  EXPECT_EQ(last["status"], "completed");
  EXPECT_NE(last["result"].get<std::string>().find("tool-ran"), std::string::npos);
  // The text before the call closed its item as a segment; the text after it went to a new item.
  bool segment = false;
  for (const auto& message : with_method("item/completed")) {
    const json& item = message["params"]["item"];
    if (item.value("type", "") == "agentMessage" && item.value("segment", false)) {
      segment = item["content"] == "I will run it.";
    }
  }
  EXPECT_TRUE(segment);
  EXPECT_EQ(with_method("turn/completed").size(), 1u);
}

TEST_F(ClaudeTurns, SteersInterruptsAndSurvivesASidecarCrash) {
  // A second message during a turn joins it.
  const std::string slow = send("Take your time [slow]")["result"]["turn"]["id"];
  ASSERT_TRUE(testkit::poll_until(60s, [&] { return sidecar->is_running() && !with_method("item/agentMessage/delta").empty(); }));
  auto steered = send("And one more thing");
  EXPECT_EQ(steered["result"]["steered"], true);
  EXPECT_EQ(steered["result"]["turn"]["id"], slow);
  ASSERT_TRUE(wait_for_completions(1));

  // An interrupt ends a hanging turn at once, and once.
  const std::size_t before = with_method("item/agentMessage/delta").size();
  const std::string hanging = send("Think forever [hang]")["result"]["turn"]["id"];
  ASSERT_TRUE(testkit::poll_until(60s, [&] { return with_method("item/agentMessage/delta").size() > before; }));
  auto stale = session->send_request("turn/interrupt", {{"threadId", thread_id}, {"turnId", "turn-other"}});
  EXPECT_EQ(with_method("turn/completed").size(), 1u);
  auto interrupted = session->send_request("turn/interrupt", {{"threadId", thread_id}, {"turnId", hanging}});
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(*interrupted, json::parse(R"({"result":{}})"));
  ASSERT_TRUE(wait_for_completions(2));
  // The next message waits for the interrupted query to end, then resumes the same conversation.
  send("After the stop");
  ASSERT_TRUE(wait_for_completions(3));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(with_method("turn/completed").size(), 3u);

  // The sidecar dies mid-turn: the turn fails once, saying why, the SDK id is kept, the next one works.
  const auto sdk_id = stored_sdk_id();
  ASSERT_TRUE(sdk_id);
  const std::size_t deltas = with_method("item/agentMessage/delta").size();
  send("Think forever again [hang]");
  ASSERT_TRUE(testkit::poll_until(60s, [&] { return with_method("item/agentMessage/delta").size() > deltas; }));
  auto pid = sidecar->child_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(wait_for_completions(4));
  const json failed = with_method("turn/completed").back()["params"]["turn"];
  EXPECT_EQ(failed.value("status", ""), "failed") << failed;
  EXPECT_EQ(failed["error"].value("message", ""), "The Claude sidecar stopped during this turn.");
  ASSERT_EQ(with_method("error").size(), 1u);
  EXPECT_EQ(with_method("error")[0]["params"]["error"]["message"], "The Claude sidecar stopped during this turn.");
  EXPECT_EQ(stored_sdk_id(), sdk_id);
  send("Back again");
  ASSERT_TRUE(wait_for_completions(5));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(with_method("turn/completed").size(), 5u);
  EXPECT_EQ(with_method("turn/started").size(), 5u);
}

// The API answers 500: Claude Code's retries show as progress (errors that will be retried) and the turn then
// fails with the API's reason, once.
TEST_F(ClaudeTurns, ApiFailuresShowTheirRetriesAndFailTheTurnWithTheReason) {
  testkit::ScopedEnv retries("CLAUDE_CODE_MAX_RETRIES", "2");
  send("Break please [fail]");
  ASSERT_TRUE(wait_for_completions(1));
  std::vector<std::string> retrying, final_errors;
  for (const auto& error : with_method("error")) {
    const std::string message = error["params"]["error"].value("message", "");
    (error["params"].value("willRetry", false) ? retrying : final_errors).push_back(message);
  }
  ASSERT_EQ(retrying.size(), 2u);
  EXPECT_EQ(retrying[0].rfind("Claude API error 500", 0), 0u) << retrying[0];
  EXPECT_NE(retrying[0].find("(attempt 1 of 2)"), std::string::npos) << retrying[0];
  ASSERT_EQ(final_errors.size(), 1u);
  EXPECT_NE(final_errors[0].find("500"), std::string::npos) << final_errors[0];
  const json turn = with_method("turn/completed").back()["params"]["turn"];
  EXPECT_EQ(turn.value("status", ""), "failed");
  EXPECT_EQ(turn["error"].value("message", ""), final_errors[0]);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(with_method("turn/completed").size(), 1u);
}

// A first message asking for these tools, one after another, in one reply of the model.
std::string asking_for(const json& calls) { return "Use the tools\n[tools] " + calls.dump(); }

json bash(const std::string& command) { return {{"name", "Bash"}, {"input", {{"command", command}, {"description", "Run it"}}}}; }

TEST_F(ClaudeTurns, ReadOnlyRefusesEveryToolThatWritesOrRuns) {
  const std::filesystem::path workspace = session->entry().path;
  send(asking_for({{{"name", "Write"}, {"input", {{"file_path", (workspace / "written.txt").string()}, {"content", "x"}}}},
                   bash("touch " + (workspace / "ran.txt").string())}),
       "read-only");
  ASSERT_TRUE(wait_for_completions(1));
  EXPECT_FALSE(std::filesystem::exists(workspace / "written.txt"));
  EXPECT_FALSE(std::filesystem::exists(workspace / "ran.txt"));
  // Nobody is asked; the model is told why, once per tool.
  for (const auto& event : app.sink->app_server_events()) EXPECT_FALSE(event.message.contains("id")) << event.message;
  std::size_t refusals = 0;
  for (const auto& request : offline.api.requests()) {
    const std::string body = request["body"].dump();
    for (std::size_t at = 0; (at = body.find("the user chose read-only access", at)) != std::string::npos; ++at) {
      ++refusals;
    }
    if (refusals > 0) break;
  }
  EXPECT_EQ(refusals, 2u);
}

TEST_F(ClaudeTurns, CurrentAccessEditsFreelyAndAsksBeforeEachCommand) {
  const std::filesystem::path workspace = session->entry().path;
  auto approvals = [&] {
    std::vector<json> out;
    for (const auto& event : app.sink->app_server_events()) {
      if (event.message.contains("id") && event.workspace_id == "w") out.push_back(event.message);
    }
    return out;
  };
  struct Case {
    const char* decision;
    const char* file;
    bool runs;
  };
  for (const Case& c : {Case{"decline", "declined.txt", false}, Case{"accept", "accepted.txt", true}}) {
    SCOPED_TRACE(c.decision);
    const std::size_t asked = approvals().size();
    const std::size_t done = with_method("turn/completed").size();
    const std::string edited = std::string("edited-") + c.file;
    send(asking_for({{{"name", "Write"}, {"input", {{"file_path", (workspace / edited).string()}, {"content", "x"}}}},
                     bash("touch " + (workspace / c.file).string())}),
         "current");
    ASSERT_TRUE(testkit::poll_until(60s, [&] { return approvals().size() > asked; }));
    const json request = approvals().back();
    EXPECT_EQ(request["method"], "item/commandExecution/requestApproval");
    EXPECT_EQ(request["params"]["command"], "touch " + (workspace / c.file).string());
    EXPECT_EQ(request["params"]["threadId"], thread_id);
    // The edit inside the workspace ran without asking; the command waits for the answer.
    EXPECT_TRUE(std::filesystem::exists(workspace / edited));
    EXPECT_FALSE(std::filesystem::exists(workspace / c.file));
    ASSERT_TRUE(session->answer_approval(request["id"].get<std::uint64_t>(), {{"decision", c.decision}}));
    ASSERT_TRUE(wait_for_completions(done + 1));
    EXPECT_EQ(std::filesystem::exists(workspace / c.file), c.runs);
    // A second answer to the same request finds nothing waiting.
    EXPECT_TRUE(session->answer_approval(request["id"].get<std::uint64_t>(), {{"decision", "accept"}}));
  }

  // A command the user allowed for good runs without a card; a chained one still asks.
  auto remembered = rules::remember_approval_rule(*app.state, "w", {"touch"});
  ASSERT_TRUE(remembered) << remembered.error();
  const std::size_t asked = approvals().size();
  const std::size_t done = with_method("turn/completed").size();
  send(asking_for(json::array({bash("touch " + (workspace / "ruled.txt").string())})), "current");
  ASSERT_TRUE(wait_for_completions(done + 1));
  EXPECT_TRUE(std::filesystem::exists(workspace / "ruled.txt"));
  EXPECT_EQ(approvals().size(), asked);
  send(asking_for(json::array({bash("touch " + (workspace / "chained.txt").string() + "; touch " + (workspace / "more.txt").string())})),
       "current");
  ASSERT_TRUE(testkit::poll_until(60s, [&] { return approvals().size() > asked; }));
  ASSERT_TRUE(session->answer_approval(approvals().back()["id"].get<std::uint64_t>(), {{"decision", "decline"}}));
  ASSERT_TRUE(wait_for_completions(done + 2));
  EXPECT_FALSE(std::filesystem::exists(workspace / "chained.txt"));
}

TEST_F(ClaudeTurns, FullAccessAsRootOutsideASandboxFailsWithAClearText) {
  if (::geteuid() != 0) GTEST_SKIP() << "Claude Code refuses full access only to root";
  testkit::ScopedEnv outside_sandbox("IS_SANDBOX", std::nullopt);
  send("Say hello", "full-access");
  ASSERT_TRUE(wait_for_completions(1));
  const auto errors = with_method("error");
  ASSERT_EQ(errors.size(), 1u);
  const std::string text = errors[0]["params"]["error"]["message"];
  EXPECT_NE(text.find("runs as root outside a sandbox"), std::string::npos) << text;
  EXPECT_NE(text.find("Choose \"Ask for approval\""), std::string::npos) << text;
  EXPECT_EQ(errors[0]["params"]["willRetry"], false);
}

}  // namespace
