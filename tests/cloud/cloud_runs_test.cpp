// Cloud runs as the page drives them: the four commands through the real bridge, and the watchers that follow a
// run's events from a loopback cloud-run service, over TLS with a certificate authority only these tests trust.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_runs.h"
#include "cloud/auth.h"
#include "sync/cloud_runtime.h"
#include "db/db.h"
#include "db/schema.h"
#include "cloud/keychain.h"
#include "fixture.h"
#include "sessions/task_db.h"
#include "support/poll_until.h"
#include "support/stub_run_service.h"
#include "support/test_authority.h"

namespace cloud_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::StreamScript;
using testkit::text_message;

// Takes fields by value, since it adds the two common members to its own copy. The JSON object
// sorts its keys, so the tests compare parsed values where the order of members does not matter.
std::string event(const std::string& task_id, const std::string& type, json fields = json::object()) {
  fields["taskId"] = task_id;
  fields["type"] = type;
  return fields.dump();
}
std::string status_event(const std::string& task_id, const std::string& status) {
  return event(task_id, "run.status", {{"status", status}});
}

// Cloud services on with a signed-in session, pauses recorded instead of waited, warnings collected, and a
// cloud-run service over TLS whose certificate the tests' authority signed.
class CloudRuns : public CloudCommands {
 protected:
  // The base set-up comes first because the lines after it use state_. The database needs its
  // schema before new_task can insert a row, and the hooks are in place before a test starts its
  // first watcher.
  void SetUp() override {
    CloudCommands::SetUp();
    state_->settings.cloud_enabled = true;
    cloud_runtime::install_account(state_);
    ASSERT_TRUE(db::schema::init_file(state_->db_path));
    sign_in();
    cloud_runtime::set_log_sink([this](cloud_runtime::Level level, std::string_view, std::string_view line) {
      if (level != cloud_runtime::Level::Warning) return;
      // Watchers report while the test's own thread goes on, so the lists they fill are guarded by
      // mutex_.
      std::lock_guard lock(mutex_);
      warnings_.emplace_back(line);
    });
    cloud_runs::set_watcher_settings(*state_, {.pause =
                                          [this](std::chrono::milliseconds pause) {
                                            std::lock_guard lock(mutex_);
                                            pauses_.push_back(pause);
                                            // True tells the watcher to go on with its next
                                            // attempt. Since nothing is really waited for, even
                                            // thirty attempts finish quickly.
                                            return true;
                                          },
                                      .connection = connection_options_});
    task_id_ = new_task("Fix login");
  }
  // The watchers must end first, because the sink and the pause hook write into members of this
  // fixture. stop_all_watchers also keeps new ones from starting, so allow_watchers follows it
  // before the state is handed back to the base.
  void TearDown() override {
    cloud_runs::stop_all_watchers(*state_);
    cloud_runs::allow_watchers(*state_);
    cloud_runtime::set_log_sink(nullptr);
    cloud_runtime::install_account(nullptr);
    CloudCommands::TearDown();
  }

  std::string new_task(const std::string& title) {
    auto conn = db::Connection::open(state_->db_path);
    auto id = task::db::create_task(*conn, {.title = title, .environment = "cloud"});
    return id.value();
  }
  json task_events(const std::string& task_id) {
    auto conn = db::Connection::open(state_->db_path);
    return json(task::db::list_task_message_values(*conn, task_id).value());
  }
  std::string task_status(const std::string& task_id) {
    auto conn = db::Connection::open(state_->db_path);
    // The first value() takes the result of the query, the second the row itself, so a task that
    // does not exist ends the test here.
    return task::db::get_task_row(*conn, task_id).value().value().status;
  }
  json task_metadata(const std::string& task_id) {
    auto conn = db::Connection::open(state_->db_path);
    return task::db::load_task_metadata(*conn, task_id).value();
  }
  // Returns a copy made under the lock, which a test can go through while a watcher adds more.
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  bridge_client::HttpAnswer watch(const std::string& task_id) {
    return call("watch_cloud_run", json{{"taskId", task_id}}.dump());
  }

  // The order of these members matters. The authority writes its certificate into the directory,
  // the service gets its identity from the authority, and the last variable needs the address of
  // the running service. They are destroyed in reverse, so each environment value is restored
  // before what it points to is gone.
  testkit::TempDir tls_dir_;
  testkit::TestAuthority authority_;
  // OpenSSL reads its trusted authorities from the file this variable names, which makes the
  // stub's certificate acceptable to the watcher.
  testkit::ScopedEnv trust_{"SSL_CERT_FILE", authority_.certificate_file(tls_dir_.path()).string()};
  // The lambda is called on the spot, because the certificate and key come as a pair and have to
  // be unpacked before the identity can be built from them.
  testkit::StubRunService service_{[this] {
    auto [certificate, key] = authority_.server_certificate();
    return testkit::TlsIdentity{certificate, key};
  }()};
  testkit::ScopedEnv service_env_{"KORVANTH_CLOUD_RUN_URL", service_.url()};
  // Long enough not to matter on loopback; the test of a silent peer sets a shorter idle limit of
  // its own.
  websocket_client::Options connection_options_{.connect_limit = 10s, .idle_limit = 60s};
  std::string task_id_;
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::string> warnings_;
};

// ---- The watcher ----

TEST_F(CloudRuns, RunningPullRequestFinishedCompletesTheTaskOverOneConnection) {
  bridge_client::EventClient page(bridge_->port(), {bridge_->events_target()});
  ASSERT_TRUE(page.connected) << page.error;
  // The page must be registered before the run is watched, or the first events could be emitted
  // with nobody listening.
  ASSERT_TRUE(bridge_->wait_for_event_clients(1));
  const std::vector<std::string> sent = {
      status_event(task_id_, "running"),
      event(task_id_, "run.pr", {{"url", "https://github.com/o/r/pull/12"}, {"title", "Fix login"}, {"number", 12}}),
      status_event(task_id_, "finished")};
  service_.streams({{.messages = {text_message(sent[0]), text_message(sent[1]), text_message(sent[2])}}});

  // The spaces around the id must be trimmed: the path checked below and the stored rows use the
  // bare id.
  const auto answer = watch(" " + task_id_ + " ");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "null");
  cloud_runs::wait_watchers_idle(*state_);

  EXPECT_EQ(task_status(task_id_), "complete");
  const json metadata = task_metadata(task_id_);
  EXPECT_EQ(metadata["prNumber"], 12);
  EXPECT_EQ(metadata["prUrl"], "https://github.com/o/r/pull/12");
  EXPECT_EQ(metadata["prTitle"], "Fix login");
  EXPECT_EQ(task_events(task_id_), json({json::parse(sent[0]), json::parse(sent[1]), json::parse(sent[2])}));
  // The page gets the events in the order they were sent, each one wrapped with the event's name
  // and carrying the service's object unchanged as payload.
  for (const auto& text : sent) {
    auto frame = page.next();
    ASSERT_TRUE(frame);
    const json delivered = json::parse(*frame);
    EXPECT_EQ(delivered["event"], "cloud-run-event");
    EXPECT_EQ(delivered["payload"], json::parse(text));
  }
  // "finished" ends the run, so the closing stream is not followed again and no pause is recorded.
  ASSERT_EQ(service_.stream_requests(), 1u);
  const auto request = service_.requests().at(0);
  EXPECT_EQ(request.path(), "/v1/runs/" + task_id_ + "/events");
  EXPECT_EQ(request.header("authorization"), "Bearer access-1");
  EXPECT_TRUE(pauses().empty());
  EXPECT_TRUE(warnings().empty());
}

// The first stream mixes what the watcher has to tell apart: an event of another task, JSON that
// is no object, a binary and a ping message, a status in the wrong case and a repeated event.
// "Finished" with a capital is stored but does not end the run; the "failed" of the second stream
// does.
TEST_F(CloudRuns, EventsGoToTheTaskTheyNameAndOnlyTerminalStatusesEndTheRun) {
  const std::string other = new_task("Other");
  bridge_client::EventClient page(bridge_->port(), {bridge_->events_target()});
  ASSERT_TRUE(bridge_->wait_for_event_clients(1));
  const std::string elsewhere = status_event(other, "running");
  const std::string odd_pr = event(task_id_, "run.pr", {{"number", "12"}, {"url", "u"}});
  service_.streams({
      // A stream that closes without a terminal status of its own task is followed again after a pause.
      {.messages = {text_message(elsewhere), text_message("42"), {testkit::StreamMessage::Kind::Binary, "{}"},
                    {testkit::StreamMessage::Kind::Ping, "hi"}, text_message(status_event(task_id_, "Finished")),
                    text_message(odd_pr), text_message(odd_pr)}},
      {.messages = {text_message(status_event(task_id_, "queued")), text_message(status_event(task_id_, "failed"))}},
  });
  ASSERT_EQ(watch(task_id_).status, 200);
  cloud_runs::wait_watchers_idle(*state_);

  EXPECT_EQ(service_.stream_requests(), 2u);
  // One pause, the shortest, lies between the two streams.
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{500ms}));
  // The event arrived on this task's stream but names the other one, so the other task's status
  // and history change.
  EXPECT_EQ(task_status(other), "active");
  EXPECT_EQ(task_events(other), json::array({json::parse(elsewhere)}));
  EXPECT_EQ(task_status(task_id_), "failed");
  const json metadata = task_metadata(task_id_);
  EXPECT_EQ(metadata["prUrl"], "u");
  EXPECT_FALSE(metadata.contains("prNumber")) << "a number given as text is not one";
  // The repeated event is stored once; the number is emitted but stored nowhere.
  EXPECT_EQ(task_events(task_id_).size(), 4u);
  // Seven payloads are due: the other task's event, 42, "Finished", the pull request twice,
  // "queued" and "failed". The binary and the ping message give none. Four of the seven are stored
  // for this task.
  std::vector<json> payloads;
  // The time limit ends the loop when fewer frames arrive; the break saves waiting it out once all
  // seven are there.
  while (auto frame = page.next(2s)) {
    payloads.push_back(json::parse(*frame)["payload"]);
    if (payloads.size() == 7) break;
  }
  ASSERT_EQ(payloads.size(), 7u);
  EXPECT_EQ(payloads[1], 42);
  EXPECT_EQ(payloads[3], json::parse(odd_pr));
}

TEST_F(CloudRuns, RefusedHandshakesAreRetriedWithGrowingPausesUnlessTheyAreFatal) {
  struct Case {
    int status;
    std::size_t attempts;
  };
  // A 500 is tried thirty times in all, while 401, 403 and 404 end the watcher after the first
  // attempt.
  for (const auto& [status, attempts] : std::vector<Case>{{500, 30}, {401, 1}, {403, 1}, {404, 1}}) {
    const std::string task = new_task("refused " + std::to_string(status));
    // The stub and the fixture keep counting across the rows, so each row is measured from where
    // the one before it stopped.
    const auto before = service_.stream_requests();
    const auto pauses_before = pauses().size();
    const auto warnings_before = warnings().size();
    // A single script serves all thirty handshakes, since the last one in the list is used again
    // for later connections.
    service_.streams({{.refuse_status = status}});
    ASSERT_EQ(watch(task).status, 200);
    cloud_runs::wait_watchers_idle(*state_);
    EXPECT_EQ(service_.stream_requests() - before, attempts) << status;
    const auto all_warnings = warnings();
    ASSERT_EQ(all_warnings.size() - warnings_before, attempts) << status;
    const std::string& warning = all_warnings.back();
    EXPECT_TRUE(warning.starts_with("cloud run websocket: Cloud run websocket failed: ")) << warning;
    EXPECT_NE(warning.find(std::to_string(status)), std::string::npos) << warning;
    const auto all_pauses = pauses();
    // Keeps the pauses made since this row began.
    const std::vector<std::chrono::milliseconds> made(all_pauses.begin() + static_cast<std::ptrdiff_t>(pauses_before),
                                                      all_pauses.end());
    std::vector<std::chrono::milliseconds> expected;
    if (attempts == 30) {
      // The pause doubles from 500 ms and stays at 8 s from the fifth on. Thirty attempts have 29
      // gaps between them, so resize adds 25 entries of 8 s; after the last attempt there is no
      // pause.
      expected = {500ms, 1000ms, 2000ms, 4000ms};
      expected.resize(29, 8000ms);
    }
    EXPECT_EQ(made, expected) << status;
    // Being unable to follow a run says nothing about its outcome, so the task keeps the status it
    // was created with.
    EXPECT_EQ(task_status(task), "spawning") << status;
  }
}

TEST_F(CloudRuns, AServerCertificateTheTestsAuthorityDidNotSignIsRefused) {
  // The impostor's certificate is signed by an authority that is not in the file SSL_CERT_FILE
  // names, since that file holds the fixture's own.
  testkit::TestAuthority stranger("Unknown Authority");
  auto [certificate, key] = stranger.server_certificate();
  testkit::StubRunService impostor(testkit::TlsIdentity{certificate, key});
  // Covers the address set by the fixture until this test ends.
  testkit::ScopedEnv env("KORVANTH_CLOUD_RUN_URL", impostor.url());
  cloud_runs::set_watcher_settings(*state_, {.pause = [](std::chrono::milliseconds) { return false; }});  // one attempt
  ASSERT_EQ(watch(task_id_).status, 200);
  cloud_runs::wait_watchers_idle(*state_);
  // The TCP connection is accepted, but the TLS handshake fails on the certificate, so the service
  // counts a connection and no request.
  EXPECT_EQ(impostor.connections(), 1u);
  EXPECT_EQ(impostor.stream_requests(), 0u) << "nothing was sent over the unverified connection";
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("Cloud run websocket failed: "), std::string::npos) << warnings()[0];
  // This is OpenSSL's own wording, which shows that the certificate was the cause and not, say, a
  // refused connection.
  EXPECT_NE(warnings()[0].find("certificate verify failed"), std::string::npos) << warnings()[0];
}

TEST_F(CloudRuns, OneWatcherPerTaskHoweverItIsAskedFor) {
  service_.streams({{.end = StreamScript::End::Listen}});
  std::vector<std::thread> callers;
  // The three calls race to start the first watcher. All of them must succeed, as must the later
  // call that finds it running: asking again is no error.
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { EXPECT_EQ(watch(task_id_).status, 200); });
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(testkit::poll_until(5s, [&] { return service_.open_streams() == 1; }));
  EXPECT_EQ(watch(task_id_).status, 200);
  std::this_thread::sleep_for(200ms);  // a second watcher would have connected by now
  EXPECT_EQ(service_.stream_requests(), 1u);
}

TEST_F(CloudRuns, AConnectionThatStopsAnsweringIsGivenUpAndFollowedAgain) {
  // Same recording pause as in the fixture, but the connection may be idle for 400 ms at most, so
  // the silent peer is given up quickly.
  cloud_runs::set_watcher_settings(*state_, {.pause = [this](std::chrono::milliseconds pause) {
                                      std::lock_guard lock(mutex_);
                                      pauses_.push_back(pause);
                                      return true;
                                    },
                                    .connection = {.connect_limit = 5s, .idle_limit = 400ms}});
  // The first connection is accepted and then goes quiet; the second one, made after giving up,
  // delivers the end of the run.
  service_.streams({{.end = StreamScript::End::Silent},
                    {.messages = {text_message(status_event(task_id_, "finished"))}}});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(watch(task_id_).status, 200);
  cloud_runs::wait_watchers_idle(*state_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(service_.stream_requests(), 2u);
  ASSERT_EQ(warnings().size(), 1u);
  // "read failed" marks a connection that broke after its handshake; a refused handshake is
  // reported without the word "read".
  EXPECT_TRUE(warnings()[0].starts_with("cloud run websocket: Cloud run websocket read failed: ")) << warnings()[0];
  EXPECT_EQ(task_status(task_id_), "complete");
}

TEST_F(CloudRuns, StoppingEndsEveryWatcherWithinASecond) {
  // Waits on the real clock: one watcher listens on an open stream, one on a peer that stopped answering, and
  // one pauses 2 s after its third refused handshake.
  cloud_runs::set_watcher_settings(*state_, {});
  const std::string silent = new_task("silent");
  const std::string pausing = new_task("pausing");
  // The scripts are handed out in the order of the connections, so each watcher below must have
  // connected before the next is started. The third script also serves the later attempts of the
  // pausing watcher.
  service_.streams({{.end = StreamScript::End::Listen}, {.end = StreamScript::End::Silent}, {.refuse_status = 500}});
  ASSERT_EQ(watch(task_id_).status, 200);
  ASSERT_TRUE(testkit::poll_until(5s, [&] { return service_.stream_requests() == 1; }));
  ASSERT_EQ(watch(silent).status, 200);
  ASSERT_TRUE(testkit::poll_until(5s, [&] { return service_.stream_requests() == 2; }));
  ASSERT_EQ(watch(pausing).status, 200);
  // Five requests are one for each of the two open streams and three refusals. The pauses of 500
  // ms and 1 s between the refusals are real here, so this takes about a second and a half and
  // leaves the watcher in its 2 s pause.
  ASSERT_TRUE(testkit::poll_until(5s, [&] { return service_.stream_requests() == 5; }));
  ASSERT_EQ(service_.open_streams(), 2u);

  const auto started = std::chrono::steady_clock::now();
  cloud_runs::stop_all_watchers(*state_);
  // Less than the pause still running, so the stop has to interrupt the pause instead of waiting
  // for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(testkit::poll_until(2s, [&] { return service_.open_streams() == 1; }))
      << "the listened stream was left";  // the silent peer reads nothing, so it cannot see the end
  // The command still answers 200 after the stop; that nothing was started shows in the request
  // count, which stays at five.
  EXPECT_EQ(watch(task_id_).status, 200);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service_.stream_requests(), 5u) << "no watcher starts once they stopped";
}

// ---- The commands ----

TEST_F(CloudRuns, EveryCommandIsClosedWhileTheCloudFeatureIsOff) {
  state_->settings.cloud_enabled = false;
  // Some of the arguments are invalid on purpose. The message about the feature must come back for
  // these as well, which shows that it is checked before the arguments.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"start_cloud_run", {{"payload", {{"taskId", "t"}}}}},
           {"start_cloud_run", {{"payload", nullptr}}},
           {"send_cloud_run_follow_up", {{"taskId", " "}, {"prompt", " "}}},
           {"load_cloud_run_events", {{"taskId", "t"}}},
           {"watch_cloud_run", {{"taskId", " "}}},
           {"watch_cloud_run", {{"taskId", "t"}}}}) {
    const auto answer = call(command, args.dump());
    EXPECT_NE(answer.status, 200) << command;
    EXPECT_EQ(answer.body, "Cloud beta feature is disabled.") << command << " " << args;
  }
  // Leaves time for a connection from a background thread to show up before none is expected.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service_.connections(), 0u);
}

// The HTTP calls, against a plain loopback service (the program's HTTP client trusts the system's authorities).
class CloudRunCommands : public CloudRuns {
 protected:
  testkit::StubRunService plain_;
  // Built after the fixture's own variable of the same name, so the plain service's address is the
  // one in force, and it is taken back first.
  testkit::ScopedEnv plain_env_{"KORVANTH_CLOUD_RUN_URL", plain_.url()};

  void TearDown() override {
    cloud_runs::stop_all_watchers(*state_);  // before the plain service ends
    CloudRuns::TearDown();
  }
  bridge_client::HttpAnswer start(const json& payload) { return call("start_cloud_run", json{{"payload", payload}}.dump()); }
};

TEST_F(CloudRunCommands, StartSendsThePayloadWithTheAgentsKeyAndWatchesTheRun) {
  // The spaces around this key must not reach the request, and the blank Anthropic key below
  // counts as no key at all.
  state_->keys.openai_api_key = "  sk-open  ";
  state_->keys.anthropic_api_key = " ";
  plain_.streams({{.end = StreamScript::End::Listen}});
  plain_.route("POST", "/v1/runs", {.status = 201, .body = "anything"});
  struct Case {
    json payload;
    std::string answer;  // "null" on success
    std::string key;     // the key member the request carries, if any
  };
  // A taskId must be text and not blank. The agent is trimmed but compared with its case: " codex
  // " gets the stored key in place of "old", while "Codex" is not recognised and keeps the "mine"
  // it came with. "claude" without a key is turned down before anything is sent, and "opencode"
  // needs no key.
  const std::vector<Case> cases = {
      {nullptr, "Cloud run payload missing taskId", ""},
      {json::array({"t"}), "Cloud run payload missing taskId", ""},
      {{{"taskId", 7}}, "Cloud run payload missing taskId", ""},
      {{{"taskId", "  "}}, "Cloud run payload missing taskId", ""},
      {{{"taskId", "t1"}, {"agent", "claude"}}, "Add your Claude Code API key in Settings to run in the cloud.", ""},
      {{{"taskId", " t1 "}, {"agent", " codex "}, {"openaiApiKey", "old"}, {"taskPrompt", "p"}}, "null", "sk-open"},
      {{{"taskId", "t1"}, {"agent", "Codex"}, {"openaiApiKey", "mine"}}, "null", "mine"},
      {{{"taskId", "t1"}, {"agent", "opencode"}}, "null", ""},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    const auto answer = start(c.payload);
    EXPECT_EQ(answer.body, c.answer) << c.payload;
    if (c.answer != "null") continue;
    const auto requests = plain_.requests();
    // The watcher's own request for the event stream is among the requests too, so the starts are
    // picked out by their method.
    std::vector<testkit::HttpExchange> posts;
    for (const auto& r : requests) {
      if (r.method == "POST") posts.push_back(r);
    }
    // Counts the successful starts so far, which would also reveal a post sent by one of the
    // rejected rows before it.
    ASSERT_EQ(posts.size(), ++sent) << c.payload;
    const auto& post = posts.back();
    EXPECT_EQ(post.header("authorization"), "Bearer access-1");
    EXPECT_EQ(post.header("content-type"), "application/json");
    // Apart from the key, the payload goes out as it came: the " t1 " of the first successful
    // start keeps its spaces in the body, although its run is watched as t1.
    json expected = c.payload;
    expected.erase("openaiApiKey");
    if (!c.key.empty()) expected["openaiApiKey"] = c.key;
    EXPECT_EQ(post.body, expected.dump()) << "sent as received, keys sorted";
  }
  // Three starts of one task: one watcher.
  ASSERT_TRUE(testkit::poll_until(5s, [&] { return plain_.open_streams() == 1; }));
  EXPECT_EQ(plain_.stream_requests(), 1u);
  EXPECT_EQ(plain_.count("/v1/runs/t1/events"), 1u);
}

TEST_F(CloudRunCommands, RefusedStartsAndFollowUpsSayWhy) {
  struct Case {
    int status;
    std::string body;
    std::string detail;  // after the status
  };
  // The detail is the "error" member when that is text and not empty, otherwise the trimmed body.
  // A body of white space adds nothing, not even the colon.
  const std::vector<Case> cases = {
      {400, R"({"error":"bad repo"})", ": bad repo"},
      {400, " \n ", ""},
      {400, " plain words \n", ": plain words"},
      {400, R"({"error":""})", R"(: {"error":""})"},
      {400, R"( {"error":3} )", R"(: {"error":3})"},
      {599, "", ""},
  };
  for (const auto& c : cases) {
    plain_.route("POST", "/v1/runs", {.status = c.status, .body = c.body});
    // The space in the task id is percent-encoded in the path; without that the follow-up would
    // miss this route.
    plain_.route("POST", "/v1/runs/t%201/messages", {.status = c.status, .body = c.body});
    // 599 has no standard reason phrase, so a placeholder takes its place.
    const std::string status = c.status == 400 ? "400 Bad Request" : "599 <unknown status code>";
    EXPECT_EQ(start({{"taskId", "t 1"}}).body, "Cloud run failed (" + status + ")" + c.detail) << c.body;
    EXPECT_EQ(call("send_cloud_run_follow_up", R"({"taskId":"t 1","prompt":"go"})").body,
              "Cloud follow-up failed (" + status + ")" + c.detail)
        << c.body;
  }
  // With both values blank the task id is the one reported, so it is checked first.
  EXPECT_EQ(call("send_cloud_run_follow_up", R"({"taskId":" ","prompt":" "})").body, "Cloud run taskId is required");
  EXPECT_EQ(call("send_cloud_run_follow_up", R"({"taskId":"t","prompt":" "})").body, "Follow-up prompt is required");
  EXPECT_EQ(call("watch_cloud_run", R"({"taskId":"  "})").body, "Cloud run taskId is required");
  // The newest request is still the follow-up of the last row, so the three rejected calls above
  // sent nothing. Its body holds the prompt alone, as the task id is in the path.
  EXPECT_EQ(plain_.requests().back().body, R"({"prompt":"go"})");
  EXPECT_EQ(plain_.stream_requests(), 0u) << "a refused start or follow-up leaves no watcher";

  // Without a session nothing is sent.
  ASSERT_TRUE(keychain::auth_delete_session(*store_));
  // Counted after the session is deleted, so that the start below is the one thing that could add
  // to it.
  const auto requests_before = plain_.requests().size();
  const auto signed_out = start({{"taskId", "t"}});
  EXPECT_TRUE(signed_out.body.starts_with("Cloud run auth failed: ")) << signed_out.body;
  EXPECT_EQ(plain_.requests().size(), requests_before);
}

TEST_F(CloudRunCommands, LoadAnswersTheLocalHistoryElseFetchesAndStoresIt) {
  const std::string path = "/v1/runs/" + task_id_ + "/events";
  const auto load = [&] { return call("load_cloud_run_events", json{{"taskId", " " + task_id_ + " "}}.dump()); };
  using testkit::HttpReply;
  // The flag says whether a warning is logged. A 404 and JSON without a list of events count as an
  // empty history; a 500 and a body that is not JSON are failures and are logged. The page gets an
  // empty list with status 200 in each case.
  const std::vector<std::pair<HttpReply, bool>> empty_answers = {
      {{.status = 404, .body = "gone"}, false},
      {{.status = 500, .body = "down"}, true},
      {{.status = 200, .body = R"({"events":{}})"}, false},
      {{.status = 200, .body = R"({"events":[]})"}, false},
      {{.status = 200, .body = "[1]"}, false},
      {{.status = 200, .body = "not json"}, true},
  };
  // An empty answer is not stored, so the next row finds no local history and asks the service
  // again.
  for (const auto& [reply, warned] : empty_answers) {
    plain_.route("GET", path, reply);
    const auto before = warnings().size();
    const auto answer = load();
    EXPECT_EQ(answer.status, 200) << reply.body;
    EXPECT_EQ(answer.body, "[]") << reply.body;
    EXPECT_EQ(warnings().size() - before, warned ? 1u : 0u) << reply.body;
  }
  // The first warning comes from the second row, because the 404 before it logged nothing.
  EXPECT_EQ(warnings().at(0), "cloud run history: Cloud run history failed (500 Internal Server Error)");
  EXPECT_TRUE(task_events(task_id_).empty());

  // The list holds an object, a number and a text; the object is the one entry that is returned
  // and stored.
  plain_.route("GET", path, {.body = R"({"events":[{"type":"run.status","ts":"1"},3,"x"]})"});
  EXPECT_EQ(load().body, R"([{"ts":"1","type":"run.status"}])");
  const auto request = plain_.requests().back();
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("authorization"), "Bearer access-1");
  EXPECT_EQ(task_events(task_id_), json::parse(R"([{"ts":"1","type":"run.status"}])"));
  // Now the local history answers, and the service is not asked.
  const auto asked = plain_.count(path);
  EXPECT_EQ(load().body, R"([{"ts":"1","type":"run.status"}])");
  // An unchanged count shows that the second answer came from the database.
  EXPECT_EQ(plain_.count(path), asked);
}

}  // namespace
}  // namespace cloud_test
