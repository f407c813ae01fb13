#include "agents/app_server.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "agents/codex_doctor.h"
#include "agents/codex_home.h"
#include "core/text.h"


namespace backend::app_server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A non-negative integer "id"; anything else counts as no id.
std::optional<std::uint64_t> message_id(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

WorkspaceSession::WorkspaceSession(types::WorkspaceEntry entry, std::shared_ptr<process::Child> child,
                                   std::shared_ptr<events::EventSink> sink)
    : entry_(std::move(entry)), child_(std::move(child)), sink_(std::move(sink)) {}

Result<void> WorkspaceSession::write_message(const json& value) {
  std::lock_guard lock(stdin_mutex_);
  std::string line;
  try {
    line = value.dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  line += '\n';
  errno = 0;
  if (!child_->write_stdin(line)) {
    int code = errno;
    return fail(code != 0 ? std::strerror(code) : std::strerror(EPIPE));
  }
  return {};
}

Result<std::pair<std::uint64_t, std::future<WorkspaceSession::Reply>>> WorkspaceSession::begin_request(
    const std::string& method, json params) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::future<Reply> reply;
  {
    std::lock_guard lock(pending_mutex_);
    if (output_ended_) return fail(std::string(kRequestCanceled));
    std::promise<Reply> slot;
    reply = slot.get_future();
    pending_.emplace(id, std::move(slot));
  }
  json request = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto written = write_message(request); !written) {
    forget_request(id);
    return fail(written.error());
  }
  return std::pair{id, std::move(reply)};
}

void WorkspaceSession::forget_request(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(id);
}

Result<json> WorkspaceSession::send_request(const std::string& method, json params) {
  auto started = begin_request(method, std::move(params));
  if (!started) return fail(started.error());
  Reply reply = started->second.get();
  if (!reply) return fail(std::string(kRequestCanceled));
  return std::move(*reply);
}

Result<void> WorkspaceSession::send_notification(const std::string& method, std::optional<json> params) {
  json message = {{"method", method}};
  if (params) message["params"] = std::move(*params);
  return write_message(message);
}

Result<void> WorkspaceSession::send_response(std::uint64_t id, json result) {
  return write_message(json{{"id", id}, {"result", std::move(result)}});
}

void WorkspaceSession::kill() {
  std::lock_guard lock(child_mutex_);
  child_->kill(SIGKILL);
  child_->wait();
}

void WorkspaceSession::shut_down() {
  std::lock_guard lock(child_mutex_);
  child_->terminate();
}

void WorkspaceSession::publish(json message) {
  sink_->emit_app_server_event(events::AppServerEvent{entry_.id, std::move(message)});
}

void WorkspaceSession::deliver(std::uint64_t id, json message) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // unknown id, or a waiter that gave up
  it->second.set_value(std::move(message));
  pending_.erase(it);
}

void WorkspaceSession::end_output() {
  std::lock_guard lock(pending_mutex_);
  output_ended_ = true;
  for (auto& [id, slot] : pending_) slot.set_value(std::nullopt);
  pending_.clear();
}

void WorkspaceSession::handle_output_line(std::string&& line) {
  if (text::is_blank(line)) return;
  json message;
  try {
    message = json::parse(line);
  } catch (const json::exception& e) {
    publish(json{{"method", "codex/parseError"}, {"params", {{"error", e.what()}, {"raw", std::move(line)}}}});
    return;
  }
  const auto id = message_id(message);
  const bool has_outcome = message.is_object() && (message.contains("result") || message.contains("error"));
  const bool has_method = message.is_object() && message.contains("method");
  if (id && (has_outcome || !has_method)) {
    deliver(*id, std::move(message));
  } else if (has_method) {
    publish(std::move(message));  // a notification, or a request of the agent server
  }
}

void WorkspaceSession::read_stdout() {
  // A line that is not valid UTF-8 ends the conversation like the end of the stream; the rest is drained
  // unread so the agent server never blocks on a full pipe.
  bool ended = false;
  process::read_lines(child_->stdout_fd(), [&](std::string&& line) {
    if (ended) return;
    if (!text::is_valid_utf8(line)) {
      ended = true;
      end_output();
      return;
    }
    handle_output_line(std::move(line));
  });
  if (!ended) end_output();
  // The agent server's output has ended: reap it as soon as it exits, so it never lingers as a zombie until
  // its workspace is removed.
  child_->wait();
}

void WorkspaceSession::start_readers() {
  std::thread([self = shared_from_this()] { self->read_stdout(); }).detach();
  // The error reader keeps only what it publishes with, and the child handle that owns its descriptor.
  std::thread([child = child_, sink = sink_, workspace_id = entry_.id] {
    bool ended = false;
    process::read_lines(child->stderr_fd(), [&](std::string&& line) {
      if (ended || text::is_blank(line)) return;
      if (!text::is_valid_utf8(line)) {
        ended = true;
        return;
      }
      sink->emit_app_server_event(events::AppServerEvent{
          workspace_id, json{{"method", "codex/stderr"}, {"params", {{"message", std::move(line)}}}}});
    });
  }).detach();
}

Result<std::shared_ptr<WorkspaceSession>> spawn_workspace_session(
    const types::WorkspaceEntry& entry, const std::optional<std::string>& default_bin, const std::string& client_version,
    std::shared_ptr<events::EventSink> sink, const std::optional<fs::path>& agent_home,
    std::chrono::milliseconds initialize_limit) {
  process::Options options =
      codex_home::build_codex_command_with_bin(codex_doctor::choose_codex_bin(entry.codex_bin, default_bin));
  options.cwd = entry.path;
  options.args = {"app-server"};
  if (agent_home) options.env_add.emplace_back("CODEX_HOME", agent_home->string());
  auto child = process::Child::spawn(options);
  if (!child) return fail(child.error());

  auto session = std::make_shared<WorkspaceSession>(entry, std::move(*child), std::move(sink));
  session->start_readers();

  const auto deadline = std::chrono::steady_clock::now() + initialize_limit;
  json params = {{"capabilities", {{"experimentalApi", true}}},
                 {"clientInfo", {{"name", "korvanth"}, {"title", "Korvanth"}, {"version", client_version}}}};
  auto started = session->begin_request("initialize", std::move(params));
  if (!started) return fail(started.error());
  auto& [id, reply] = *started;
  if (reply.wait_until(deadline) == std::future_status::timeout) {
    session->forget_request(id);
    session->kill();
    return fail(std::string(kInitializeTimeoutError));
  }
  if (!reply.get()) return fail(std::string(kRequestCanceled));

  if (auto sent = session->send_notification("initialized"); !sent) return fail(sent.error());
  session->publish(json{{"method", "codex/connected"}, {"params", {{"workspaceId", entry.id}}}});
  return session;
}

}  // namespace backend::app_server
