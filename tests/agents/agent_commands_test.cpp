// The agent commands against a scripted agent server: what each one writes, what it answers, and how the
// commands wait for each other.
#include "agents/codex.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "agent_state.h"
#include "support/fake_app_server.h"
#include "support/poll_until.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A workspace "w" whose agent is a scripted server; `line(n)` is the n-th line the server read.
struct Fixture {
  // With the default scenario "{}" the server answers a request with an empty result. `fake` is
  // declared before `app`, whose constructor needs the path of its executable.
  explicit Fixture(std::string_view scenario = "{}") : fake(scenario), app(fake.executable().string()) {
    entry = app.add_workspace("w");
  }
  json line(std::size_t index) {
    EXPECT_TRUE(fake.wait_for_lines(index + 1));
    return json::parse(fake.received_lines().at(index));
  }
  testkit::FakeAppServer fake;
  testkit::AgentState app;
  types::WorkspaceEntry entry;
};

// All cases share one agent and run in list order, so the expected line and id follow from a
// case's position. A new case that writes more or fewer than one line would shift those after it.
TEST(AgentCommands, EachSendsItsRequestAndAnswersTheWholeMessage) {
  Fixture f(R"({"on": {"thread/resume": [{"error": {"code": -1, "message": "no such thread"}}]}})");
  auto& state = *f.app.state;
  const auto host = f.app.host();
  struct Case {
    std::function<Result<json>()> call;
    json request;  // method and params written to the agent server
  };
  // The lambdas run only in the loop below. Absent values are not treated alike: a missing review
  // delivery is left out of the params, while a missing cursor or limit is written as null. Plan
  // mode changes both the approval policy, which becomes an object, and the sandbox.
  const std::vector<Case> cases = {
      {[&] { return agents::model_list(state, host, "w"); }, {{"method", "model/list"}, {"params", json::object()}}},
      {[&] { return agents::collaboration_mode_list(state, host, "w"); },
       {{"method", "collaborationMode/list"}, {"params", json::object()}}},
      {[&] { return agents::account_rate_limits(state, host, "w"); },
       {{"method", "account/rateLimits/read"}, {"params", nullptr}}},
      {[&] { return agents::skills_list(state, host, "w"); },
       {{"method", "skills/list"}, {"params", {{"cwd", f.entry.path}}}}},
      {[&] { return agents::resume_thread(state, host, "w", "t1"); },
       {{"method", "thread/resume"}, {"params", {{"threadId", "t1"}}}}},
      {[&] { return agents::archive_thread(state, host, "w", ""); },
       {{"method", "thread/archive"}, {"params", {{"threadId", ""}}}}},
      {[&] { return agents::turn_interrupt(state, host, "w", "t1", "pending"); },
       {{"method", "turn/interrupt"}, {"params", {{"threadId", "t1"}, {"turnId", "pending"}}}}},
      {[&] { return agents::start_review(state, host, "w", "t1", nullptr, std::nullopt); },
       {{"method", "review/start"}, {"params", {{"target", nullptr}, {"threadId", "t1"}}}}},
      {[&] { return agents::start_review(state, host, "w", "t1", {{"type", "uncommittedChanges"}}, "inline"); },
       {{"method", "review/start"},
        {"params", {{"delivery", "inline"}, {"target", {{"type", "uncommittedChanges"}}}, {"threadId", "t1"}}}}},
      {[&] { return agents::list_threads(state, host, "w", std::nullopt, std::nullopt); },
       {{"method", "thread/list"}, {"params", {{"cursor", nullptr}, {"limit", nullptr}}}}},
      {[&] { return agents::list_threads(state, host, "w", "c2", 20); },
       {{"method", "thread/list"}, {"params", {{"cursor", "c2"}, {"limit", 20}}}}},
      {[&] { return agents::start_thread(state, host, "w", false); },
       {{"method", "thread/start"},
        {"params", {{"approvalPolicy", "untrusted"}, {"cwd", f.entry.path}, {"sandbox", "danger-full-access"}}}}},
      {[&] { return agents::start_thread(state, host, "w", true); },
       {{"method", "thread/start"},
        {"params",
         {{"approvalPolicy",
           {{"granular",
             {{"mcp_elicitations", true},
              {"request_permissions", false},
              {"rules", false},
              {"sandbox_approval", false},
              {"skill_approval", false}}}}},
          {"cwd", f.entry.path},
          {"sandbox", "workspace-write"}}}}},
  };
  // The first command starts the agent: "initialize" and "initialized" are lines 0 and 1.
  std::size_t next_line = 2;
  std::uint64_t next_id = 2;
  for (const auto& c : cases) {
    auto answer = c.call();
    ASSERT_TRUE(answer) << c.request.dump() << ": " << answer.error();
    json written = f.line(next_line++);
    EXPECT_EQ(written["id"], next_id) << c.request.dump();
    // With the id checked and removed, the rest is compared as a whole, so an additional or
    // missing parameter fails the case too.
    written.erase("id");
    EXPECT_EQ(written, c.request);
    json expected_answer = {{"id", next_id}, {"result", json::object()}};
    // An error reply from the agent is still a successful Result: the caller receives the whole
    // message and has to look for "error" itself. A failed Result is for cases where no reply
    // came.
    if (c.request["method"] == "thread/resume") {
      expected_answer = {{"id", next_id}, {"error", {{"code", -1}, {"message", "no such thread"}}}};
    }
    EXPECT_EQ(*answer, expected_answer) << c.request.dump();
    ++next_id;
  }
}

// Without a session the list is answered locally as empty. The cursor "c" that was passed in is
// not echoed; the answer's cursor is null.
TEST(AgentCommands, ListThreadsNeverStartsAnAgent) {
  Fixture f;
  auto answer = agents::list_threads(*f.app.state, f.app.host(), "w", "c", 20);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json::parse(R"({"cursor":null,"threads":[]})"));
  EXPECT_TRUE(f.app.sink->app_server_events().empty());
  EXPECT_FALSE(f.app.session("w"));
  // An unknown workspace answers the same empty list.
  EXPECT_EQ(*agents::list_threads(*f.app.state, f.app.host(), "nope", std::nullopt, std::nullopt), *answer);
}

TEST(AgentCommands, SendUserMessageParams) {
  Fixture f;
  // The spaces show where trimming applies. The text is sent as "fix the bug", and the model is
  // trimmed to "m1" inside the collaboration mode but sent as " m1 " in the top-level field. The
  // blank image path is dropped and the real one becomes a "localImage" input.
  agents::UserMessage message{.workspace_id = "w", .thread_id = "t1", .text = "  fix the bug \n", .model = " m1 "};
  message.images = {" ", "/tmp/a.png"};
  message.effort = "high";
  auto answer = agents::send_user_message(*f.app.state, f.app.host(), message);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::parse(R"({"id":2,"result":{}})"));
  json expected = {
      {"id", 2},
      {"method", "turn/start"},
      {"params",
       {{"approvalPolicy", "untrusted"},
        {"collaborationMode", {{"mode", "default"}, {"settings", {{"model", "m1"}}}}},
        {"cwd", f.entry.path},
        {"input", json::parse(R"([{"type":"text","text":"fix the bug"},{"type":"localImage","path":"/tmp/a.png"}])")},
        {"model", " m1 "},
        {"sandboxPolicy", {{"networkAccess", true}, {"type", "workspaceWrite"}, {"writableRoots", {f.entry.path}}}},
        {"threadId", "t1"}}}};
  // The message names a model, so no "model/list" is needed and the turn is the first line after
  // the handshake.
  EXPECT_EQ(f.line(2), expected);
}

// Blank text and a blank image path leave no input at all. The check comes after the session is
// ensured, so even this refused message starts the agent and leaves its two handshake lines.
TEST(AgentCommands, EmptyMessageFailsAfterTheSessionIsEnsured) {
  Fixture f;
  agents::UserMessage message{.workspace_id = "w", .thread_id = "t1", .text = " \n\t"};
  message.images = {"  "};
  auto answer = agents::send_user_message(*f.app.state, f.app.host(), message);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "empty user message");
  EXPECT_TRUE(f.app.session("w"));
  EXPECT_TRUE(f.fake.wait_for_lines(2));
  // A line that should not come cannot be waited for, so a stray one is given 100 ms to arrive
  // before the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.fake.received_lines().size(), 2u);  // nothing but the handshake
}

// The id 7 belongs to the server's own request and is returned unchanged; the answer takes no id
// from the client's count.
TEST(AgentCommands, RespondToServerRequestWritesTheAnswer) {
  Fixture f;
  // Without a session the agent is started first, then the answer goes to it.
  ASSERT_TRUE(agents::respond_to_server_request(*f.app.state, f.app.host(), "w", 7, {{"decision", "accept"}}));
  EXPECT_EQ(f.line(2), json::parse(R"({"id":7,"result":{"decision":"accept"}})"));
}

TEST(AgentCommands, DeadAgentFailsAtOnceAndReleasesOthers) {
  // The agent dies 300 ms after reading "thread/resume" and without replying, so the request is
  // still pending when the process ends.
  Fixture f(R"({"on": {"thread/resume": [{"sleep": 300}, {"exit": 1}]}})");
  auto other = f.app.add_workspace("other");
  ASSERT_TRUE(agents::model_list(*f.app.state, f.app.host(), "w"));
  // A copy of the session, so that the test can still address this agent after it has ended.
  const auto first = *f.app.session("w");

  auto resume = std::async(std::launch::async,
                           [&] { return agents::resume_thread(*f.app.state, f.app.host(), "w", "t"); });
  // 100 ms is enough for the resume to be sent and well short of the 300 ms after which the agent
  // exits, so the second request starts while the first is pending.
  std::this_thread::sleep_for(100ms);
  // The other workspace's request waits for the first one, then goes through once the agent died.
  auto models = std::async(std::launch::async, [&] { return agents::model_list(*f.app.state, f.app.host(), "other"); });
  auto resumed = resume.get();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), "request canceled");
  ASSERT_EQ(models.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(models.get());

  // The ended agent fails at once; the workspace's next command gets a new one (see agent_session_test).
  const auto begin = std::chrono::steady_clock::now();
  // Sent straight through the old session, since going through the workspace would start a new
  // agent. The 500 ms bound below shows that the failure does not come from running out a request
  // limit.
  auto again = first.send_request("thread/resume", {{"threadId", "t"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "request canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
}

TEST(AgentCommands, HungAgentHoldsUpOnlyItsOwnWorkspaceAndOnlyForTheLimit) {
  Fixture f;
  // A second server with its own process, so that stopping the agent of "w" leaves the one of "b"
  // running.
  testkit::FakeAppServer other_fake;
  f.app.add_workspace("b");
  {
    // The binary is set per workspace before any command runs, because it is used when the agent
    // is started. The map is shared state and is changed only under its mutex.
    std::lock_guard lock(f.app.state->workspaces_mutex);
    f.app.state->workspaces["b"].codex_bin = other_fake.executable().string();
  }
  auto host = f.app.host();
  // Long enough for the calls to "b" and the approval answer to finish while the hung request is
  // still pending, and short enough to sit through in a test.
  host.request_limit = 3s;
  // Both agents are started before the clock runs, so the times below contain no start-up and
  // there is a pid to stop.
  ASSERT_TRUE(agents::model_list(*f.app.state, host, "w"));
  ASSERT_TRUE(agents::model_list(*f.app.state, host, "b"));
  const int hung = f.fake.pid();
  // SIGSTOP freezes the process but leaves its pipes open, so to the client the agent is silent,
  // not ended.
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);
  // Wakes the agent even when an assertion leaves the test early. Declared after the fixture, it
  // is destroyed first, so the fixture never has to shut down a stopped process. A second SIGCONT
  // to a running process does no harm.
  struct Continue {
    int pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } continue_at_end{hung};

  const auto begin = std::chrono::steady_clock::now();
  auto models = std::async(std::launch::async, [&] { return agents::model_list(*f.app.state, host, "w"); });
  std::this_thread::sleep_for(200ms);
  // The other workspace goes on meanwhile, and an approval answer to the hung agent is written at once.
  ASSERT_TRUE(agents::start_thread(*f.app.state, host, "b", false));
  ASSERT_TRUE(agents::list_threads(*f.app.state, host, "b", std::nullopt, 20));
  // Writing an answer needs no reply, so it succeeds although the stopped process is not reading.
  ASSERT_TRUE(agents::respond_to_server_request(*f.app.state, host, "w", 0, {{"decision", "accept"}}));
  // Still pending after the three calls above: they finished beside the hung request, not after
  // it.
  EXPECT_EQ(models.wait_for(0ms), std::future_status::timeout);

  auto timed_out = models.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), R"(Codex app-server did not answer "model/list" within 3 s; it may be stuck.)");
  // The clock started before the request, so this allows the 3 s limit plus 2 s of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

  // A slow agent is not an ended one: once it goes on, its workspace works again.
  ::kill(hung, SIGCONT);
  // The timeout must not have closed the session. The unanswered request may still be in the
  // agent's input, so this call has to receive an answer of its own whatever becomes of the
  // earlier one.
  auto after = agents::model_list(*f.app.state, host, "w");
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->contains("result")) << after->dump();
}

TEST(AgentCommands, StopAnswersWithinASecondWhateverTheAgentDoes) {
  // The agent answers everything but "turn/interrupt", "turn/start" and "collaborationMode/list".
  Fixture f(R"({"on": {"turn/interrupt": [], "turn/start": [], "collaborationMode/list": []}})");
  auto host = f.app.host();
  // Twice the one second allowed for the Stop below, so a Stop that sat out the full request limit
  // would fail the test.
  host.request_limit = 2s;
  ASSERT_TRUE(agents::model_list(*f.app.state, host, "w"));
  // Kept now, because fake.pid() gives another number once a new agent has started; the last line
  // compares the two.
  const int stuck = f.fake.pid();

  // A "turn/start" that gets no answer fails with a clear text once the limit has passed.
  agents::UserMessage message{.workspace_id = "w", .thread_id = "t", .text = "go"};
  auto started = agents::send_user_message(*f.app.state, host, message);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), R"(Codex app-server did not answer "turn/start" within 2 s; it may be stuck.)");

  // The Stop does not queue behind a request that holds up the workspace.
  auto hung = std::async(std::launch::async, [&] { return agents::collaboration_mode_list(*f.app.state, host, "w"); });
  // Lets the request reach the agent first. It then has about 1.8 s of its 2 s limit left, so a
  // Stop queued behind it would miss the one-second bound.
  std::this_thread::sleep_for(200ms);
  const auto begin = std::chrono::steady_clock::now();
  auto stopped = agents::turn_interrupt(*f.app.state, host, "w", "t", "turn-1");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  ASSERT_TRUE(stopped) << stopped.error();
  // The agent is scripted to say nothing to "turn/interrupt", so this "turn/completed" is made on
  // the client side. It carries the thread and turn ids passed to the Stop, and without it the
  // page would not learn that the turn is over.
  const auto& events = f.app.sink->app_server_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message,
            json::parse(R"({"method":"turn/completed","params":{"threadId":"t","turn":{"id":"turn-1","status":"interrupted"}}})"));
  EXPECT_FALSE(hung.get()) << "the held-up request of the agent that was ended has no answer";
  // The agent that ignored the Stop is ended, and the next command starts a new one.
  ASSERT_TRUE(testkit::poll_until(10s, [&] { return ::kill(stuck, 0) != 0; }));
  ASSERT_TRUE(agents::model_list(*f.app.state, host, "w"));
  EXPECT_NE(f.fake.pid(), stuck);
}

// The model in the collaboration mode comes from the message if it names one, else from what is
// remembered for the thread, else from the agent's default. The scripted list puts the default
// second, so taking the first entry would wrongly give "m-other".
TEST(AgentCommands, CollaborationModeCarriesTheThreadModel) {
  Fixture f(R"({"on": {
      "thread/start": [{"reply": {"thread": {"id": "t-started"}, "model": "m-started"}}],
      "thread/resume": [{"reply": {"thread": {"id": "t-resumed"}, "model": "m-resumed"}}],
      "model/list": [{"reply": {"data": [{"id": "a", "model": "m-other", "isDefault": false},
                                         {"id": "b", "model": "m-default", "isDefault": true}]}}]}})");
  auto& state = *f.app.state;
  const auto host = f.app.host();
  ASSERT_TRUE(agents::start_thread(state, host, "w", false));
  ASSERT_TRUE(agents::resume_thread(state, host, "w", "t-resumed"));
  auto mode = [](const char* kind, const char* model) { return json{{"mode", kind}, {"settings", {{"model", model}}}}; };
  struct Case {
    std::string thread_id;
    bool plan;
    std::optional<std::string> model;
    json sent_mode;
  };
  // The order matters. The third case names "m-picked", which replaces "m-started" as the model of
  // that thread, and the fourth, with an empty model, relies on it.
  const std::vector<Case> cases = {
      {"t-started", true, std::nullopt, mode("plan", "m-started")},  // from the thread's start
      {"t-resumed", false, std::nullopt, mode("default", "m-resumed")},
      {"t-started", false, " m-picked ", mode("default", "m-picked")},
      {"t-started", true, "", mode("plan", "m-picked")},  // the model the thread's last turn named
      {"t-unknown", true, std::nullopt, mode("plan", "m-default")},  // else the agent's default
      {"t-unknown-2", false, std::nullopt, mode("default", "m-default")},
  };
  for (const auto& c : cases) {
    agents::UserMessage message{.workspace_id = "w", .thread_id = c.thread_id, .text = "go", .model = c.model};
    message.plan_mode = c.plan;
    ASSERT_TRUE(agents::send_user_message(state, host, message)) << c.thread_id;
  }
  // Eleven lines: two of handshake, "thread/start", "thread/resume", six turns and a single
  // "model/list".
  ASSERT_TRUE(f.fake.wait_for_lines(4 + cases.size() + 1));
  std::vector<json> turns;
  int model_lists = 0;
  // Lines are picked by method and not by index, because "model/list" falls between the turns,
  // just before the first one for an unknown thread.
  for (const auto& line : f.fake.received_lines()) {
    const auto message = json::parse(line);
    if (message.value("method", "") == "turn/start") turns.push_back(message["params"]);
    if (message.value("method", "") == "model/list") ++model_lists;
  }
  ASSERT_EQ(turns.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(turns[i]["collaborationMode"], cases[i].sent_mode) << i;
    // The top-level field follows whether a model was given at all, so the empty string of the
    // fourth case still counts as given.
    EXPECT_EQ(turns[i].contains("model"), cases[i].model.has_value()) << i;
  }
  // Both unknown threads need the default, so the second one must have used the answer fetched for
  // the first.
  EXPECT_EQ(model_lists, 1);  // the default is asked for once

  // An agent without a default model: no mode can be sent, as the agent would refuse one without a model.
  Fixture bare(R"({"on": {"model/list": [{"reply": {"data": []}}]}})");
  agents::UserMessage message{.workspace_id = "w", .thread_id = "t", .text = "go"};
  message.plan_mode = true;
  ASSERT_TRUE(agents::send_user_message(*bare.app.state, bare.app.host(), message));
  EXPECT_EQ(bare.line(2)["method"], "model/list");
  // Plan mode was asked for, yet the turn is sent without any mode instead of failing.
  EXPECT_FALSE(bare.line(3)["params"].contains("collaborationMode")) << bare.line(3).dump();
}

// The script makes the two commands depend on each other: the reply to the resume is sent only
// after the approval answer arrives. If that answer queued behind the pending request, neither
// could ever finish.
TEST(AgentCommands, ApprovalAnswerNeverWaitsBehindARequest) {
  // The server holds "thread/resume" until it has the answer to its own request 5.
  Fixture f(R"({"on": {"thread/resume": [{"send": {"id": 5, "method": "item/commandExecution/requestApproval",
                                                   "params": {}}}]},
                "onResponse": [{"send": {"id": 2, "result": {"resumed": true}}}]})");
  auto resume = std::async(std::launch::async,
                           [&] { return agents::resume_thread(*f.app.state, f.app.host(), "w", "t"); });
  // Seeing the approval request proves that the resume is already held by the server, so the
  // answer below really competes with a pending request.
  ASSERT_TRUE(testkit::wait_for_method(*f.app.sink, "item/commandExecution/requestApproval"));
  auto answered = std::async(std::launch::async, [&] {
    return agents::respond_to_server_request(*f.app.state, f.app.host(), "w", 5, {{"decision", "accept"}});
  });
  const bool answered_in_time = answered.wait_for(5s) == std::future_status::ready;
  if (!answered_in_time) f.app.kill_all();  // releases the waiting request, so the test ends
  ASSERT_TRUE(answered_in_time);
  EXPECT_TRUE(answered.get());
  ASSERT_EQ(resume.wait_for(5s), std::future_status::ready);
  // The script's fixed id 2 works because the resume is the first request after the handshake.
  EXPECT_EQ(*resume.get(), json::parse(R"({"id":2,"result":{"resumed":true}})"));
}

// The same commands work for this provider without any scripted server, and the answers keep the
// shape of the other agent's, with the thread id under result.thread.id.
TEST(AgentCommands, ClaudeWorkspace) {
  testkit::AgentState app;
  app.add_workspace("c", types::AgentProvider::Claude);
  auto thread = agents::start_thread(*app.state, app.host(), "c", false);
  ASSERT_TRUE(thread) << thread.error();
  const std::string thread_id = (*thread)["result"]["thread"]["id"];
  EXPECT_TRUE(thread_id.starts_with("claude-"));
  auto models = agents::model_list(*app.state, app.host(), "c");
  ASSERT_TRUE(models);
  EXPECT_EQ((*models)["result"]["data"].size(), 8u);
  // Accepted although no request 1 was ever made, so an answer nobody waits for is no error here.
  EXPECT_TRUE(agents::respond_to_server_request(*app.state, app.host(), "c", 1, json::object()));
  // Without a sidecar to run it the turn still starts, and ends with "turn/completed" alone.
  auto turn = agents::send_user_message(*app.state, app.host(), {.workspace_id = "c", .thread_id = thread_id, .text = "hi"});
  ASSERT_TRUE(turn) << turn.error();
  ASSERT_TRUE(testkit::wait_for_method(*app.sink, "turn/completed"));
  auto completed = testkit::messages_with_method(*app.sink, "turn/completed");
  ASSERT_EQ(completed.size(), 1u);
  // The closing event must carry the id answered when the turn was started, as that ties the two
  // together.
  EXPECT_EQ(completed[0]["params"]["turn"]["id"], (*turn)["result"]["turn"]["id"]);
  EXPECT_TRUE(testkit::messages_with_method(*app.sink, "item/completed").empty());
  auto missing = agents::model_list(*app.state, app.host(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "workspace not found");
}

}  // namespace
