// The agent-server client against a scripted stand-in: wire form, message classes, synthetic notifications,
// the start time limit and the release of waiting requests when the server goes away.
#include "agents/app_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <future>
#include <set>
#include <thread>

#include "support/fake_app_server.h"

namespace {

using agents::app_server::spawn_workspace_session;
using agents::app_server::WorkspaceSession;
using nlohmann::json;
using namespace std::chrono_literals;

// Either session or error is filled: a null session means the start failed and error holds the
// reason. The sink exists before the start, so events published during the handshake are recorded
// too.
struct Started {
  std::shared_ptr<WorkspaceSession> session;
  std::shared_ptr<testkit::RecordingSink> sink = std::make_shared<testkit::RecordingSink>();
  std::string error;
};

// Spawns the client with the fake as its executable and waits for the handshake. A failed start is
// returned in the result and not asserted here, so that tests of failing starts can use it as
// well.
Started start(const testkit::FakeAppServer& fake, std::chrono::milliseconds limit = 15s,
              const std::string& id = "ws-1") {
  Started s;
  auto entry = testkit::workspace_entry(id, fake.folder());
  auto session = spawn_workspace_session(entry, fake.executable().string(), "1.2.3", s.sink, std::nullopt, limit);
  if (session) {
    s.session = *session;
  } else {
    s.error = session.error();
  }
  return s;
}

// Stops the child at the end of a test, whatever happened.
struct KillOnExit {
  std::shared_ptr<WorkspaceSession> session;
  // A failed ASSERT returns from the test body at once, so the kill has to sit in a destructor.
  // Declared after the fake, the guard is destroyed first and the child is stopped while the
  // fake's folder still exists.
  ~KillOnExit() {
    if (session) session->kill();
  }
};

// Compares whole lines of text, so key order matters: nlohmann::json keeps object keys sorted,
// which is why the params given as b, a go out as a, b. The handshake uses id 1 for initialize,
// the first request gets 2, and notifications carry no id.
TEST(AppServerClient, HandshakeAndRequestsOnTheWire) {
  testkit::FakeAppServer fake(R"({"on": {"initialize": [{"send": {"method": "early/notice"}}, {"reply": {"ok": true}}]}})");
  auto s = start(fake);
  ASSERT_TRUE(s.session) << s.error;
  KillOnExit guard{s.session};

  auto answer = s.session->send_request("thread/start", {{"cwd", "/x"}});
  ASSERT_TRUE(answer) << answer.error();
  // The caller gets the whole message, id included, and not just its result. The script has no
  // entry for thread/start, and the fake answers such a method with an empty result.
  EXPECT_EQ(*answer, json::parse(R"({"id":2,"result":{}})"));
  ASSERT_TRUE(s.session->send_notification("ping", json{{"b", 1}, {"a", 2}}));
  // Two handshake lines, one request and one notification. The wait is needed because a
  // notification has no answer that would show it has arrived.
  ASSERT_TRUE(fake.wait_for_lines(4));
  const std::vector<std::string> expected = {
      R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"korvanth","title":"Korvanth","version":"1.2.3"}}})",
      R"({"method":"initialized"})",
      R"({"id":2,"method":"thread/start","params":{"cwd":"/x"}})",
      R"({"method":"ping","params":{"a":2,"b":1}})",
  };
  EXPECT_EQ(fake.received_lines(), expected);

  // What the server printed before answering is published before the connection is announced.
  auto events = s.sink->app_server_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, json::parse(R"({"method":"early/notice"})"));
  EXPECT_EQ(events[1].workspace_id, "ws-1");
  EXPECT_EQ(events[1].message, json::parse(R"({"method":"codex/connected","params":{"workspaceId":"ws-1"}})"));
}

// The handshake needs an answer to initialize, not a successful one: after an error the client
// still sends initialized and announces the connection once.
TEST(AppServerClient, InitializeAnsweredWithAnErrorStillConnects) {
  testkit::FakeAppServer fake(R"({"on": {"initialize": [{"error": {"message": "nope"}}]}})");
  auto s = start(fake);
  ASSERT_TRUE(s.session) << s.error;
  KillOnExit guard{s.session};
  ASSERT_TRUE(fake.wait_for_lines(2));
  EXPECT_EQ(fake.received_lines()[1], R"({"method":"initialized"})");
  EXPECT_EQ(testkit::messages_with_method(*s.sink, "codex/connected").size(), 1u);
}

// The id counter belongs to the session. Each handshake uses up id 1, so a gets 2 and 3 while b,
// started beside it, still gets 2.
TEST(AppServerClient, EachProcessCountsIdsFromOne) {
  testkit::FakeAppServer fake;
  auto a = start(fake, 15s, "a");
  auto b = start(fake, 15s, "b");
  ASSERT_TRUE(a.session && b.session);
  KillOnExit guard_a{a.session}, guard_b{b.session};
  EXPECT_EQ(a.session->send_request("m", json::object())->at("id"), 2);
  EXPECT_EQ(a.session->send_request("m", json::object())->at("id"), 3);
  EXPECT_EQ(b.session->send_request("m", json::object())->at("id"), 2);
}

// Lines the server prints in answer to a "probe" request; which ones reach the page and which one answers it.
TEST(AppServerClient, OutputLinesAreClassified) {
  struct Case {
    std::string line;
    bool published;
  };
  const std::vector<Case> cases = {
      {R"({"method":"item/started","params":{"x":1}})", true},                     // notification
      {R"({"id":7,"method":"item/commandExecution/requestApproval","params":{}})", true},  // server request
      {R"({"id":"t","method":"weird/textId"})", true},                             // text id: a notification
      {R"({"id":"t","result":{}})", false},                                        // text id answer: ignored
      {R"({"id":-1,"result":{}})", false},                                         // negative id: ignored
      {R"({"id":999,"result":{}})", false},                                        // nobody waits for 999
      {R"([1,2,3])", false},
      {R"(42)", false},
      {R"({"params":{}})", false},                                                 // neither
  };
  // The case lines are printed ahead of the answer to the same request. Once send_request returns,
  // the client has read them all, so the sink is checked without a further wait.
  json before_answer = json::array();
  for (const auto& c : cases) before_answer.push_back({{"raw", c.line + "\n"}});
  // The answer itself carries a method too: with an id and a result it is still an answer.
  before_answer.push_back({{"send", {{"id", "$id"}, {"method", "odd"}, {"result", {{"answered", true}}}}}});
  // The fake puts the id of the current request in place of "$id", as the answers with ids 2 and 3
  // below show. The "bare" entry sends back nothing but that id.
  json scenario = {{"on", {{"probe", before_answer}, {"bare", {{{"send", {{"id", "$id"}}}}}}}}};
  testkit::FakeAppServer fake(scenario.dump());
  auto s = start(fake);
  ASSERT_TRUE(s.session) << s.error;
  KillOnExit guard{s.session};

  auto answer = s.session->send_request("probe", json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::parse(R"({"id":2,"method":"odd","result":{"answered":true}})"));
  // An id alone, without outcome or method, is an answer too.
  EXPECT_EQ(s.session->send_request("bare", json::object()), json::parse(R"({"id":3})"));
  std::vector<json> published;
  for (const auto& event : s.sink->app_server_events()) {
    // The connection notice belongs to the handshake and not to the probed lines, so it is left
    // out of the comparison.
    if (event.message.value("method", "") != "codex/connected") published.push_back(event.message);
  }
  std::vector<json> expected;
  for (const auto& c : cases) {
    if (c.published) expected.push_back(json::parse(c.line));
  }
  // Both lists follow the order of the table, so this checks the order of publication as well as
  // the choice of lines.
  EXPECT_EQ(published, expected);
}

// Blank lines on either stream produce nothing. Line ends are cut, CRLF included, but the spaces
// around a text stay, so "  warn: spaced  " arrives with its blanks.
TEST(AppServerClient, StderrAndUnparsableLinesBecomeNotifications) {
  testkit::FakeAppServer fake(R"({"startup": [
      {"stderr": "  warn: spaced  \n"}, {"stderr": "   \n"}, {"stderr": "crlf line\r\n"},
      {"raw": "not json at all\n"}, {"raw": "   \n"}]})");
  auto s = start(fake);
  ASSERT_TRUE(s.session) << s.error;
  KillOnExit guard{s.session};
  // The last stderr line is awaited because stderr is a stream of its own and may lag behind the
  // handshake on stdout. Once it is there, the earlier stderr lines have been handled too.
  ASSERT_TRUE(testkit::wait_for_event(*s.sink, [](const auto& e) {
    return e.message.value("params", json::object()).value("message", "") == "crlf line";
  }));
  std::vector<std::string> stderr_lines;
  for (const auto& m : testkit::messages_with_method(*s.sink, "codex/stderr")) stderr_lines.push_back(m["params"]["message"]);
  EXPECT_EQ(stderr_lines, (std::vector<std::string>{"  warn: spaced  ", "crlf line"}));
  auto parse_errors = testkit::messages_with_method(*s.sink, "codex/parseError");
  ASSERT_EQ(parse_errors.size(), 1u);
  EXPECT_EQ(parse_errors[0]["params"]["raw"], "not json at all");
  // The wording comes from the JSON parser, so the test only asks that there is some.
  EXPECT_FALSE(parse_errors[0]["params"]["error"].get<std::string>().empty());
}

TEST(AppServerClient, ServerRequestIsPublishedAndAnswered) {
  testkit::FakeAppServer fake(R"({"on": {"turn/start": [
      {"send": {"id": 7, "method": "item/commandExecution/requestApproval", "params": {"command": "ls"}}},
      {"reply": {"turn": {"id": "t1"}}}]}})");
  auto s = start(fake);
  ASSERT_TRUE(s.session) << s.error;
  KillOnExit guard{s.session};
  ASSERT_TRUE(s.session->send_request("turn/start", json::object()));
  ASSERT_TRUE(testkit::wait_for_method(*s.sink, "item/commandExecution/requestApproval"));
  // The id 7 is the server's own number, separate from the client's count, and must come back
  // unchanged. The response is line index 3, after initialize, initialized and turn/start.
  ASSERT_TRUE(s.session->send_response(7, {{"decision", "accept"}}));
  ASSERT_TRUE(fake.wait_for_lines(4));
  EXPECT_EQ(fake.received_lines()[3], R"({"id":7,"result":{"decision":"accept"}})");
}

TEST(AppServerClient, ConcurrentRequestsGetTheirOwnAnswers) {
  testkit::FakeAppServer fake(R"({"on": {"slow": [{"sleep": 200}, {"reply": "slow"}]}})");
  auto s = start(fake);
  ASSERT_TRUE(s.session) << s.error;
  KillOnExit guard{s.session};
  std::vector<std::future<Result<json>>> answers;
  for (int i = 0; i < 16; ++i) {
    // The counter is captured by value because the loop changes it while the threads run. Requests
    // 0, 4, 8 and 12 are "slow" and answered after 200 ms, so an answer handed to the wrong caller
    // would show up as a wrong result.
    answers.push_back(std::async(std::launch::async, [&, i] {
      return s.session->send_request(i % 4 == 0 ? "slow" : "fast", json{{"n", i}});
    }));
  }
  // The threads may take their ids in any order, so no particular id is expected; 16 entries in
  // the set prove that none was given out twice.
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 16; ++i) {
    auto answer = answers[i].get();
    ASSERT_TRUE(answer) << answer.error();
    ids.insert(answer->at("id").get<std::uint64_t>());
    EXPECT_EQ(answer->at("result"), i % 4 == 0 ? json("slow") : json::object());
  }
  EXPECT_EQ(ids.size(), 16u);
  // Every line arrived whole.
  ASSERT_TRUE(fake.wait_for_lines(18));
  // There are 18 lines, two from the handshake and 16 requests. Two writes mixed into one line
  // would no longer parse.
  for (const auto& line : fake.received_lines()) EXPECT_NO_THROW(json::parse(line)) << line;
}

TEST(AppServerClient, WaitingRequestsAreReleasedWhenTheServerDies) {
  // An empty action list makes the fake take the request and leave it unanswered.
  testkit::FakeAppServer fake(R"({"on": {"hang": []}})");
  auto s = start(fake);
  ASSERT_TRUE(s.session) << s.error;
  auto first = std::async(std::launch::async, [&] { return s.session->send_request("hang", json::object()); });
  auto second = std::async(std::launch::async, [&] { return s.session->send_request("hang", json::object()); });
  // Lines three and four are the two "hang" requests, so both have been written before kill() is
  // called. Without this wait the test could end up checking requests made after the end.
  ASSERT_TRUE(fake.wait_for_lines(4));

  const auto killed_at = std::chrono::steady_clock::now();
  s.session->kill();
  for (auto* waiting : {&first, &second}) {
    ASSERT_EQ(waiting->wait_for(2s), std::future_status::ready);
    auto answer = waiting->get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "request canceled");
  }
  // Neither request was given a time limit, so a quick return has to come from the end of the
  // server.
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 1s);
  EXPECT_TRUE(testkit::process_gone(s.session->pid()));

  // Later requests fail at once; writes to the closed pipe fail without ending the program; kill is repeatable.
  auto later = s.session->send_request("hang", json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "request canceled");
  // A notification has no waiter to cancel, so it reports the failure of the write itself, with
  // the system's text for EPIPE, where the request above reports a cancellation.
  auto written = s.session->send_notification("after/death");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");
  s.session->kill();
  // Stopped on purpose: the page is not told that the agent stopped.
  std::this_thread::sleep_for(200ms);
  // That something does not happen can only be checked after a pause, which gives a late notice
  // time to reach the sink.
  EXPECT_TRUE(testkit::messages_with_method(*s.sink, "codex/stderr").empty());
}

// Messages of the "codex/stderr" notifications, in order.
std::vector<std::string> stderr_lines(const testkit::RecordingSink& sink) {
  std::vector<std::string> lines;
  for (const auto& m : testkit::messages_with_method(sink, "codex/stderr")) lines.push_back(m["params"]["message"]);
  return lines;
}

// Ends the child in two ways without calling kill() on the session and compares the full list of
// stderr notices, so a repeated stop notice or one placed before "last words" fails the test.
TEST(AppServerClient, EndedServerIsReapedAndAnnounced) {
  struct Case {
    std::string name;
    std::function<void(WorkspaceSession&)> end;
    std::vector<std::string> stderr_lines;
  };
  const std::vector<Case> cases = {
      {"exits", [](WorkspaceSession& s) { (void)s.send_request("quit", json::object()); },
       {"last words", "Codex app-server stopped (exit code 3); the next request starts a new one."}},
      {"killed from outside", [](WorkspaceSession& s) { ::kill(s.pid(), SIGKILL); },
       {"Codex app-server stopped (killed by signal 9); the next request starts a new one."}},
  };
  for (const auto& c : cases) {
    // On "quit" the fake writes its last words, waits 50 ms and exits with 3, the code named in
    // the expected notice. The request gets no answer, so the first case discards its error; the
    // second case never sends it.
    testkit::FakeAppServer fake(R"({"on": {"quit": [{"stderr": "last words\n"}, {"sleep": 50}, {"exit": 3}]}})");
    auto s = start(fake);
    ASSERT_TRUE(s.session) << s.error;
    EXPECT_FALSE(s.session->has_ended());
    c.end(*s.session);
    // Published once the child has been reaped, after its own last error lines; nobody called kill().
    ASSERT_TRUE(testkit::wait_for_event(*s.sink, [](const auto& e) {
      return e.message.value("method", "") == "codex/stderr" &&
             e.message["params"]["message"].template get<std::string>().starts_with("Codex app-server stopped");
    })) << c.name;
    EXPECT_EQ(stderr_lines(*s.sink), c.stderr_lines) << c.name;
    EXPECT_TRUE(s.session->has_ended()) << c.name;
    EXPECT_TRUE(testkit::process_gone(s.session->pid())) << c.name << ": left a zombie";
    // An ended session does not restart itself: a further request on this object is canceled, so
    // the new start that the notice speaks of has to happen outside it.
    EXPECT_EQ(s.session->send_request("model/list", json::object()).error(), "request canceled") << c.name;
  }
}

// A turn the agent never finished, because it died or was stopped, ends for the page as failed with the reason,
// before the news that the agent stopped; turns it finished are not ended again.
TEST(AppServerClient, TurnsRunningWhenTheAgentEndsFailWithTheReason) {
  struct Case {
    std::string name;
    std::function<void(WorkspaceSession&)> end;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"killed from outside", [](WorkspaceSession& s) { ::kill(s.pid(), SIGKILL); },
       "Codex app-server stopped (killed by signal 9) during this turn."},
      {"stopped on purpose", [](WorkspaceSession& s) { s.kill(); }, "The agent was stopped."},
  };
  for (const auto& c : cases) {
    // The script leaves turn-1 on t-1 open and completes turn-2 on t-2, so t-1 is the one thread
    // the client has to close by itself.
    testkit::FakeAppServer fake(R"({"on": {"begin": [
        {"send": {"method": "turn/started", "params": {"threadId": "t-1", "turn": {"id": "turn-1"}}}},
        {"send": {"method": "turn/started", "params": {"threadId": "t-2", "turn": {"id": "turn-2"}}}},
        {"send": {"method": "turn/completed", "params": {"threadId": "t-2", "turn": {"id": "turn-2"}}}},
        {"reply": {}}]}})");
    auto s = start(fake);
    ASSERT_TRUE(s.session) << s.error;
    // The reply follows the three notifications on the same stream, so when this call returns the
    // client has already read which turn is still open.
    ASSERT_TRUE(s.session->send_request("begin", json::object()));
    c.end(*s.session);
    // The script sends no completion for t-1, so one that arrives must have been made by the
    // client.
    ASSERT_TRUE(testkit::wait_for_event(*s.sink, [](const auto& e) {
      return e.message.value("method", "") == "turn/completed" && e.message["params"]["threadId"] == "t-1";
    })) << c.name;
    const auto errors = testkit::messages_with_method(*s.sink, "error");
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0]["params"], json({{"threadId", "t-1"},
                                         {"turnId", "turn-1"},
                                         {"willRetry", false},
                                         {"error", {{"message", c.reason}}}}))
        << c.name;
    const auto completed = testkit::messages_with_method(*s.sink, "turn/completed");
    // The first completion is the agent's own for t-2, read before the end; the second is the one
    // added for t-1, which is why index 1 is checked for the failure.
    ASSERT_EQ(completed.size(), 2u) << c.name;
    EXPECT_EQ(completed[1]["params"]["turn"]["status"], "failed") << c.name;
    EXPECT_EQ(completed[1]["params"]["turn"]["error"]["message"], c.reason) << c.name;
  }
}

TEST(AppServerClient, RequestWithALimitGivesUpAndTheSessionGoesOn) {
  testkit::FakeAppServer fake(R"({"on": {"hang": [], "late": [{"sleep": 500}, {"reply": {"late": true}}]}})");
  auto s = start(fake);
  ASSERT_TRUE(s.session) << s.error;
  KillOnExit guard{s.session};

  const auto begin = std::chrono::steady_clock::now();
  auto hung = s.session->send_request("hang", json::object(), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  ASSERT_FALSE(hung);
  // The limit is given in seconds in the text, so 300 ms reads as 0.3 s.
  EXPECT_EQ(hung.error(), R"(Codex app-server did not answer "hang" within 0.3 s; it may be stuck.)");

  // An answer that comes after its request gave up is dropped, and the next request gets its own.
  EXPECT_FALSE(s.session->send_request("late", json::object(), 100ms));
  // The fake answers "late" after 500 ms, while the request gives up after 100 ms. With this pause
  // the next request starts about 800 ms after the late one, when the unwanted answer should have
  // come in.
  std::this_thread::sleep_for(700ms);
  auto next = s.session->send_request("model/list", json::object(), 2s);
  ASSERT_TRUE(next) << next.error();
  // The ids run 1 for initialize, 2 for "hang" and 3 for "late": a request that gives up still
  // uses up its number, so a late answer cannot match a newer request.
  EXPECT_EQ(*next, json::parse(R"({"id":4,"result":{}})"));
  EXPECT_FALSE(s.session->has_ended());
}

TEST(AppServerClient, ServerExitingByItselfReleasesWaiters) {
  testkit::FakeAppServer fake(R"({"on": {"quit": [{"exit": 3}]}})");
  auto s = start(fake);
  ASSERT_TRUE(s.session) << s.error;
  // The fake exits without replying, so this call, which has no limit, returns because the
  // server's output ended.
  auto answer = s.session->send_request("quit", json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "request canceled");
  // Reaped when its output ended, while the session is still held: no zombie until the workspace goes.
  bool gone = false;
  // Polls for up to about 2 s, since the waiting request may be released slightly before the child
  // is reaped.
  for (int i = 0; i < 200 && !(gone = testkit::process_gone(s.session->pid())); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "the exited agent server was left a zombie";
  s.session->kill();  // already gone: no error, no hang
}

TEST(AppServerClient, StartFailures) {
  testkit::TempDir dir;
  auto sink = std::make_shared<testkit::RecordingSink>();
  auto entry = testkit::workspace_entry("ws", dir.path());
  // The entry names a file that does not exist and no default executable is passed, so the start
  // fails with the system's text for ENOENT.
  entry.codex_bin = (dir / "missing-codex").string();
  auto missing = spawn_workspace_session(entry, std::nullopt, "1", sink, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  testkit::FakeAppServer exits(R"({"startup": [{"exit": 1}]})");
  auto s = start(exits);
  EXPECT_FALSE(s.session);
  // Usually the output ends first; a write racing the exit fails with the pipe's error instead.
  EXPECT_TRUE(s.error == "request canceled" || s.error == "Broken pipe") << s.error;
}

TEST(AppServerClient, SilentServerIsKilledAfterTheStartLimit) {
  // The fake reads initialize and stays silent, so nothing but the start limit can end the wait.
  testkit::FakeAppServer fake(R"({"on": {"initialize": []}})");
  auto sink = std::make_shared<testkit::RecordingSink>();
  auto entry = testkit::workspace_entry("ws", fake.folder());
  const auto begin = std::chrono::steady_clock::now();
  // The real limit: this is the one test that waits for it.
  auto session = spawn_workspace_session(entry, fake.executable().string(), "1", sink, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(),
            "Codex app-server did not respond to initialize. Check that `codex app-server` works in Terminal.");
  // The lower bound shows that the limit ran out in full and that no other failure came first; the
  // upper one leaves 10 s for starting and killing the child.
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 25s);
  EXPECT_TRUE(testkit::messages_with_method(*sink, "codex/connected").empty());
  // A pid other than 0 shows that the fake did run; without that, the next check would say nothing
  // about the kill.
  ASSERT_NE(fake.pid(), 0);
  // No session was returned that a caller could kill, so the spawn itself must have stopped and
  // reaped the child.
  EXPECT_TRUE(testkit::process_gone(fake.pid()));
}

}  // namespace
