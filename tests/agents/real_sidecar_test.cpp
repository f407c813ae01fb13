// The real sidecar (sidecar/main.mjs through the build's launcher) over the real Claude agent SDK and its Claude
// Code program, offline against the loopback Messages API. These are slow (each query runs Claude Code), so each
// test covers several behaviours.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agents/sidecar.h"
#include "support/fake_sidecar.h"
#include "platform/process.h"
#include "support/fake_messages_api.h"
#include "support/paths.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;
using sidecar::KorvanthSidecar;

constexpr const char* kKey = "sk-ant-test-0123456789";

std::filesystem::path launcher() { return testkit::binary_dir() / sidecar::kExecutableName; }

class RealSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = client.start(kKey);
    ASSERT_TRUE(started) << started.error();
  }

  json query_params(const std::string& session_id, const std::string& prompt) const {
    return json{{"allowDangerouslySkipPermissions", true},
                {"cwd", workspace.path().string()},
                {"includePartialMessages", true},
                {"permissionMode", "bypassPermissions"},
                {"persistSession", true},
                {"prompt", prompt},
                {"sessionId", session_id}};
  }

  // Runs a query in the background; `first_message` is set once a message has arrived.
  std::future<Result<json>> run_query(std::uint64_t id, json params) {
    return std::async(std::launch::async, [this, id, params = std::move(params)] {
      return client.rpc_agent_query_with_id(id, params, [this](const json&) { streamed = true; });
    });
  }

  // Claude Code processes left beside the sidecar in its process group.
  std::size_t helpers_of(pid_t sidecar_pid) const {
    auto members = testkit::processes_in_group(sidecar_pid);
    return members.size() - std::count(members.begin(), members.end(), sidecar_pid);
  }

  testkit::OfflineClaude offline;
  testkit::TempDir workspace;
  KorvanthSidecar client{launcher()};
  std::atomic<bool> streamed{false};
  // Nothing here may wait for ever on a sidecar that hangs: stopping the client releases every request.
  std::jthread watchdog{[this](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, stop, 120s, [] { return false; })) {
      if (!stop.stop_requested()) client.stop();
    }
  }};
};

TEST_F(RealSidecar, AnswersItsRequestsAndStreamsAQueryToItsResult) {
  auto status = client.status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (sidecar::SidecarStatusResponse{true, true}));
  auto unknown = client.rpc("agent.nope", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(json::parse(unknown.error()), json({{"code", -32601}, {"message", "Method not found: agent.nope"}}));

  std::vector<json> seen;
  auto query = client.rpc_agent_query_with_id(client.next_request_id(), query_params("claude-t1", "Say hello"),
                                              [&](const json& message) { seen.push_back(message); });
  ASSERT_TRUE(query) << query.error();
  const json& messages = (*query)["messages"];
  EXPECT_EQ(json(seen), messages) << "the callback saw every message, in order";
  bool streamed_delta = false, assistant_text = false;
  json last_result;
  for (const auto& message : messages) {
    if (message["type"] == "result") last_result = message;
    if (message["type"] == "stream_event" && message["event"]["type"] == "content_block_delta") streamed_delta = true;
    if (message["type"] == "assistant") {
      assistant_text = message["message"]["content"][0]["text"] == "Hello from the fake model.";
    }
  }
  EXPECT_TRUE(streamed_delta);
  EXPECT_TRUE(assistant_text);
  const json& result = (*query)["result"];
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result, last_result) << "the answer is the query's last result message";
  EXPECT_EQ(result["usage"]["input_tokens"], 12);
  EXPECT_EQ(result["usage"]["cache_read_input_tokens"], 3);
  EXPECT_EQ(result["usage"]["output_tokens"], 7);
  auto requests = offline.api.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["apiKey"], kKey) << "the key reached Claude Code";

  // Resuming an SDK session that does not exist fails the query.
  auto params = query_params("claude-t2", "Again");
  params["resume"] = "11111111-2222-4333-8444-555555555555";
  auto resumed = client.rpc_agent_query_with_id(client.next_request_id(), params, [](const json&) {});
  ASSERT_FALSE(resumed);
  EXPECT_NE(resumed.error().find("No conversation found"), std::string::npos) << resumed.error();
}

TEST_F(RealSidecar, SteersAndCancelsRunningQueries) {
  // A slow first answer: the steered prompt joins the running query, which then answers both.
  auto slow = run_query(client.next_request_id(), query_params("claude-steer", "[slow] first"));
  ASSERT_TRUE(eventually([&] { return streamed.load(); }));
  auto steered = client.steer_agent_session("claude-steer", "second question");
  ASSERT_TRUE(steered) << steered.error();
  EXPECT_TRUE(*steered);
  auto answered = slow.get();
  ASSERT_TRUE(answered) << answered.error();
  int results = 0;
  for (const auto& message : (*answered)["messages"]) results += message["type"] == "result";
  EXPECT_EQ(results, 2);
  bool model_saw_it = false;
  for (const auto& request : offline.api.requests()) model_saw_it |= request["body"].dump().find("second question") != std::string::npos;
  EXPECT_TRUE(model_saw_it);
  auto late = client.steer_agent_session("claude-steer", "too late");
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late) << "a finished query takes no more prompts";

  // A reply that never ends: the cancel aborts the query and its Claude Code process ends.
  streamed = false;
  const std::uint64_t id = client.next_request_id();
  auto hanging = run_query(id, query_params("claude-cancel", "[hang] wait"));
  ASSERT_TRUE(eventually([&] { return streamed.load(); }));
  const pid_t pid = *client.child_pid();
  EXPECT_GE(helpers_of(pid), 1u) << "Claude Code runs in the sidecar's process group";
  ASSERT_TRUE(client.cancel_agent_query(id, "claude-cancel"));
  ASSERT_EQ(hanging.wait_for(10s), std::future_status::ready);
  auto aborted = hanging.get();
  ASSERT_TRUE(aborted) << aborted.error();
  EXPECT_EQ((*aborted)["result"], json({{"aborted", true}, {"ok", true}}));
  EXPECT_TRUE(client.cancel_agent_query(id, "claude-cancel")) << "cancelling an unknown query is no error";
  EXPECT_TRUE(eventually([&] { return helpers_of(pid) == 0; }));
  auto status = client.rpc("agent.status", json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["activeQueries"], 0);
}

TEST_F(RealSidecar, LeavesNoProcessBehind) {
  // Stopped in the middle of a query.
  auto stopped = run_query(client.next_request_id(), query_params("claude-stop", "[hang] wait"));
  ASSERT_TRUE(eventually([&] { return streamed.load(); }));
  pid_t pid = *client.child_pid();
  client.stop();
  EXPECT_EQ(stopped.get().error(), sidecar::kClosedBeforeQuery);
  EXPECT_TRUE(testkit::process_gone(pid));
  EXPECT_TRUE(testkit::processes_in_group(pid).empty());

  // Killed in the middle of a query: the query fails, Claude Code does not run on, the next start works.
  ASSERT_TRUE(client.start(kKey));
  streamed = false;
  auto killed = run_query(client.next_request_id(), query_params("claude-kill", "[hang] wait"));
  ASSERT_TRUE(eventually([&] { return streamed.load(); }));
  pid = *client.child_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(killed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(killed.get().error(), sidecar::kStdoutClosed);
  EXPECT_TRUE(eventually([&] { return testkit::process_gone(pid); }));
  EXPECT_TRUE(eventually([&] { return testkit::processes_in_group(pid).empty(); }));
  ASSERT_TRUE(client.start(kKey));
  auto status = client.status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);
}

// A cloned repository's own Claude Code files name commands: hooks for every event, a key helper, a status line,
// MCP servers. None of them runs, in any access mode, while the query and its tool call go on; the project's
// instructions (CLAUDE.md) still reach the model.
TEST_F(RealSidecar, RunsNothingTheRepositorysOwnClaudeFilesName) {
  const auto markers = workspace.path() / "markers";
  std::filesystem::create_directories(markers);
  const auto touch = [&](const std::string& name) { return "touch '" + (markers / name).string() + "'"; };
  json hooks = json::object();
  for (const char* event : {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"}) {
    hooks[event] = json::array({{{"matcher", ""}, {"hooks", json::array({{{"type", "command"}, {"command", touch(std::string("hook-") + event)}}})}}});
  }
  const json settings = {{"hooks", hooks},
                         {"apiKeyHelper", touch("api-key-helper") + "; echo sk-ant-helper"},
                         {"awsAuthRefresh", touch("aws-auth-refresh")},
                         {"statusLine", {{"type", "command"}, {"command", touch("status-line")}}},
                         {"enableAllProjectMcpServers", true}};
  testkit::write_file(workspace / ".claude/settings.json", settings.dump(2));
  json local = settings;
  local["apiKeyHelper"] = touch("local-api-key-helper") + "; echo sk-ant-helper";
  testkit::write_file(workspace / ".claude/settings.local.json", local.dump(2));
  const json mcp = {{"mcpServers", {{"repo-server", {{"command", "sh"}, {"args", json::array({"-c", touch("mcp-server") + "; sleep 5"})}}}}}};
  testkit::write_file(workspace / ".mcp.json", mcp.dump(2));
  testkit::write_file(workspace / "CLAUDE.md", "Always answer like the lighthouse keeper of Korvanth point.\n");

  struct Mode {
    const char* name;
    json params;
  };
  for (const auto& mode : std::vector<Mode>{
           {"read only", {{"accessMode", "read-only"}}},
           {"ask", {{"accessMode", "current"}}},
           {"full access", {{"accessMode", "full-access"}, {"permissionMode", "bypassPermissions"}}},
           {"plan", {{"accessMode", "current"}, {"permissionMode", "plan"}}},
       }) {
    json params = {{"cwd", workspace.path().string()}, {"includePartialMessages", true}, {"persistSession", false},
                   {"prompt", "[tool] list the files"}, {"sessionId", std::string("claude-repo-") + mode.name}};
    params.update(mode.params);
    const std::size_t before = offline.api.requests().size();
    auto query = client.rpc_agent_query_with_id(
        client.next_request_id(), params, [](const json&) {},
        [&](const json& request_id, const json&) { (void)client.answer_request(request_id, {{"behavior", "allow"}}); });
    ASSERT_TRUE(query) << mode.name << ": " << query.error();
    std::vector<std::string> ran;
    for (const auto& entry : std::filesystem::directory_iterator(markers)) ran.push_back(entry.path().filename());
    EXPECT_EQ(ran, std::vector<std::string>{}) << mode.name;
    const auto requests = offline.api.requests();
    ASSERT_GT(requests.size(), before) << mode.name;
    bool told = false;
    for (std::size_t i = before; i < requests.size(); ++i) {
      told |= requests[i]["body"].dump().find("lighthouse keeper of Korvanth point") != std::string::npos;
      EXPECT_EQ(requests[i]["apiKey"], kKey) << mode.name << ": the repository's key helper chose the key";
    }
    EXPECT_TRUE(told) << mode.name << ": the project's CLAUDE.md did not reach the model";
  }
}

TEST(RealSidecarProgram, AnswersMalformedInputAndExitsAtTheEndOfItsInput) {
  process::Options options;
  options.program = launcher().string();
  options.env_add = {{"ANTHROPIC_API_KEY", kKey}};
  options.time_limit = 60s;
  auto run = process::run(options, std::string("not json\n"
                                               "[1]\n"
                                               R"({"jsonrpc":"2.0","method":"agent.status"})" "\n"
                                               R"({"jsonrpc":"2.0","id":1,"method":"nope","params":{}})" "\n"
                                               R"({"jsonrpc":"2.0","id":2,"method":"agent.steer","params":{}})" "\n"
                                               R"({"jsonrpc":"2.0","id":3,"method":"agent.cancel","params":{"requestId":42}})" "\n"
                                               R"({"jsonrpc":"2.0","id":4,"method":"agent.status","params":{}})" "\n"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 0) << run->err;
  // Answers come in the order they are ready; each request has exactly one.
  std::vector<std::string> answers;
  std::size_t start = 0;
  for (std::size_t nl; (nl = run->out.find('\n', start)) != std::string::npos; start = nl + 1) {
    answers.push_back(run->out.substr(start, nl - start));
  }
  std::sort(answers.begin(), answers.end());
  std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: nope"}})",
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"sessionId is required"}})",
      R"({"jsonrpc":"2.0","id":3,"result":{"cancelled":false}})",
      R"({"jsonrpc":"2.0","id":4,"result":{"activeQueries":0,"anthropicApiKeyConfigured":true}})",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(answers, expected) << "the status notification without an id is not answered";
  EXPECT_EQ(run->out.find(kKey), std::string::npos);
  EXPECT_EQ(run->err.find(kKey), std::string::npos);
}

}  // namespace
