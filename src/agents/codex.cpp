/*
 * Carries out the user's thread and turn commands by sending each as a request to the workspace's
 * agent session, whichever backend that session has. Most commands go through relay, which ensures
 * a session, then send_in_turn, which takes the workspace's request lock, looks the session up and
 * waits for the answer. Interrupts, approval answers and new turns look the session up themselves
 * and leave that lock alone, so a slow request ahead of them does not hold them back. The
 * registration at the end ties command names and JSON fields to these functions.
 */
#include "agents/codex.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "sync/augment.h"
#include "api/commands.h"
#include "sessions/db_commands.h"
#include "api/app_handle.h"
#include "agents/app_server.h"
#include "agents/claude_code.h"
#include "agents/codex_turn.h"
#include "core/text.h"

namespace agents {

namespace {

using nlohmann::json;

constexpr std::string_view kNotConnected = "workspace not connected";

bool is_claude(const AgentSession& session) {
  return std::holds_alternative<AgentSession::Claude>(session.backend);
}

// The entry the session was started with.
const types::WorkspaceEntry& session_entry(const AgentSession& session) {
  // The lambda's explicit reference return type matters: with a deduced type it would return a
  // copy, and the caller would be left with a dangling reference. The entry belongs to the
  // backend, so the reference is good only while the session is held.
  return std::visit([](const auto& backend) -> const types::WorkspaceEntry& { return backend->entry(); },
                    session.backend);
}

// Whether a request waits for the requests of the workspace before it (see the header).
enum class Queue { InTurn, Never };

// Sends `method` with the params made from the session, within the host's request limit. In turn, the
// workspace's request lock is held from the lookup to the answer; the agent-session map itself never is, so a
// lookup (an approval answer's above all) never waits for an agent server's reply.
Result<json> send_in_turn(AppState& state, const AgentHost& host, const std::string& workspace_id,
                          const std::string& method, const std::function<json(const AgentSession&)>& make_params,
                          Queue queue) {
  std::unique_lock<std::mutex> in_turn;
  // The lock comes before the lookup, so a request that had to wait goes to the session registered
  // once its turn comes, not to one replaced in the meantime. It is released on return, after the
  // answer or the failure has arrived.
  if (queue == Queue::InTurn) in_turn = std::unique_lock(*runtime(state).request_lock(workspace_id));
  auto session = find_session(state, workspace_id);
  if (!session) return fail(std::string(kNotConnected));
  // The params are built here, from the very session that receives them, so a path taken from its
  // entry cannot belong to another session.
  return session->send_request(method, make_params(*session), host.request_limit);
}

// The common frame: ensure the session, look it up, send `method` with the params made from the session.
Result<json> relay(AppState& state, const AgentHost& host, const std::string& workspace_id,
                   const std::string& method, const std::function<json(const AgentSession&)>& make_params,
                   Queue queue = Queue::InTurn) {
  // Ensuring happens outside the request lock. The session can therefore be gone again by the time
  // of the lookup, which then fails with kNotConnected.
  if (auto ensured = ensure_session(workspace_id, state, host); !ensured) return fail(ensured.error());
  return send_in_turn(state, host, workspace_id, method, make_params, queue);
}

Result<json> relay(AppState& state, const AgentHost& host, const std::string& workspace_id,
                   const std::string& method, json params, Queue queue = Queue::InTurn) {
  // Capturing by reference is enough because the inner relay calls the function before it returns;
  // nothing keeps it for later.
  return relay(
      state, host, workspace_id, method, [&](const AgentSession&) { return params; }, queue);
}

}  // namespace

Result<json> model_list(AppState& state, const AgentHost& host, const std::string& workspace_id) {
  return relay(state, host, workspace_id, "model/list", json::object());
}

Result<json> collaboration_mode_list(AppState& state, const AgentHost& host, const std::string& workspace_id) {
  return relay(state, host, workspace_id, "collaborationMode/list", json::object());
}

Result<json> account_rate_limits(AppState& state, const AgentHost& host, const std::string& workspace_id) {
  // This request carries null params, whereas the other two plain listings send an empty object.
  return relay(state, host, workspace_id, "account/rateLimits/read", json(nullptr));
}

Result<json> skills_list(AppState& state, const AgentHost& host, const std::string& workspace_id) {
  return relay(state, host, workspace_id, "skills/list",
               [](const AgentSession& session) { return json{{"cwd", session_entry(session).path}}; });
}

Result<json> resume_thread(AppState& state, const AgentHost& host, const std::string& workspace_id,
                           const std::string& thread_id) {
  return relay(state, host, workspace_id, "thread/resume", json{{"threadId", thread_id}});
}

Result<json> archive_thread(AppState& state, const AgentHost& host, const std::string& workspace_id,
                            const std::string& thread_id) {
  return relay(state, host, workspace_id, "thread/archive", json{{"threadId", thread_id}});
}

Result<json> turn_interrupt(AppState& state, const AgentHost& host, const std::string& workspace_id,
                            const std::string& thread_id, const std::string& turn_id) {
  // Never queued: it must not wait behind the very request it is meant to stop.
  if (auto ensured = ensure_session(workspace_id, state, host); !ensured) return fail(ensured.error());
  auto session = find_session(state, workspace_id);
  if (!session) return fail(std::string(kNotConnected));
  // The shorter of the two limits applies, so a host with a small request limit is never made to
  // wait longer for an interrupt than for another request.
  auto answer = session->send_request("turn/interrupt", json{{"threadId", thread_id}, {"turnId", turn_id}},
                                      std::min<std::chrono::milliseconds>(kInterruptLimit, host.request_limit));
  // A Claude session's failure goes back to the caller as it is, since that session has no process
  // of its own to end. Only an agent server that fails to answer goes on to be killed below.
  if (answer || is_claude(*session)) return answer;
  std::fputs(fmt::format("[turn_interrupt] workspace={} agent did not stop the turn ({}); replacing it\n", workspace_id,
                         answer.error())
                 .c_str(),
             stderr);
  // The agent can no longer be relied on to report the end of the turn, so the notification is
  // made here from the caller's own ids. Without it a listener would go on showing the turn as
  // running. A host without an event sink skips this step, and the kill still happens.
  if (host.events) {
    host.events->emit_app_server_event(events::AppServerEvent{
        workspace_id,
        json{{"method", "turn/completed"},
             {"params", {{"threadId", thread_id}, {"turn", {{"id", turn_id}, {"status", "interrupted"}}}}}}});
  }
  // SIGKILL ends even a stopped process at once; the session then counts as ended for the next command.
  session->kill();
  // The caller sees an ordinary empty success, because the turn is over either way; the agent's
  // error is only in the log line above.
  return json{{"result", json::object()}};
}

Result<json> start_review(AppState& state, const AgentHost& host, const std::string& workspace_id,
                          const std::string& thread_id, const json& target, const std::optional<std::string>& delivery) {
  json params = {{"target", target}, {"threadId", thread_id}};
  // An absent delivery leaves the key out altogether, unlike the cursor and limit of list_threads,
  // which are sent as null.
  if (delivery) params["delivery"] = *delivery;
  return relay(state, host, workspace_id, "review/start", std::move(params));
}

Result<json> list_threads(AppState& state, const AgentHost& host, const std::string& workspace_id,
                          const std::optional<std::string>& cursor, const std::optional<std::uint32_t>& limit) {
  // An agent that has ended counts as none: the workspace is not connected and nothing is started.
  auto existing = find_session(state, workspace_id);
  // Having no running agent gives an empty list, not an error.
  if (!existing || existing->has_ended()) return json{{"cursor", nullptr}, {"threads", json::array()}};
  // Both keys are always present: no cursor and a limit of 20 give {"cursor": null, "limit": 20}.
  json params = {{"cursor", cursor ? json(*cursor) : json(nullptr)}, {"limit", limit ? json(*limit) : json(nullptr)}};
  // Calls send_in_turn directly because relay would ensure a session first, and so could start an
  // agent just to list threads. The session is looked up again under the lock, so one removed
  // since the check above gives kNotConnected.
  return send_in_turn(
      state, host, workspace_id, "thread/list", [&](const AgentSession&) { return params; }, Queue::InTurn);
}

// Takes no request lock: a request holding it may itself be unable to finish until this answer
// arrives.
Result<void> respond_to_server_request(AppState& state, const AgentHost& host, const std::string& workspace_id,
                                       std::uint64_t request_id, const json& result) {
  if (auto ensured = ensure_session(workspace_id, state, host); !ensured) return fail(ensured.error());
  auto session = find_session(state, workspace_id);
  if (!session) return fail(std::string(kNotConnected));
  return session->send_response(request_id, result);
}

Result<json> start_thread(AppState& state, const AgentHost& host, const std::string& workspace_id, bool plan_mode) {
  // Uses the function form of relay because the working directory is known only once the session
  // has been found.
  return relay(state, host, workspace_id, "thread/start", [&](const AgentSession& session) {
    std::fputs(fmt::format("[start_thread] workspace={} is_claude={}\n", workspace_id, is_claude(session)).c_str(),
               stderr);
    return codex_turn::thread_start_params(session_entry(session).path, plan_mode);
  });
}

Result<json> send_user_message(AppState& state, const AgentHost& host, const UserMessage& message) {
  const auto [branch_name, repo_name] = db_commands::get_branch_and_repo_names(state.db_path, message.thread_id);
  const std::string text =
      augment::apply_system_prompt_to_user_message(text::trim(message.text), branch_name, repo_name);
  if (auto ensured = ensure_session(message.workspace_id, state, host); !ensured) {
    return fail(ensured.error());
  }
  // The session is copied and the map released: a turn being started never holds up other commands.
  auto session = find_session(state, message.workspace_id);
  if (!session) return fail(std::string(kNotConnected));
  const std::string cwd = session_entry(*session).path;
  // Only an absent mode becomes "current"; a given string is passed on unchanged.
  const std::string access_mode = message.access_mode.value_or("current");

  json input = codex_turn::turn_input_items(text, message.images);
  // This check comes after the session was ensured, so even a refused message may have started an
  // agent.
  if (input.empty()) return fail("empty user message");
  // A thread of an agent that ended is resumed in its replacement first. The agent server refuses a
  // collaboration mode without a model: without one of the user's, the thread's goes with it.
  std::optional<std::string> thread_model;
  // For a Claude session get_if gives null, so both steps are skipped and thread_model stays
  // empty. Each call here gets the full request limit, as does the turn start below, so with a
  // limit of 30 s the command as a whole can take longer than 30 s.
  if (auto* codex = std::get_if<AgentSession::Codex>(&session->backend)) {
    (*codex)->resume_if_taken_over(message.thread_id, host.request_limit);
    if (!codex_turn::names_model(message.model)) {
      thread_model = (*codex)->thread_model(message.thread_id, host.request_limit);
    }
  }
  json params = codex_turn::turn_start_params(message.thread_id, std::move(input), cwd, message.plan_mode, access_mode,
                                              message.model, thread_model);
  if (is_claude(*session)) {
    params["planMode"] = message.plan_mode;
    params["accessMode"] = access_mode;
    // Effort is used for Claude sessions only. A blank value counts as absent, and " high " is
    // sent as "high".
    if (message.effort && !text::is_blank(*message.effort)) {
      params["effortLevel"] = std::string(text::trim(*message.effort));
    }
  }
  // Sent without the workspace's request lock, so a turn can start while another request of the
  // workspace is still waiting for its answer.
  return session->send_request("turn/start", params, host.request_limit);
}

namespace {

using commands::body;
using commands::Call;
using commands::optional;
using commands::required;
using commands::Value;

// `run` with the application state and the agent host of the call before the decoded values.
template <class Run>
auto with_host(Run run) {
  // The returned handler keeps its own copy of `run`, so it can be called long after registration.
  // It dereferences the call's state, which must therefore be set.
  return [run](Call& call, const auto&... values) { return run(*call.app.state, host_of(call.app), values...); };
}

}  // namespace

// Decoded values reach a function by position, so the fields must be listed in the order of its
// parameters. Many are plain strings: swapping "threadId" and "turnId" would still compile and
// would send the ids the wrong way round.
void register_thread_commands(commands::Registry& registry) {
  const auto workspace = required<std::string>("workspaceId");
  registry.add("model_list", body(with_host(model_list), workspace));
  registry.add("collaboration_mode_list", body(with_host(collaboration_mode_list), workspace));
  registry.add("account_rate_limits", body(with_host(account_rate_limits), workspace));
  registry.add("skills_list", body(with_host(skills_list), workspace));
  registry.add("resume_thread", body(with_host(resume_thread), workspace, required<std::string>("threadId")));
  registry.add("archive_thread", body(with_host(archive_thread), workspace, required<std::string>("threadId")));
  registry.add("turn_interrupt", body(with_host(turn_interrupt), workspace, required<std::string>("threadId"),
                                      required<std::string>("turnId")));
  registry.add("start_review", body(with_host(start_review), workspace, required<std::string>("threadId"),
                                    required<json>("target"), optional<std::string>("delivery")));
  registry.add("list_threads", body(with_host(list_threads), workspace, optional<std::string>("cursor"),
                                    optional<std::uint32_t>("limit")));
  registry.add("respond_to_server_request", body(with_host(respond_to_server_request), workspace,
                                                 required<std::uint64_t>("requestId"), required<json>("result")));
  // The wrapper turns an absent "planMode" into false, because start_thread takes a plain bool.
  registry.add("start_thread", body(with_host([](AppState& state, const AgentHost& host, const std::string& id,
                                                 const std::optional<bool>& plan_mode) {
                                      return start_thread(state, host, id, plan_mode.value_or(false));
                                    }),
                                    workspace, optional<bool>("planMode")));
  // "workspacePath" and "collaborationMode" are accepted and not used.
  registry.add(
      "send_user_message",
      body(with_host([](AppState& state, const AgentHost& host, const std::string& id, const std::string& thread_id,
                        const std::string& text, const std::optional<std::string>& model,
                        const std::optional<std::string>& effort, const std::optional<std::string>& access_mode,
                        const std::optional<std::vector<std::string>>& images, const std::optional<json>&,
                        const std::optional<std::string>&, const std::optional<bool>& plan_mode) {
             // Naming the members keeps the neighbouring optional strings (model, effort, access
             // mode) from being mixed up. Those stay optional because send_user_message treats
             // absence specially, while absent images simply become an empty list.
             UserMessage message{.workspace_id = id,
                                 .thread_id = thread_id,
                                 .text = text,
                                 .model = model,
                                 .effort = effort,
                                 .access_mode = access_mode,
                                 .images = images.value_or(std::vector<std::string>{}),
                                 .plan_mode = plan_mode.value_or(false)};
             return send_user_message(state, host, message);
           }),
           workspace, required<std::string>("threadId"), required<std::string>("text").free_text(), optional<std::string>("model"),
           optional<std::string>("effort"), optional<std::string>("accessMode"),
           optional<std::vector<std::string>>("images"), optional<json>("collaborationMode"),
           optional<std::string>("workspacePath"), optional<bool>("planMode")));
}

}  // namespace agents
