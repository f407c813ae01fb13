// The sidecar client against a scripted stand-in sidecar: the wire form and ids, routing of the sidecar's lines,
// queries, steering and cancelling, and what happens when the child stops, dies or hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "agents/sidecar.h"
#include "support/fake_sidecar.h"
#include "support/scoped_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;
using testkit::FakeSidecar;
using sidecar::KorvanthSidecar;

// Builds the request the client is expected to send. It is compared as parsed JSON, so key order
// plays no part; where the text itself matters, the raw line is compared instead.
json request_line(std::uint64_t id, const std::string& method, const json& params = json::object()) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

json parsed(const std::string& line) { return json::parse(line); }

TEST(SidecarClient, StartsOnceSpeaksTheWireFormAndRestartsForAnotherKey) {
  // With the variable unset in the test's own environment, a key the child reports can only have
  // come from the client.
  testkit::ScopedEnv env("ANTHROPIC_API_KEY", std::nullopt);
  FakeSidecar fake(json{{"on", {{"probe", {{{"reply", {{"key", "$env.ANTHROPIC_API_KEY"}}}}}}}}});
  KorvanthSidecar client(fake.executable());

  ASSERT_TRUE(client.start(" key-1 ")) << "the key is trimmed";
  ASSERT_TRUE(client.start("key-1")) << "the same key: nothing to do";
  EXPECT_EQ(fake.spawns(), 1u);
  ASSERT_TRUE(fake.wait_for_received(1));
  EXPECT_EQ(fake.received()[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})");

  auto probe = client.rpc("probe", json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}});
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(*probe, json({{"key", "key-1"}}));
  // Nested keys are sorted too: zeta was given first but alpha is sent first, with a before b.
  EXPECT_EQ(fake.received()[1], R"({"id":2,"jsonrpc":"2.0","method":"probe","params":{"alpha":{"a":1,"b":2},"zeta":1}})");

  // Another key: the old child is told to shut down and a new one starts; ids keep counting.
  const int first_pid = fake.pid();
  ASSERT_TRUE(client.start(std::nullopt));
  ASSERT_TRUE(client.start("   ")) << "blank is no key, as before";
  EXPECT_EQ(fake.spawns(), 2u);
  EXPECT_TRUE(testkit::process_gone(first_pid)) << "the old child ended and was reaped";
  auto without_key = client.rpc("probe", json::object());
  ASSERT_TRUE(without_key) << without_key.error();
  EXPECT_EQ(*without_key, json({{"key", nullptr}})) << "no ANTHROPIC_API_KEY is set without a key";
  auto lines = fake.received();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(parsed(lines[2]), request_line(3, "shutdown"));
  EXPECT_EQ(parsed(lines[3]), request_line(4, "initialize"));
  EXPECT_EQ(parsed(lines[4]), request_line(5, "probe"));
  EXPECT_TRUE(client.is_running());

  client.stop();
  EXPECT_FALSE(client.is_running());
  EXPECT_EQ(parsed(fake.received().back()), request_line(6, "shutdown"));
  auto status = client.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(sidecar::to_json(*status).dump(), R"({"running":false,"anthropicApiKeyConfigured":null})");
  EXPECT_EQ(fake.received().size(), 6u) << "a stopped client sends nothing";
}

TEST(SidecarClient, RoutesEachLineToTheRequestItNames) {
  struct Case {
    std::string name;
    json actions;  // what the sidecar writes in answer to one request
    // No value means the request must fail with the text in error. That differs from JSON null,
    // which is a success: a reply with neither result nor error gives it.
    std::optional<json> result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a line split over two pieces", json::parse(R"([{"raw":"{\"id\":$id,\"res"},{"sleep":50},{"raw":"ult\":5}\n"}])"), 5, ""},
      {"lines for others and a blank line in one piece",
       json::parse(R"([{"raw":"   \n{\"id\":999,\"result\":1}\n{\"id\":$id,\"result\":6}\n"}])"), 6, ""},
      {"an id as text with a plus", json::parse(R"([{"raw":"{\"id\":\"+$id\",\"result\":7}\n"}])"), 7, ""},
      {"negative and fractional ids are dropped",
       json::parse(R"([{"raw":"{\"id\":-$id,\"result\":0}\n{\"id\":$id.5,\"result\":0}\n{\"id\":$id,\"result\":8}\n"}])"),
       8, ""},
      {"junk and a message without payload are dropped",
       json::parse(R"([{"raw":"not json\n[1]\n{\"method\":\"agent/message\",\"params\":{\"requestId\":$id}}\n"},{"reply":9}])"),
       9, ""},
      {"an abort is not an answer to a plain request",
       json::parse(R"([{"send":{"method":"agent/aborted","params":{"requestId":"$id"}}},{"reply":10}])"), 10, ""},
      {"neither result nor error", json::parse(R"([{"raw":"{\"id\":$id}\n"}])"), json(nullptr), ""},
      {"a text error keeps its quotes", json::parse(R"([{"error":"boom"}])"), std::nullopt, "\"boom\""},
      {"a null error", json::parse(R"([{"error":null}])"), std::nullopt, "null"},
      {"an object error", json::parse(R"([{"error":{"message":"no","code":-1}}])"), std::nullopt,
       R"({"code":-1,"message":"no"})"},
  };
  json on = json::object();
  // Each case gets a method of its own, case0 onwards. One child serves them all, so noise left by
  // one case must not upset the next.
  for (std::size_t i = 0; i < cases.size(); ++i) on["case" + std::to_string(i)] = cases[i].actions;
  FakeSidecar fake(json{{"on", on}});
  KorvanthSidecar client(fake.executable());
  ASSERT_TRUE(client.start("key"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto answer = client.rpc("case" + std::to_string(i), json::object());
    if (c.result) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, *c.result) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
  }
}

// A line past the limit is dropped whole, said once on standard error, and the lines after it are read as ever.
TEST(SidecarClient, ALineLongerThanTheLimitIsDroppedAndReported) {
  const std::string huge(sidecar::kMaxLineBytes + 1000, 'x');
  // Both lines carry the id of the same request. Were the long one routed, even cut short, the
  // answer would be something other than 12.
  const std::string lines = "{\"id\":$id,\"result\":\"" + huge + "\"}\n{\"id\":$id,\"result\":12}\n";
  FakeSidecar fake(json{{"on", {{"big", json::array({{{"raw", lines}}})}}}});
  KorvanthSidecar client(fake.executable());
  ASSERT_TRUE(client.start("key"));
  // Capturing starts after the child is up and ends once the answer is in. The report has to be
  // out by then, since the long line comes before the one that answers.
  testing::internal::CaptureStderr();
  auto answer = client.rpc("big", json::object());
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();
  // A plain truth check keeps a failure from printing a string of 16 MiB.
  EXPECT_TRUE(answer->is_number() && *answer == 12) << "the long line reached its request";
  EXPECT_EQ(said, "[sidecar] dropped an output line longer than 16777216 bytes\n");
}

TEST(SidecarClient, RequestIdsReadFromTheSidecar) {
  // 18446744073709551615 is the largest 64-bit unsigned value and is accepted; one more, as text,
  // has to be refused rather than wrap to 0. Text may start with a plus, but a blank, a minus or a
  // trailing letter makes it no id.
  for (const auto& [text, id] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"3", 3}, {"\"3\"", 3}, {"\"+3\"", 3}, {"18446744073709551615", 18446744073709551615ull},
           {"\"18446744073709551616\"", std::nullopt}, {"-3", std::nullopt}, {"3.5", std::nullopt},
           {"\"-3\"", std::nullopt}, {"\"\"", std::nullopt}, {"\"+\"", std::nullopt}, {"\"3a\"", std::nullopt},
           {"\" 3\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt}}) {
    EXPECT_EQ(sidecar::parse_request_id(json::parse(text)), id) << text;
  }
}

TEST(SidecarClient, QueryStreamsItsMessagesThenEndsWithTheAnswerOrTheAbort) {
  const json message_a = {{"type", "system"}};
  const json message_b = {{"type", "result"}, {"usage", {{"input_tokens", 3}}}};
  auto note = [](const json& message) {
    return json{{"send", {{"method", "agent/message"}, {"params", {{"requestId", "$id"}, {"message", message}}}}}};
  };
  struct Case {
    std::string name;
    json query_actions;
    json expected_result;
  };
  // The second row has no reply to the query, so the abort is what ends it. Its result with
  // aborted and ok is made by the client, as the notification carries nothing but the request id.
  for (const auto& c : std::vector<Case>{
           {"answered", json::array({note(message_a), note(message_b), {{"reply", {{"done", true}}}}}),
            {{"done", true}}},
           {"aborted", json::array({note(message_a), note(message_b)}), {{"aborted", true}, {"ok", true}}},
       }) {
    // "agent.cancel" makes the stand-in announce the abort of the query it names, as the sidecar does.
    json cancel = json::array({{{"send", {{"method", "agent/aborted"}, {"params", {{"requestId", "$params.requestId"}}}}}},
                               {{"reply", {{"cancelled", true}}}}});
    FakeSidecar fake(json{{"on", {{"agent.query", c.query_actions}, {"agent.cancel", cancel}}}});
    KorvanthSidecar client(fake.executable());
    ASSERT_TRUE(client.start("key")) << c.name;

    // The id is taken before the query is sent, because the query call blocks and a cancel from
    // this thread has to name it. It is 2 as initialize used 1.
    const std::uint64_t id = client.next_request_id();
    EXPECT_EQ(id, 2u) << c.name;
    std::vector<json> seen;
    std::promise<void> both_seen;
    auto query = std::async(std::launch::async, [&] {
      return client.rpc_agent_query_with_id(id, json{{"prompt", "hi"}, {"sessionId", "claude-1"}}, [&](const json& m) {
        seen.push_back(m);
        if (seen.size() == 2) both_seen.set_value();
      });
    });
    if (c.name == "aborted") {
      // Cancelling sooner could end the query before both messages are in, and the expected list
      // needs both.
      ASSERT_EQ(both_seen.get_future().wait_for(10s), std::future_status::ready) << c.name;
      ASSERT_TRUE(client.cancel_agent_query(id, "")) << c.name;
      EXPECT_EQ(parsed(fake.received().back()), request_line(3, "agent.cancel", {{"requestId", 2}}))
          << "an empty session id is left out";
    }
    auto outcome = query.get();
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(*outcome, json({{"messages", {message_a, message_b}}, {"result", c.expected_result}})) << c.name;
    // Reading seen without a lock relies on the query having ended with get above. The callback
    // and the collected answer must hold the same messages in the same order.
    EXPECT_EQ(seen, std::vector<json>({message_a, message_b})) << c.name;
    EXPECT_EQ(parsed(fake.received()[1]),
              request_line(2, "agent.query", {{"prompt", "hi"}, {"sessionId", "claude-1"}}))
        << c.name;
  }
}

TEST(SidecarClient, SteeringAndCancellingNeedALiveChild) {
  FakeSidecar fake(json{{"on", {{"agent.steer", {{{"reply", {{"accepted", true}}}}}}}}});
  KorvanthSidecar client(fake.executable());

  // Without a child, steering says false and cancelling succeeds, so a caller need not check first
  // whether one is running; plain requests and queries fail instead.
  auto steered = client.steer_agent_session("claude-1", "more");
  ASSERT_TRUE(steered);
  EXPECT_FALSE(*steered);
  auto blank = client.steer_agent_session("   ", "more");
  ASSERT_TRUE(blank) << "without a child nothing is checked or sent";
  EXPECT_FALSE(*blank);
  EXPECT_TRUE(client.cancel_agent_query(7, "claude-1"));
  EXPECT_EQ(client.rpc("agent.status", json::object()).error(), sidecar::kNotStarted);
  EXPECT_EQ(client.rpc_agent_query_with_id(client.next_request_id(), json::object(), [](const json&) {}).error(),
            sidecar::kNotStarted);
  EXPECT_EQ(fake.spawns(), 0u) << "nothing here starts a child";

  ASSERT_TRUE(client.start(std::nullopt));
  // With a live child a blank session id is an error, and nothing is sent for it, as the count of
  // three lines below shows.
  EXPECT_EQ(client.steer_agent_session(" \t ", "more").error(), sidecar::kSteerRequiresSession);
  steered = client.steer_agent_session("  claude-1 ", "more");
  ASSERT_TRUE(steered) << steered.error();
  EXPECT_TRUE(*steered);
  ASSERT_TRUE(client.cancel_agent_query(7, "claude-1"));
  auto lines = fake.received();
  ASSERT_EQ(lines.size(), 3u);
  // The id is 4 although this is the second line sent: calls made before the start used up ids
  // without writing anything.
  EXPECT_EQ(parsed(lines[1]), request_line(4, "agent.steer", {{"prompt", "more"}, {"sessionId", "claude-1"}}));
  EXPECT_EQ(parsed(lines[2]), request_line(5, "agent.cancel", {{"requestId", 7}, {"sessionId", "claude-1"}}));
}

TEST(SidecarClient, StopFailsWaitingRequestsAndEndsTheChild) {
  // Neither request is ever answered.
  FakeSidecar fake(json{{"on", {{"hold", json::array()}, {"agent.query", json::array()}}}});
  // An empty action list means silence. A method that is not listed, such as initialize here,
  // still gets an answer, or start could not succeed.
  KorvanthSidecar client(fake.executable());
  ASSERT_TRUE(client.start("key"));
  const int pid = fake.pid();
  auto held = std::async(std::launch::async, [&] { return client.rpc("hold", json::object()); });
  auto query = std::async(std::launch::async, [&] {
    return client.rpc_agent_query_with_id(client.next_request_id(), json::object(), [](const json&) {});
  });
  // The three lines are initialize, hold and the query. Stopping before both requests are on their
  // way could give other errors than the ones checked.
  ASSERT_TRUE(fake.wait_for_received(3));

  client.stop();
  EXPECT_EQ(held.get().error(), sidecar::kClosedBeforeResponse);
  EXPECT_EQ(query.get().error(), sidecar::kClosedBeforeQuery);
  EXPECT_TRUE(testkit::process_gone(pid)) << "stop waits for the child and reaps it";
  EXPECT_EQ(parsed(fake.received().back())["method"], "shutdown");
  client.stop();  // nothing left to stop
}

TEST(SidecarClient, AChildThatEndsFailsItsRequestsAndTheNextStartStartsAnother) {
  // The answer has no line feed before the child exits, so it is never routed.
  FakeSidecar fake(json{{"on", {{"die", json::parse(R"([{"raw":"{\"id\":$id,\"result\":1}"},{"exit":0}])")}}}});
  KorvanthSidecar client(fake.executable());
  ASSERT_TRUE(client.start("key"));
  const int pid = fake.pid();
  EXPECT_EQ(client.rpc("die", json::object()).error(), sidecar::kStdoutClosed);
  EXPECT_FALSE(client.is_running()) << "a child whose output ended counts as not running";
  EXPECT_EQ(client.rpc("probe", json::object()).error(), sidecar::kNotStarted);
  auto status = client.status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  // Polled, because the request can fail before the child has been reaped.
  EXPECT_TRUE(eventually([&] { return testkit::process_gone(pid); })) << "no zombie is left";

  ASSERT_TRUE(client.start("key")) << "the same key starts a new child";
  EXPECT_EQ(fake.spawns(), 2u);
  EXPECT_TRUE(client.rpc("probe", json::object()));
}

TEST(SidecarClient, AKilledSidecarFailsItsQueryAndLeavesNothingBehind) {
  // The launcher leaves a process of its own in the child's group, as Claude Code processes of the sidecar are.
  FakeSidecar fake(json{{"on", {{"agent.query", json::array()}}}}, "sleep 300 &\n");
  KorvanthSidecar client(fake.executable());
  ASSERT_TRUE(client.start("key"));
  const int pid = fake.pid();
  // The group's id is the child's own pid, and the launcher's sleep is the second member.
  ASSERT_GE(testkit::processes_in_group(pid).size(), 2u);
  auto query = std::async(std::launch::async, [&] {
    return client.rpc_agent_query_with_id(client.next_request_id(), json::object(), [](const json&) {});
  });
  ASSERT_TRUE(fake.wait_for_received(2));

  // The signal goes to the child alone, not to its group, so the sleep lives on and ending it is
  // left to the client.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(query.wait_for(10s), std::future_status::ready) << "the query is released when the output ends";
  EXPECT_EQ(query.get().error(), sidecar::kStdoutClosed);
  EXPECT_TRUE(eventually([&] { return testkit::process_gone(pid); })) << "the child is reaped";
  EXPECT_TRUE(eventually([&] { return testkit::processes_in_group(pid).empty(); })) << "what it left is ended";

  ASSERT_TRUE(client.start("key"));
  EXPECT_TRUE(client.is_running());
}

TEST(SidecarClient, OverlappingStartsStartOneChild) {
  // The 300 ms before the answer keeps one start in progress when the other arrives. The later one
  // must wait and then find the same key in place, as the blank is trimmed.
  FakeSidecar fake(json::parse(R"({"on": {"initialize": [{"sleep": 300}, {"reply": {}}]}})"));
  KorvanthSidecar client(fake.executable());
  auto first = std::async(std::launch::async, [&] { return client.start("key"); });
  auto second = std::async(std::launch::async, [&] { return client.start(" key"); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(fake.spawns(), 1u);
  EXPECT_TRUE(client.is_running());
}

TEST(SidecarClient, StopReleasesAStartWaitingForInitialize) {
  FakeSidecar fake(json{{"on", {{"initialize", json::array()}}}});
  KorvanthSidecar client(fake.executable());
  auto start = std::async(std::launch::async, [&] { return client.start("key"); });
  // Once the child has the request, start is waiting for the answer, so the stop below meets it
  // there.
  ASSERT_TRUE(fake.wait_for_received(1));
  const int pid = fake.pid();
  EXPECT_EQ(client.stop_count(), 0u) << "a start replacing its child is no stop";
  client.stop();
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(start.get().error(), sidecar::kClosedBeforeResponse);
  // The error above is the same as for other requests that are cut off; this count is what tells a
  // caller that a stop was behind it.
  EXPECT_EQ(client.stop_count(), 1u) << "the start failed because of a stop";
  EXPECT_FALSE(client.is_running());
  EXPECT_TRUE(eventually([&] { return testkit::process_gone(pid); })) << "the child that never started is ended";
}

TEST(SidecarClient, AStartGivesUpOnAChildThatNeverAnswersInitialize) {
  FakeSidecar fake(json{{"on", {{"initialize", json::array()}}}});
  // The limits add up to 900 ms: 500 for the answer, then 200 after the shutdown and 200 after the
  // terminate signal. That leaves the 5 second bound below plenty of room.
  KorvanthSidecar client(sidecar::Options{
      .executable = fake.executable(), .shutdown_grace = 200ms, .terminate_grace = 200ms, .initialize_limit = 500ms});
  const auto begin = std::chrono::steady_clock::now();
  auto started = client.start("key");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), sidecar::kInitializeTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_FALSE(client.is_running());
  EXPECT_TRUE(eventually([&] { return testkit::process_gone(fake.pid()); })) << "the silent child is ended";
  // The start gate is free again: the next start spawns a new child.
  (void)client.start("key");
  EXPECT_EQ(fake.spawns(), 2u);
}

TEST(SidecarClient, PermissionRequestsReachTheirQueryAndGoBackAnswered) {
  // The query asks once and replies with what Korvanth answered; a second query's request is refused by the client
  // itself when the query has nobody to ask.
  json ask = {{"send", {{"id", "sidecar-1"}, {"method", sidecar::kPermissionMethod},
                        {"params", {{"requestId", "$id"}, {"toolName", "Bash"}, {"input", {{"command", "ls"}}}}}}}};
  FakeSidecar fake(json{{"on", {{"agent.query", json::array({ask, {{"sleep", 300}}, {{"reply", {{"done", true}}}}})}}}});
  KorvanthSidecar client(fake.executable());
  ASSERT_TRUE(client.start("key"));
  std::vector<std::pair<json, json>> asked;
  auto outcome = client.rpc_agent_query_with_id(
      client.next_request_id(), json{{"prompt", "hi"}}, [](const json&) {},
      [&](const json& id, const json& params) {
        // Runs while the query is still waiting, so answer_request has to work from inside the
        // callback. The id is the sidecar's own, here a text, and has to be handed back as it
        // came.
        asked.emplace_back(id, params);
        ASSERT_TRUE(client.answer_request(id, {{"behavior", "allow"}}));
      });
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "sidecar-1");
  EXPECT_EQ(asked[0].second["toolName"], "Bash");
  // The third line, after initialize and the query, is the answer: a result under the sidecar's
  // id, with no method and no id from the client's own count.
  ASSERT_TRUE(fake.wait_for_received(3));
  EXPECT_EQ(parsed(fake.received()[2]), json({{"id", "sidecar-1"}, {"jsonrpc", "2.0"}, {"result", {{"behavior", "allow"}}}}));

  // No callback for permission requests is given here, so the client denies by itself and the
  // query still runs to its end. The query is line four and the refusal line five.
  ASSERT_TRUE(client.rpc_agent_query_with_id(client.next_request_id(), json{{"prompt", "hi"}}, [](const json&) {}));
  ASSERT_TRUE(fake.wait_for_received(5));
  EXPECT_EQ(parsed(fake.received()[4]),
            json({{"id", "sidecar-1"}, {"jsonrpc", "2.0"},
                  {"result", {{"behavior", "deny"}, {"message", sidecar::kNobodyToAsk}}}}));
}

TEST(SidecarClient, StopEndsAChildThatIgnoresShutdown) {
  // Answers "initialize", then ignores its input, its end and SIGTERM.
  testkit::TempDir dir;
  auto script = dir / "korvanth-sidecar";
  // The reply can have its id written in because a new client's first request is 1. The script
  // reads one line and then loops, so it sees neither the shutdown request nor the end of its
  // input, and the trap makes it ignore SIGTERM; what is left is SIGKILL.
  testkit::write_file(script, "#!/bin/sh\ntrap '' TERM\nread line\necho '{\"id\":1,\"result\":{}}'\n"
                              "while :; do sleep 1; done\n");
  ::chmod(script.c_str(), 0755);
  KorvanthSidecar client(sidecar::Options{.executable = script, .shutdown_grace = 200ms, .terminate_grace = 200ms});
  ASSERT_TRUE(client.start("key"));
  const pid_t pid = *client.child_pid();
  client.stop();
  // Checked once, not polled, since stop returns after the child is reaped.
  EXPECT_TRUE(testkit::process_gone(pid));
  EXPECT_TRUE(eventually([&] { return testkit::processes_in_group(pid).empty(); })) << "its own children end too";
}

TEST(SidecarClient, RefusesAKeyThatCannotTravelBeforeAnyChildStarts) {
  FakeSidecar fake(json::object());
  KorvanthSidecar client(fake.executable());
  // The length is given for the last key because a plain literal would end at the zero byte and
  // leave just sk-a. An environment value ends at such a byte too, so the child would get a
  // shortened key.
  for (const std::string& key : {std::string("sk-a\nb"), std::string("sk-a\rb"), std::string("sk-a\0b", 6)}) {
    auto started = client.start(key);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), sidecar::kBadKey);
    EXPECT_EQ(started.error().find("sk-a"), std::string::npos) << "the key is never part of an error";
  }
  EXPECT_EQ(fake.spawns(), 0u);
  // Trimming comes before the check, so the line feed that is refused inside a key is accepted at
  // its end.
  EXPECT_TRUE(client.start("sk-a\n")) << "a line break around the key is trimmed away";
}

}  // namespace
