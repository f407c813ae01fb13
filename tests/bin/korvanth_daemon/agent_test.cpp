// Agent sessions through the daemon, with a fake agent server as the workspace's Codex executable: the
// start and its events, the requests each thread method sends, server requests and approval rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "daemon_client.h"
#include "support/fake_app_server.h"
#include "support/temp_dir.h"

namespace daemon_test {
namespace {

namespace fs = std::filesystem;

// Builds one entry for the daemon's workspace list. An optional that is not set leaves its key out
// instead of writing null, so a test decides whether the daemon sees the key at all. A parent id
// turns the entry into a worktree; for a folder `/x/worktree` both the name and the branch become
// `worktree`.
json workspace_json(const std::string& id, const fs::path& folder, const std::optional<fs::path>& codex_bin,
                    const std::optional<std::string>& parent_id = std::nullopt) {
  json entry{{"id", id}, {"name", folder.filename().string()}, {"path", folder.string()}};
  if (codex_bin) entry["codex_bin"] = codex_bin->string();
  if (parent_id) {
    entry["kind"] = "worktree";
    entry["parentId"] = *parent_id;
    entry["worktree"] = {{"branch", folder.filename().string()}};
  }
  return entry;
}

// Expects an `app-server-event` notification, where the agent's own message sits under
// `params.message`. A message without a method, such as a response, compares as the empty string
// and so matches no event name.
bool is_agent_event(const json& note, const std::string& agent_method) {
  return note["params"]["message"].value("method", "") == agent_method;
}

// Each test calls `start()` first, since daemon, client and fake agent do not exist before it, and
// then `connect()` if it needs a running agent. `start()` alone leaves "ws" listed but not
// connected, which some tests rely on.
class DaemonAgent : public ::testing::Test {
 protected:
  // `scenario` drives the fake agent server of workspace "ws".
  void start(std::string_view scenario = "{}") {
    // The fake server comes first because the path of its executable goes into the workspace list
    // below.
    fake_ = std::make_unique<testkit::FakeAppServer>(scenario);
    folder_ = scratch_.path() / "repo";
    fs::create_directories(folder_);
    // The list is written before the daemon is started on that data folder, so the daemon finds
    // both workspaces there. They share one folder and differ in the executable: that of "broken"
    // does not exist, so its connect has to fail.
    Daemon::write_workspaces(data_.path(),
                             json::array({workspace_json("ws", folder_, fake_->executable()),
                                          workspace_json("broken", folder_, scratch_.path() / "no-such-codex")}));
    daemon_ = std::make_unique<Daemon>(Daemon::Options{.extra_args = {"--data-dir", data_.path().string()}});
    client_ = Client::authenticated(*daemon_);
  }

  // A failed ASSERT returns from this helper only; the calling test carries on and reports its own
  // failures after it.
  void connect() {
    ASSERT_EQ(client_->result_of("connect_workspace", {{"id", "ws"}}), json({{"ok", true}}));
  }

  // The params of the last request with `method` that the fake agent server received.
  json sent_params(const std::string& method) {
    // Stays null when no such request arrived, and is null too when the request carried no params.
    // Tests use the first case to show that nothing was sent.
    json found;
    for (const auto& line : fake_->received_lines()) {
      json message = json::parse(line);
      // A later match replaces an earlier one, so a test can send the same method several times
      // and look at the newest request after each call.
      if (message.value("method", "") == method) found = message.value("params", json());
    }
    return found;
  }

  // Members are destroyed in reverse order: client, daemon, fake agent, then the folders. Keep
  // this order, so that the folders and the fake's executable outlast the daemon that uses them.
  testkit::TempDir scratch_;
  testkit::TempDir data_;
  fs::path folder_;
  std::unique_ptr<testkit::FakeAppServer> fake_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Client> client_;
};

// Follows one workspace from not connected to connected, then checks that a second connect changes
// nothing and that a failed one leaves nothing behind.
TEST_F(DaemonAgent, ConnectStartsOneAgentAndOnlyAuthenticatedClientsHearIt) {
  start();
  // Opened before the connect, so it is already there when the event goes out; its silence below
  // then means something.
  Client stranger(daemon_->port());
  EXPECT_EQ(client_->error_of("start_thread", {{"workspaceId", "ws"}}), "workspace not connected");
  connect();
  const auto connected = client_->next_notification("app-server-event");
  ASSERT_TRUE(connected);
  // The whole notification is compared as text, so an added or renamed field fails too. The id is
  // spelled `workspaceId` inside the agent's message and `workspace_id` in the envelope around it.
  EXPECT_EQ(connected->dump(),
            R"({"method":"app-server-event","params":{"message":{"method":"codex/connected","params":{"workspaceId":"ws"}},"workspace_id":"ws"}})");
  // Checked after the authenticated client has got its event, so the wait covers the time in which
  // the stranger would have got it as well.
  EXPECT_FALSE(stranger.read_line(300ms)) << "an unauthenticated client hears nothing";

  // Connected already: no second agent server.
  const int pid = fake_->pid();
  EXPECT_EQ(client_->result_of("connect_workspace", {{"id", "ws"}}), json({{"ok", true}}));
  EXPECT_EQ(fake_->pid(), pid);
  // Each comparison adds 0 or 1. One `initialize` in the whole record shows that the repeated
  // connect did not run the handshake again either.
  int initializes = 0;
  for (const auto& line : fake_->received_lines()) initializes += json::parse(line).value("method", "") == "initialize";
  EXPECT_EQ(initializes, 1);
  const json initialize = sent_params("initialize");
  EXPECT_EQ(initialize["clientInfo"]["version"], "daemon-0.10.0");
  EXPECT_EQ(initialize["clientInfo"]["name"], "korvanth");

  EXPECT_EQ(client_->error_of("connect_workspace", {{"id", "nope"}}), "workspace not found");
  // Only the presence of an error is checked; its wording is left open.
  EXPECT_NE(client_->error_of("connect_workspace", {{"id", "broken"}}), "");
  // A failed start must not leave a session: the workspace answers just like one that was never
  // connected.
  EXPECT_EQ(client_->error_of("model_list", {{"workspaceId", "broken"}}), "workspace not connected");
}

// Both connects are written before either reply is read, so the daemon can have the second in hand
// while the first is still starting the agent.
TEST_F(DaemonAgent, ConnectsThatOverlapStartOneAgent) {
  start();
  auto second = Client::authenticated(*daemon_);
  // `send` does not wait for the answer, unlike `result_of`, which would put the two connects one
  // after the other. Both may use id 1 because each connection has its own replies.
  client_->send(json{{"id", 1}, {"method", "connect_workspace"}, {"params", {{"id", "ws"}}}});
  second->send(json{{"id", 1}, {"method", "connect_workspace"}, {"params", {{"id", "ws"}}}});
  // Every start announces itself to every client: exactly one announcement means one agent server.
  int announcements = 0;
  for (Client* client : {client_.get(), second.get()}) {
    int replies = 0;
    // Waits up to 20 s for the reply, which needs the agent to start, then reads on until 500 ms
    // pass in silence. Stopping at the reply would miss a second announcement that comes after it.
    while (auto line = client->read_line(replies == 0 ? 20s : 500ms)) {
      // Counted on one client only: both hear the same announcement, so counting on both would
      // give 2 for a single start.
      if (line->find("codex/connected") != std::string::npos && client == client_.get()) ++announcements;
      // Replies begin with their id and notifications with their method, so the prefix tells them
      // apart.
      if (line->starts_with(R"({"id":1,)")) {
        EXPECT_EQ(*line, R"({"id":1,"result":{"ok":true}})");
        ++replies;
      }
    }
    EXPECT_EQ(replies, 1);
  }
  EXPECT_EQ(announcements, 1);
}

// The daemon's `result` holds the agent's complete response, with its own `id` and its `result` or
// `error`. That is why the checks look for a second `result` inside the answer.
TEST_F(DaemonAgent, ThreadMethodsSendTheirRequestsAndAnswerTheWholeResponse) {
  start(R"({"on": {"model/list": [{"reply": {"data": [{"id": "m"}]}}],
               "thread/resume": [{"error": {"message": "no such thread"}}]}})");
  connect();
  const json models = client_->result_of("model_list", {{"workspaceId", "ws"}});
  EXPECT_EQ(models["result"], json({{"data", json::array({{{"id", "m"}}})}}));
  EXPECT_TRUE(models["id"].is_number_unsigned());
  // An error response of the agent server is a successful answer of the daemon.
  EXPECT_EQ(client_->result_of("resume_thread", {{"workspaceId", "ws"}, {"threadId", "t1"}})["error"],
            json({{"message", "no such thread"}}));
  // The comparison is exact: `workspaceId` only picks the agent and is not passed on to it.
  EXPECT_EQ(sent_params("thread/resume"), json({{"threadId", "t1"}}));

  // One row: the daemon method and its params without the workspace, then the agent method and the
  // exact params the agent must receive.
  struct Case {
    std::string method;
    json params;
    std::string agent_method;
    json sent;
  };
  const std::string cwd = folder_.string();
  // The approval policy expected when `planMode` is the boolean true: an object with one flag per
  // kind of approval, of which only `mcp_elicitations` is on.
  const json bypass = {{"granular",
                        {{"mcp_elicitations", true},
                         {"request_permissions", false},
                         {"rules", false},
                         {"sandbox_approval", false},
                         {"skill_approval", false}}}};
  // `planMode` counts only as a boolean; the string "true" gives the ordinary policy and sandbox.
  // A `limit` must be an integer from 0 to 4294967295: -1, 1.5, "10" and 4294967296 all become
  // null, as does a cursor that is not a string, and the call still succeeds. A null `target` is
  // passed on as null, and `delivery` appears only when given. `cwd` comes from the workspace, not
  // from the caller.
  const std::vector<Case> cases = {
      {"start_thread", {{"planMode", "true"}}, "thread/start",
       {{"approvalPolicy", "untrusted"}, {"cwd", cwd}, {"sandbox", "danger-full-access"}}},
      {"start_thread", {{"planMode", true}}, "thread/start",
       {{"approvalPolicy", bypass}, {"cwd", cwd}, {"sandbox", "workspace-write"}}},
      {"list_threads", {{"limit", -1}}, "thread/list", {{"cursor", nullptr}, {"limit", nullptr}}},
      {"list_threads", {{"limit", 1.5}, {"cursor", 3}}, "thread/list", {{"cursor", nullptr}, {"limit", nullptr}}},
      {"list_threads", {{"limit", "10"}}, "thread/list", {{"cursor", nullptr}, {"limit", nullptr}}},
      {"list_threads", {{"limit", 4294967296}}, "thread/list", {{"cursor", nullptr}, {"limit", nullptr}}},
      {"list_threads", {{"limit", 4294967295}, {"cursor", "c2"}}, "thread/list",
       {{"cursor", "c2"}, {"limit", 4294967295}}},
      {"archive_thread", {{"threadId", "t1"}}, "thread/archive", {{"threadId", "t1"}}},
      {"turn_interrupt", {{"threadId", "t1"}, {"turnId", "pending"}}, "turn/interrupt",
       {{"threadId", "t1"}, {"turnId", "pending"}}},
      {"start_review", {{"threadId", "t1"}, {"target", nullptr}}, "review/start",
       {{"threadId", "t1"}, {"target", nullptr}}},
      {"start_review", {{"threadId", "t1"}, {"target", {{"type", "uncommittedChanges"}}}, {"delivery", "inline"}},
       "review/start", {{"delivery", "inline"}, {"threadId", "t1"}, {"target", {{"type", "uncommittedChanges"}}}}},
      {"collaboration_mode_list", json::object(), "collaborationMode/list", json::object()},
      {"account_rate_limits", json::object(), "account/rateLimits/read", nullptr},
      {"skills_list", json::object(), "skills/list", {{"cwd", cwd}}},
  };
  for (const auto& c : cases) {
    // The rows are const, so the workspace id goes into a copy; the row's own params stay as
    // written for the failure message.
    json params = c.params;
    params["workspaceId"] = "ws";
    // Waits for the agent's response, so the request is already in the fake's record when
    // `sent_params` looks for it. Rows that share an agent method depend on this to see their own
    // request and not the one before.
    const json answer = client_->result_of(c.method, params);
    EXPECT_TRUE(answer.contains("result")) << c.method << answer.dump();
    EXPECT_EQ(sent_params(c.agent_method), c.sent) << c.method << " " << c.params.dump();
  }
}

TEST_F(DaemonAgent, UserMessageBuildsTheTurnInputOrIsRefusedWhenEmpty) {
  start();
  connect();
  // Text of blanks counts as no text, and an image entry that is blank or not a string is dropped.
  // Nothing is left to send, so the call is refused.
  EXPECT_EQ(client_->error_of("send_user_message", {{"workspaceId", "ws"},
                                                    {"threadId", "t1"},
                                                    {"text", "   "},
                                                    {"images", json::array({"  ", 5})}}),
            "empty user message");
  // Null here means that no `turn/start` reached the agent: the refusal comes before anything is
  // sent.
  EXPECT_EQ(sent_params("turn/start"), json());

  client_->result_of("send_user_message", {{"workspaceId", "ws"},
                                           {"threadId", "t1"},
                                           {"text", "  hi  "},
                                           {"model", ""},
                                           {"images", json::array({" /tmp/a.png ", "HTTPS://x", "data:"})}});
  const json sent = sent_params("turn/start");
  EXPECT_EQ(sent["threadId"], "t1");
  EXPECT_EQ(sent["cwd"], folder_.string());
  // An empty model name is passed on as it is, neither dropped nor turned into null.
  EXPECT_EQ(sent["model"], "");
  EXPECT_EQ(sent["approvalPolicy"], "untrusted");  // access mode "current" when none is given
  EXPECT_EQ(sent["input"], json::parse(R"([{"type":"text","text":"hi"},{"type":"localImage","path":"/tmp/a.png"},
      {"type":"localImage","path":"HTTPS://x"},{"type":"image","url":"data:"}])"));
  EXPECT_TRUE(sent.contains("sandboxPolicy"));

  // A missing `text` is an error of its own, different from the blank text above.
  EXPECT_EQ(client_->error_of("send_user_message", {{"workspaceId", "ws"}, {"threadId", "t1"}}),
            "missing or invalid `text`");
  // The workspace is unknown here as well, yet the missing `target` is reported: the params are
  // checked before the workspace is looked up.
  EXPECT_EQ(client_->error_of("start_review", {{"workspaceId", "nope"}, {"threadId", "t1"}}), "missing `target`");
}

// `thread/start` only serves as the trigger: the fake sends its request 77 first and then the
// reply. Any response it receives makes it send `fake/answered`, which lets the test see that the
// answer has arrived.
TEST_F(DaemonAgent, ServerRequestReachesClientsAndTheAnswerReachesTheAgent) {
  start(R"({"on": {"thread/start": [
               {"send": {"id": 77, "method": "item/commandExecution/requestApproval", "params": {"command": ["ls"]}}},
               {"reply": {"thread": {"id": "t1"}}}]},
            "onResponse": [{"send": {"method": "fake/answered", "params": {"id": "$id"}}}]})");
  // Connected before the agent starts, so both clients are listening when the request is sent out.
  auto other = Client::authenticated(*daemon_);
  connect();
  client_->result_of("start_thread", {{"workspaceId", "ws"}});
  for (Client* client : {client_.get(), other.get()}) {
    // Earlier events such as `codex/connected` carry no id, so the filter skips them and stops at
    // the agent's request.
    const auto request = client->next_notification(
        "app-server-event", [](const json& note) { return note["params"]["message"].contains("id"); });
    ASSERT_TRUE(request);
    EXPECT_EQ(request->at("params").at("message"),
              json::parse(R"({"id":77,"method":"item/commandExecution/requestApproval","params":{"command":["ls"]}})"));
  }

  EXPECT_EQ(client_->result_of("respond_to_server_request",
                               {{"workspaceId", "ws"}, {"requestId", 77}, {"result", {{"decision", "accept"}}}}),
            json({{"ok", true}}));
  // Heard on the client that did not answer. The event also means that the fake has read the
  // response, so the last recorded line below is that response.
  const auto answered = other->next_notification(
      "app-server-event", [](const json& note) { return is_agent_event(note, "fake/answered"); });
  ASSERT_TRUE(answered);
  EXPECT_EQ(fake_->received_lines().back(), R"({"id":77,"result":{"decision":"accept"}})");

  // Taken before the next answer is sent, so the new line will have exactly this index.
  const std::size_t lines = fake_->received_lines().size();
  // Id 0 and a null result are both valid. The fake never asked anything with id 0, yet the answer
  // is forwarded: the daemon does not compare the id with the requests it has passed on.
  EXPECT_EQ(client_->result_of("respond_to_server_request",
                               {{"workspaceId", "ws"}, {"requestId", 0}, {"result", nullptr}}),
            json({{"ok", true}}));
  // The daemon's ok does not show that the agent has read the line yet, so the test waits for it
  // before indexing.
  ASSERT_TRUE(fake_->wait_for_lines(lines + 1));
  EXPECT_EQ(fake_->received_lines()[lines], R"({"id":0,"result":null})");
  struct Case {
    json params;
    std::string error;
  };
  // The id must be a non-negative integer by type and not just by value, so 7.0 is refused like
  // 7.5 and "7". An absent `result` is an error although a null one is accepted. The workspace
  // "idle" is not in the list at all, and still the error is "not connected", since only running
  // sessions are looked up.
  const std::vector<Case> cases = {
      {{{"workspaceId", "ws"}, {"requestId", -1}, {"result", 1}}, "missing requestId"},
      {{{"workspaceId", "ws"}, {"requestId", 7.5}, {"result", 1}}, "missing requestId"},
      {{{"workspaceId", "ws"}, {"requestId", 7.0}, {"result", 1}}, "missing requestId"},
      {{{"workspaceId", "ws"}, {"requestId", "7"}, {"result", 1}}, "missing requestId"},
      {{{"workspaceId", "ws"}, {"requestId", 7}}, "missing `result`"},
      {{{"workspaceId", "idle"}, {"requestId", 7}, {"result", 1}}, "workspace not connected"},
      {{{"requestId", 7}, {"result", 1}}, "missing or invalid `workspaceId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_->error_of("respond_to_server_request", c.params), c.error);
}

TEST_F(DaemonAgent, AgentThatExitsCancelsItsRequestsAndTheNextConnectReplacesIt) {
  // The fake exits with status 1 instead of answering, which leaves the daemon with a request that
  // can get no response.
  start(R"({"on": {"turn/interrupt": [{"exit": 1}]}})");
  connect();
  EXPECT_EQ(client_->error_of("turn_interrupt", {{"workspaceId", "ws"}, {"threadId", "t"}, {"turnId", "u"}}),
            "request canceled");
  // Clients hear that it stopped; the workspace reads as not connected, and requests fail at once.
  const auto stopped = client_->next_notification("app-server-event", [](const json& note) {
    return is_agent_event(note, "codex/stderr") &&
           note["params"]["message"]["params"].value("message", "").starts_with("Codex app-server stopped");
  });
  ASSERT_TRUE(stopped);
  // Read before the reconnect, after which the fake reports the new process.
  const int ended = fake_->pid();
  EXPECT_TRUE(testkit::process_gone(ended)) << "left a zombie";
  // Asks the daemon afresh on each call. A workspace that is absent from the list, or has no
  // `connected` field, reads as false.
  auto connected = [&] {
    for (const json& info : client_->result_of("list_workspaces")) {
      if (info["id"] == "ws") return info.value("connected", false);
    }
    return false;
  };
  EXPECT_FALSE(connected());
  // The ended session stays in place until the next connect, so the error is "request canceled"
  // and not "workspace not connected".
  EXPECT_EQ(client_->error_of("model_list", {{"workspaceId", "ws"}}), "request canceled");

  // The next connect starts a new agent server in its place.
  EXPECT_EQ(client_->result_of("connect_workspace", {{"id", "ws"}}), json({{"ok", true}}));
  EXPECT_NE(fake_->pid(), ended);
  EXPECT_TRUE(client_->result_of("model_list", {{"workspaceId", "ws"}}).contains("result"));
  EXPECT_TRUE(connected());
}

// No connect is made: remembering a rule needs only the workspace entry, not a running agent.
TEST_F(DaemonAgent, RememberedRulesGoToTheWorkspaceAgentHomeOnce) {
  start();
  // With this folder present the workspace has an agent home of its own. The `rules` folder and
  // the file inside it are left for the daemon to create.
  fs::create_directories(folder_ / ".velmorrow");
  const std::string rules_path = (folder_ / ".velmorrow" / "rules" / "default.rules").string();
  // Words are trimmed, and those that are empty or not strings are dropped, so these four entries
  // become `git` and `status`.
  const json params = {{"workspaceId", "ws"}, {"command", json::array({"  git ", "", "status", 3})}};
  const json expected = {{"ok", true}, {"rulesPath", rules_path}};
  EXPECT_EQ(client_->result_of("remember_approval_rule", params), expected);
  // The second call gives the same answer as the first, although the rule is already there and is
  // not added again.
  EXPECT_EQ(client_->result_of("remember_approval_rule", params), expected);
  const std::string rules = testkit::read_file(rules_path);
  EXPECT_NE(rules.find(R"(pattern = ["git", "status"])"), std::string::npos) << rules;
  // The first and the last occurrence are at the same place, so there is just one; the check
  // before it rules out that there is none.
  EXPECT_EQ(rules.find("prefix_rule"), rules.rfind("prefix_rule")) << "written once: " << rules;

  struct Case {
    json params;
    std::string error;
  };
  // An empty list and a list of blanks both end as "empty command". A plain string is not split
  // into words but treated as if `command` were missing.
  const std::vector<Case> cases = {
      {{{"workspaceId", "ws"}, {"command", json::array()}}, "empty command"},
      {{{"workspaceId", "ws"}, {"command", json::array({" ", ""})}}, "empty command"},
      {{{"workspaceId", "ws"}, {"command", "git status"}}, "missing `command`"},
      {{{"workspaceId", "nope"}, {"command", json::array({"ls"})}}, "workspace not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_->error_of("remember_approval_rule", c.params), c.error);
}

// Three cases: a worktree whose parent has an agent home, and a plain folder without one, which
// falls back to `.codex` in the daemon's home.
TEST(DaemonRules, WorktreeRulesGoToTheParentAgentHomeElseTheDefaultOne) {
  testkit::TempDir scratch;
  testkit::TempDir data;
  const fs::path parent = scratch / "parent";
  const fs::path worktree = scratch / "worktree";
  const fs::path plain = scratch / "plain";
  fs::create_directories(parent / ".velmorrow");
  // The worktree gets an agent home too, so the check shows that the parent's is preferred and not
  // merely the only one found.
  fs::create_directories(worktree / ".velmorrow");
  fs::create_directories(plain);
  Daemon::write_workspaces(data.path(), json::array({workspace_json("p", parent, std::nullopt),
                                                     workspace_json("w", worktree, std::nullopt, "p"),
                                                     workspace_json("plain", plain, std::nullopt)}));
  Daemon daemon({.extra_args = {"--data-dir", data.path().string()}});
  auto client = Client::authenticated(daemon);
  EXPECT_EQ(client->result_of("remember_approval_rule", {{"workspaceId", "w"}, {"command", {"ls"}}})["rulesPath"],
            (parent / ".velmorrow" / "rules" / "default.rules").string());
  EXPECT_EQ(client->result_of("remember_approval_rule", {{"workspaceId", "plain"}, {"command", {"ls"}}})["rulesPath"],
            (daemon.home() / ".codex" / "rules" / "default.rules").string());
  // Checks the file itself, as the reply alone would only show which path was chosen.
  EXPECT_TRUE(fs::exists(daemon.home() / ".codex" / "rules" / "default.rules"));
}

}  // namespace
}  // namespace daemon_test

namespace daemon_test {
namespace {

// At SIGTERM the daemon ends every agent server it started, with what they started, even an agent that
// ignores the end of its input and SIGTERM; then it exits.
TEST(DaemonExit, EndsEveryAgentGroupAndExits) {
  testkit::TempDir scratch;
  testkit::TempDir data;
  const fs::path folder = scratch / "repo";
  const fs::path agent_files = scratch / "agent";
  fs::create_directories(folder);
  fs::create_directories(agent_files);
  // Declared before the daemon and so destroyed after it. This agent behaves normally and shows
  // that the stubborn one does not keep the others from being ended.
  testkit::FakeAppServer polite;
  Daemon::write_workspaces(data.path(),
                           json::array({workspace_json("stubborn", folder, testkit::write_stubborn_agent(agent_files)),
                                        workspace_json("polite", folder, polite.executable())}));
  Daemon daemon({.extra_args = {"--data-dir", data.path().string()}});
  auto client = Client::authenticated(daemon);
  ASSERT_EQ(client->result_of("connect_workspace", {{"id", "stubborn"}}), json({{"ok", true}}));
  ASSERT_EQ(client->result_of("connect_workspace", {{"id", "polite"}}), json({{"ok", true}}));
  // The pid files are read after the connects, when the agents are running, and before the stop,
  // so the numbers are known once the processes are gone.
  const int agent = testkit::read_pid_file(agent_files / "agent.pid");
  const int child = testkit::read_pid_file(agent_files / "child.pid");
  // The `kill` calls at the end need real pids: 0 would signal the test's own process group, and
  // -1 every process the user may signal.
  ASSERT_GT(agent, 0);
  ASSERT_GT(child, 0);
  ASSERT_GT(polite.pid(), 0);

  auto status = daemon.stop(SIGTERM);
  ASSERT_TRUE(status) << "the daemon did not end";
  // The daemon must return 0 by itself; being killed by the signal would fail `WIFEXITED`.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(testkit::process_ended(agent));
  EXPECT_TRUE(testkit::process_ended(child));
  EXPECT_TRUE(testkit::process_ended(polite.pid()));
  ::kill(child, SIGKILL);  // nothing is left behind when the test fails
  ::kill(agent, SIGKILL);
}

}  // namespace
}  // namespace daemon_test
