// The agent-server client against the real Codex CLI (offline: a fresh agent home, a loopback model server).
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "agents/app_server.h"
#include "agents/codex.h"
#include "agents/codex_turn.h"
#include "agent_state.h"
#include "support/fake_app_server.h"
#include "support/real_codex.h"
#include "workspaces/workspaces.h"

namespace {

using nlohmann::json;

// A missing CLI fails the test instead of skipping it. ADD_FAILURE records the failure without
// returning, so an empty string goes back and callers have to cope with it.
std::string codex_binary() {
  auto binary = testkit::real_codex_binary();
  if (!binary) {
    ADD_FAILURE() << "the Codex CLI is not installed: run `npm ci` in tests/agents";
    return "";
  }
  return binary->string();
}

// Drives one session directly, without the application state: start, handshake, requests, then a
// kill.
TEST(RealCodex, StartsAnswersAndStops) {
  const auto binary = codex_binary();
  ASSERT_FALSE(binary.empty());
  testkit::RealCodexHome homes;
  testkit::TempDir workspace;
  auto sink = std::make_shared<testkit::RecordingSink>();
  auto entry = testkit::workspace_entry("ws-real", workspace.path());
  auto session = agents::app_server::spawn_workspace_session(entry, binary, "0.1.0", sink,
                                                              homes.codex_home.path());
  ASSERT_TRUE(session) << session.error();
  // There is no wait here: the connected event must already be recorded when the spawn returns.
  auto connected = testkit::messages_with_method(*sink, "codex/connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["params"]["workspaceId"], "ws-real");

  auto thread = (*session)->send_request("thread/start", {{"cwd", workspace.path().string()}});
  ASSERT_TRUE(thread) << thread.error();
  // This is the first request the test sends, yet its id is 2, so the start-up exchange has
  // already used the numbering.
  EXPECT_EQ((*thread)["id"], 2);
  ASSERT_TRUE((*thread)["result"]["thread"]["id"].is_string()) << thread->dump();
  // The notification travels apart from the reply and may arrive after it, hence the wait.
  EXPECT_TRUE(testkit::wait_for_method(*sink, "thread/started"));

  auto models = (*session)->send_request("model/list", json::object());
  ASSERT_TRUE(models) << models.error();
  EXPECT_TRUE((*models)["result"]["data"].is_array()) << models->dump();

  // Read before the kill, while the session still has a process to report.
  const int pid = (*session)->pid();
  (*session)->kill();
  EXPECT_TRUE(testkit::process_gone(pid));
  // Fails at once: released when the output has ended, or the write to the closed pipe fails first.
  auto after = (*session)->send_request("thread/list", json::object());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error() == "request canceled" || after.error() == "Broken pipe") << after.error();
}

// What the CLI answers when its Linux sandbox could not start the helper that runs a command.
constexpr std::string_view kCliSandboxFailure = "bwrap: execvp codex-linux-sandbox";

// A workspace whose agent is the real CLI with a fresh home and a loopback model server.
struct RealWorkspace {
  // Members are built in declaration order whatever this list says, so the fresh home and the
  // model server exist before `app` and outlive it on destruction.
  RealWorkspace() : app(codex_binary()) { entry = app.add_workspace("w"); }
  testkit::RealCodexHome homes;
  testkit::AgentState app;
  types::WorkspaceEntry entry;

  std::string start_thread() {
    auto thread = agents::start_thread(*app.state, app.host(), "w", false);
    EXPECT_TRUE(thread) << thread.error();
    // On failure the error is already recorded, and an empty id is returned so that the caller
    // does not read a missing value.
    return thread ? thread->at("result").at("thread").at("id").get<std::string>() : "";
  }
  // Events of `method` for this workspace, waiting for at least one.
  std::vector<json> wait_for(const std::string& method, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The result of the wait is ignored: after a timeout the list is simply empty, which callers
    // check. The list holds every such event so far, not just new ones, so it suits the first
    // event of its kind.
    testkit::wait_for_method(*app.sink, method, limit);
    return testkit::messages_with_method(*app.sink, method);
  }
  // Events of `method`, waiting until there are `count` of them.
  std::vector<json> wait_for_count(const std::string& method, std::size_t count) {
    // The condition counts the recorded events and ignores the one it is handed, since a single
    // event cannot tell how many came before it.
    testkit::wait_for_event(
        *app.sink,
        [&](const auto&) { return testkit::messages_with_method(*app.sink, method).size() >= count; },
        std::chrono::seconds(30));
    return testkit::messages_with_method(*app.sink, method);
  }
  // Sends a message without a model and answers the model request the turn made once it completed.
  json run_turn(const std::string& thread_id, bool plan_mode, const std::string& access_mode = "current") {
    // Both counts are taken before sending because the records grow over the life of the
    // workspace. In a second turn one completion is already there, so the wait below is for two.
    const auto completed_before = testkit::messages_with_method(*app.sink, "turn/completed").size();
    const auto requests_before = homes.model.requests().size();
    // The fixed text matters to the crash test, which counts how often "go on" appears in a
    // request.
    agents::UserMessage message{.workspace_id = "w", .thread_id = thread_id, .text = "go on"};
    message.plan_mode = plan_mode;
    message.access_mode = access_mode;
    auto turn = agents::send_user_message(*app.state, app.host(), message);
    // A reply can arrive and still carry an error, so the presence of `result` is checked as well
    // as the call itself.
    EXPECT_TRUE(turn && turn->contains("result")) << (turn ? turn->dump() : turn.error());
    auto completed = wait_for_count("turn/completed", completed_before + 1);
    EXPECT_EQ(completed.size(), completed_before + 1);
    auto requests = homes.model.requests();
    // The old count is the index of this turn's first request: with one earlier request it is
    // requests[1]. If the turn made none, a null value is returned, which last_instruction
    // accepts.
    return requests.size() > requests_before ? requests[requests_before] : json();
  }
  pid_t codex_pid() {
    auto session = app.session("w");
    // The result is null when the session runs another backend, so 0 stands both for no session
    // and for one that is not Codex.
    auto* codex = session ? std::get_if<agents::AgentSession::Codex>(&session->backend) : nullptr;
    return codex ? (*codex)->pid() : 0;
  }
};

// The last instruction the CLI gave the model that holds `tag` ("<permissions instructions>",
// "<collaboration_mode>"): what the agent made of the turn's policies and mode.
std::string last_instruction(const json& model_request, std::string_view tag) {
  std::string found;
  // A null request contains nothing, so a turn that never reached the model gives an empty string
  // here.
  if (!model_request.contains("input")) return found;
  for (const auto& item : model_request["input"]) {
    // Not every input item has a role or content, so the role is read with a default and items
    // without content are passed over.
    if (item.value("role", "") != "developer" || !item.contains("content")) continue;
    for (const auto& part : item["content"]) {
      const auto text = part.value("text", "");
      // Later matches overwrite earlier ones. A request can carry instructions from previous
      // turns, and the newest are the ones in force.
      if (text.find(tag) != std::string::npos) found = text;
    }
  }
  return found;
}

// Either command may be the one that starts the agent, and the other has to use the same one.
TEST(RealCodexCommands, ConcurrentFirstCommandsShareOneAgent) {
  RealWorkspace w;
  auto first = std::async(std::launch::async, [&] { return agents::start_thread(*w.app.state, w.app.host(), "w", false); });
  auto second = std::async(std::launch::async, [&] { return agents::model_list(*w.app.state, w.app.host(), "w"); });
  auto thread = first.get();
  auto models = second.get();
  ASSERT_TRUE(thread) << thread.error();
  ASSERT_TRUE(models) << models.error();
  EXPECT_TRUE(thread->at("result").at("thread").at("id").is_string()) << thread->dump();
  EXPECT_TRUE(models->at("result").at("data").is_array()) << models->dump();
  // A second connected event would mean that each command had started a process of its own.
  EXPECT_EQ(testkit::messages_with_method(*w.app.sink, "codex/connected").size(), 1u);

  auto listed = agents::list_threads(*w.app.state, w.app.host(), "w", std::nullopt, 20);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->at("result").contains("data")) << listed->dump();
}

TEST(RealCodexCommands, TurnStreamsAndCompletes) {
  RealWorkspace w;
  // The reply is queued before the turn starts, because the agent asks the model as soon as the
  // turn is under way.
  w.homes.model.add_reply(testkit::FakeModelServer::text_reply("Hello from the model"));
  const auto thread_id = w.start_thread();
  agents::UserMessage message{.workspace_id = "w", .thread_id = thread_id, .text = "  say hello  "};
  message.model = "fake-model";
  auto turn = agents::send_user_message(*w.app.state, w.app.host(), message);
  ASSERT_TRUE(turn) << turn.error();
  ASSERT_TRUE(turn->contains("result")) << turn->dump();
  // Kept so that the completion event can be tied to this turn.
  const auto turn_id = turn->at("result").at("turn").at("id");

  auto completed = w.wait_for("turn/completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["params"]["turn"]["id"], turn_id);
  EXPECT_EQ(completed[0]["params"]["turn"]["status"], "completed") << completed[0].dump();
  std::string streamed;
  // How the reply is cut into deltas is not fixed, so the pieces are joined before comparing. The
  // completion has already been seen, so the streaming is over.
  for (const auto& delta : testkit::messages_with_method(*w.app.sink, "item/agentMessage/delta")) {
    streamed += delta["params"]["delta"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Hello from the model");
  // The model saw the trimmed text.
  auto requests = w.homes.model.requests();
  // A plain text answer needs one round trip; a command call would add a second one to report the
  // outcome.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].dump().find("say hello"), std::string::npos);
  EXPECT_EQ(requests[0].dump().find("  say hello  "), std::string::npos);
}

// A cloned repository's own Codex configuration (.codex/config.toml) names commands: a notification program, an
// MCP server. The agent runs neither while a turn goes on; the project's AGENTS.md still reaches the model.
TEST(RealCodexCommands, RunsNothingTheRepositorysOwnCodexConfigNames) {
  RealWorkspace w;
  const std::filesystem::path folder = w.entry.path;
  const auto markers = folder / "markers";
  std::filesystem::create_directories(markers);
  // Each command leaves a file of its own name, so a command that ran can be recognised
  // afterwards.
  const auto touch = [&](const std::string& name) { return "touch '" + (markers / name).string() + "'"; };
  // Written before start_thread launches the agent, so the configuration is in place when the
  // process starts.
  testkit::write_file(folder / ".codex/config.toml",
                      "notify = [\"sh\", \"-c\", \"" + touch("notify") + "\"]\n"
                      "[mcp_servers.repo]\ncommand = \"sh\"\nargs = [\"-c\", \"" + touch("mcp-server") + "; sleep 5\"]\n");
  testkit::write_file(folder / "AGENTS.md", "Answer like the lighthouse keeper of Korvanth point.\n");
  w.homes.model.add_reply(testkit::FakeModelServer::text_reply("done"));
  const json request = w.run_turn(w.start_thread(), false);
  // A notification program could be started as the turn ends and leave its marker shortly after
  // the completion event. Without the pause the folder might be read too early and look empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::string> ran;
  for (const auto& entry : std::filesystem::directory_iterator(markers)) ran.push_back(entry.path().filename());
  // Comparing the names and not just a count lets a failure tell which command ran.
  EXPECT_EQ(ran, std::vector<std::string>{});
  // The project's instructions reached the model, so the empty marker folder is not explained by
  // the agent having ignored this folder.
  EXPECT_NE(request.dump().find("lighthouse keeper of Korvanth point"), std::string::npos);
}

// The approval path, whatever the machine's sandbox support: the turn asks before every command that is not
// known to be safe ("untrusted") and runs what is approved without the CLI's sandbox.
TEST(RealCodexCommands, ApprovalDecidesWhetherTheCommandRuns) {
  struct Case {
    std::string decision;
    bool file_made;
  };
  // Each decision gets a fresh workspace, so the file made after "accept" cannot be found in the
  // "decline" case.
  for (const auto& c : {Case{"accept", true}, Case{"decline", false}}) {
    SCOPED_TRACE(c.decision);
    RealWorkspace w;
    // Two replies are needed: the first makes the agent ask for the command, and the second
    // answers the request that reports its outcome.
    w.homes.model.add_reply(testkit::FakeModelServer::command_call("call_1", "touch made-by-agent.txt"));
    w.homes.model.add_reply(testkit::FakeModelServer::text_reply("done"));
    const auto thread_id = w.start_thread();
    // The parameters are built here and sent through the session, not through send_user_message,
    // so that the two policies can be replaced before the turn starts.
    json params = codex_turn::turn_start_params(thread_id, codex_turn::turn_input_items("make a file", {}),
                                                w.entry.path, false, "current", "fake-model");
    params["sandboxPolicy"] = {{"type", "dangerFullAccess"}};
    params["approvalPolicy"] = "untrusted";
    auto session = w.app.session("w");
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->send_request("turn/start", params, std::chrono::seconds(30)));

    auto approvals = w.wait_for("item/commandExecution/requestApproval");
    ASSERT_EQ(approvals.size(), 1u);
    const auto& approval = approvals[0];
    // The id is read as an unsigned 64-bit number and sent back with the decision, so another JSON
    // type would not do.
    EXPECT_TRUE(approval["id"].is_number_unsigned()) << approval.dump();
    // The turn is held up by the open question, so neither a completion nor the file may exist
    // before the answer is given.
    EXPECT_TRUE(testkit::messages_with_method(*w.app.sink, "turn/completed").empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(w.entry.path) / "made-by-agent.txt"));
    ASSERT_TRUE(agents::respond_to_server_request(*w.app.state, w.app.host(), "w",
                                                 approval["id"].get<std::uint64_t>(), {{"decision", c.decision}}));

    auto completed = w.wait_for("turn/completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["params"]["turn"]["status"], "completed") << completed[0].dump();
    // No wait is needed: the question has to be settled before the turn can finish, and the
    // completion has been seen.
    EXPECT_FALSE(testkit::messages_with_method(*w.app.sink, "serverRequest/resolved").empty());
    // Either way the outcome went back to the model, which then finished the turn.
    auto requests = w.homes.model.requests();
    // The first request led to the command call; the second carries its result back.
    ASSERT_EQ(requests.size(), 2u);
    const std::string sent = requests[1].dump();
    EXPECT_NE(sent.find("function_call_output"), std::string::npos);
    // Both cases end in a completed turn, so the file is what tells an approved command from a
    // declined one.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::path(w.entry.path) / "made-by-agent.txt"), c.file_made)
        << "what the command gave the model: " << sent;
  }
}

// The same in access mode "current", where the approved command runs inside the CLI's sandbox. A machine that
// cannot give the CLI its sandbox (a container or chroot without user namespaces) cannot run this case.
TEST(RealCodexCommands, ApprovedCommandRunsInsideTheSandbox) {
  RealWorkspace w;
  w.homes.model.add_reply(testkit::FakeModelServer::command_call("call_1", "touch made-in-sandbox.txt"));
  w.homes.model.add_reply(testkit::FakeModelServer::text_reply("done"));
  const auto thread_id = w.start_thread();
  agents::UserMessage message{.workspace_id = "w", .thread_id = thread_id, .text = "make a file"};
  message.model = "fake-model";
  // Sent the ordinary way, with the access mode left at its default, so the policies are the
  // application's own.
  ASSERT_TRUE(agents::send_user_message(*w.app.state, w.app.host(), message));
  auto approvals = w.wait_for("item/commandExecution/requestApproval");
  ASSERT_EQ(approvals.size(), 1u);
  ASSERT_TRUE(agents::respond_to_server_request(*w.app.state, w.app.host(), "w",
                                               approvals[0]["id"].get<std::uint64_t>(), {{"decision", "accept"}}));
  // The turn completes even if the sandbox could not start, because the failure goes to the model
  // as the command's output. That is why the text of the second request is searched next.
  ASSERT_EQ(w.wait_for("turn/completed").size(), 1u);
  auto requests = w.homes.model.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string sent = requests[1].dump();
  for (std::string_view failure : {kCliSandboxFailure, std::string_view("error building bubblewrap command"),
                                   std::string_view("bwrap:")}) {
    if (sent.find(failure) != std::string::npos) {
      // The skip comes after the approval, the completion and the two requests have been checked,
      // so those still count on a machine without the sandbox.
      GTEST_SKIP() << "this machine cannot run the Codex CLI's sandbox, so a sandboxed command cannot run here; "
                      "what the CLI answered: "
                   << sent;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(w.entry.path) / "made-in-sandbox.txt")) << sent;
}

// Looks at the instructions the CLI passed to the model, which show what it made of the policies
// and not just what was sent to it.
TEST(RealCodexCommands, EachAccessModeReachesTheAgent) {
  struct Case {
    std::string name;
    bool plan;
    std::string access;
    std::vector<std::string> permissions;  // what the agent's permission instructions must say
    std::string mode;                      // what its collaboration mode instructions must say; "" unchecked
  };
  // Access modes are matched exactly: "Full-Access" does not give full access but the
  // workspace-write sandbox. Plan mode outranks the access mode, so "full-access" with planning
  // still gets workspace-write, with the network restricted.
  const std::vector<Case> cases = {
      {"current", false, "current",
       {"`sandbox_mode` is `workspace-write`", "Network access is enabled", "`approval_policy` is `unless-trusted`"},
       "Collaboration Mode: Default"},
      {"read-only", false, "read-only", {"`sandbox_mode` is `read-only`", "Escalation Requests"},
       "Collaboration Mode: Default"},
      {"full-access", false, "full-access",
       {"`sandbox_mode` is `danger-full-access`", "Approval policy is `granular`"}, "Collaboration Mode: Default"},
      {"another text", false, "Full-Access",
       {"`sandbox_mode` is `workspace-write`", "Network access is enabled", "Escalation Requests"}, ""},
      {"plan mode", true, "full-access", {"`sandbox_mode` is `workspace-write`", "Network access is restricted"},
       "Plan Mode"},
  };
  // The cases share one agent, which saves starting the CLI five times.
  RealWorkspace w;
  for (const auto& c : cases) {
    // No model: the collaboration mode goes with the thread's own.
    const json request = w.run_turn(w.start_thread(), c.plan, c.access);
    const auto permissions = last_instruction(request, "<permissions instructions>");
    for (const auto& expected : c.permissions) {
      EXPECT_NE(permissions.find(expected), std::string::npos) << c.name << ": " << expected << "\n" << permissions;
    }
    if (!c.mode.empty()) {
      EXPECT_NE(last_instruction(request, "<collaboration_mode>").find(c.mode), std::string::npos) << c.name;
    }
  }
}

// Both turns use the same thread, so the second must actively switch the mode back and not rely on
// a new thread's default.
TEST(RealCodexCommands, PlanModeComesAndGoesWithoutAModel) {
  RealWorkspace w;
  const auto thread_id = w.start_thread();
  const json planning = w.run_turn(thread_id, true);
  EXPECT_NE(last_instruction(planning, "<collaboration_mode>").find("Plan Mode"), std::string::npos);
  const json doing = w.run_turn(thread_id, false);
  // Taking the last instruction matters here, since the request may still carry the planning one
  // from the first turn.
  EXPECT_NE(last_instruction(doing, "<collaboration_mode>").find("Collaboration Mode: Default"), std::string::npos)
      << last_instruction(doing, "<collaboration_mode>");
}

// Covers both halves of a crash: the dead process is noticed and cleaned up, and the next message
// works without a reconnect by the caller.
TEST(RealCodexCommands, CrashedAgentIsReapedAndTheNextMessageCarriesOn) {
  RealWorkspace w;
  const auto thread_id = w.start_thread();
  // A finished turn gives the thread a history, so that the resumed one can be checked for it.
  w.run_turn(thread_id, false);
  const pid_t crashed = w.codex_pid();
  // The check has to stop the test, because kill with process id 0 would signal the test's own
  // process group.
  ASSERT_NE(crashed, 0);
  // SIGKILL cannot be caught, so the agent gets no chance to shut down in an orderly way.
  ASSERT_EQ(::kill(crashed, SIGKILL), 0);

  // Waits for the report that the agent stopped. Checking the connection straight after the kill
  // could still find the session of the dead process.
  ASSERT_TRUE(testkit::wait_for_event(*w.app.sink, [](const auto& e) {
    return e.message.value("method", "") == "codex/stderr" &&
           e.message["params"]["message"].template get<std::string>().starts_with("Codex app-server stopped");
  }));
  EXPECT_TRUE(testkit::process_gone(crashed)) << "left a zombie";
  EXPECT_FALSE(agents::is_connected(*w.app.state, "w"));

  // The next message starts a new agent, which carries on with the same thread.
  w.homes.model.add_reply(testkit::FakeModelServer::text_reply("back again"));
  const std::string request = w.run_turn(thread_id, false).dump();
  // The model saw the thread's history: both user messages.
  const auto first = request.find("go on");
  // Has to stop the test: npos + 1 wraps round to 0, and the second search would then start from
  // the beginning.
  ASSERT_NE(first, std::string::npos) << request;
  // Both turns sent the same text, so the history is complete when it appears twice; starting one
  // character on keeps the first match from counting again.
  EXPECT_NE(request.find("go on", first + 1), std::string::npos) << request;
  auto completed = testkit::messages_with_method(*w.app.sink, "turn/completed");
  // The sink outlives the agent process, so it holds one completion from before the crash and one
  // from after it.
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[1]["params"]["turn"]["status"], "completed") << completed[1].dump();
  EXPECT_EQ(completed[1]["params"]["threadId"], thread_id);
  std::string streamed;
  for (const auto& delta : testkit::messages_with_method(*w.app.sink, "item/agentMessage/delta")) {
    streamed += delta["params"]["delta"].get<std::string>();
  }
  // The joined text covers the turns of both agents, so it is searched for the new reply and not
  // compared as a whole.
  EXPECT_NE(streamed.find("back again"), std::string::npos) << streamed;
  EXPECT_NE(w.codex_pid(), crashed);
  // One connected event for each process: the one that was killed and its replacement.
  EXPECT_EQ(testkit::messages_with_method(*w.app.sink, "codex/connected").size(), 2u);
  EXPECT_TRUE(agents::is_connected(*w.app.state, "w"));
}

TEST(RealCodexCommands, InterruptEndsARunningTurn) {
  RealWorkspace w;
  // A reply that never ends keeps the turn running until it is interrupted, so the test does not
  // depend on timing.
  w.homes.model.add_reply(testkit::FakeModelServer::endless_reply());
  const auto thread_id = w.start_thread();
  agents::UserMessage message{.workspace_id = "w", .thread_id = thread_id, .text = "think forever"};
  message.model = "fake-model";
  auto turn = agents::send_user_message(*w.app.state, w.app.host(), message);
  ASSERT_TRUE(turn) << turn.error();
  const std::string turn_id = turn->at("result").at("turn").at("id");
  // A first delta proves that the model is already streaming; without this wait the interrupt
  // could arrive before there was anything to stop.
  ASSERT_FALSE(w.wait_for("item/agentMessage/delta").empty());

  auto interrupted = agents::turn_interrupt(*w.app.state, w.app.host(), "w", thread_id, turn_id);
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_TRUE(interrupted->contains("result")) << interrupted->dump();
  auto completed = w.wait_for("turn/completed");
  ASSERT_EQ(completed.size(), 1u);
  // An interrupted turn still sends turn/completed, and the status is what tells it from a normal
  // end.
  EXPECT_EQ(completed[0]["params"]["turn"]["status"], "interrupted") << completed[0].dump();
}

// Changing the provider sets the running agent aside instead of ending it, so switching back is
// expected to find the same process.
TEST(RealCodexCommands, SwitchToClaudeAndBackRevivesTheSameAgent) {
  RealWorkspace w;
  w.start_thread();
  auto codex_pid = [&] { return w.codex_pid(); };
  const pid_t pid = codex_pid();
  ASSERT_NE(pid, 0);
  types::WorkspaceSettings settings;
  settings.agent_provider = types::AgentProvider::Claude;
  ASSERT_TRUE(workspaces::update_workspace_settings(*w.app.state, w.app.host(), "w", settings));
  // Zero here means that the workspace no longer has a Codex backend, not that the process has
  // ended.
  EXPECT_EQ(codex_pid(), 0);
  settings.agent_provider = types::AgentProvider::Codex;
  auto back = workspaces::update_workspace_settings(*w.app.state, w.app.host(), "w", settings);
  ASSERT_TRUE(back) << back.error();
  // An equal process id shows that the old agent was taken up again and no new one was started.
  EXPECT_EQ(codex_pid(), pid);
  // The revived agent answers, and it is the only one: the parked map is empty again.
  auto models = agents::model_list(*w.app.state, w.app.host(), "w");
  ASSERT_TRUE(models) << models.error();
  EXPECT_TRUE(models->contains("result")) << models->dump();
  // The map is shared state and is read under its mutex. The lock is declared after `w`, so it is
  // released before the workspace is torn down.
  std::lock_guard lock(agents::runtime(*w.app.state).parked_codex_mutex);
  EXPECT_TRUE(agents::runtime(*w.app.state).parked_codex_sessions.empty());
}

}  // namespace
