/*
 * Runs a Codex agent server as a child process and turns its JSON lines into answers and events. A
 * request puts a promise in pending_, writes its line and waits on the future; the detached output
 * reader fulfils that promise or publishes the message to the sink. The same reader notices the
 * end of the output, releases the waiters, reaps the child and fails the turns still running.
 * Child, input, pending replies and thread notes have separate mutexes, so a slow write or wait
 * does not hold up the rest.
 */
#include "agents/app_server.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "agents/codex_doctor.h"
#include "agents/codex_home.h"
#include "agents/codex_turn.h"
#include "core/text.h"

#include <fmt/format.h>

namespace agents::app_server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A non-negative integer "id"; anything else counts as no id.
std::optional<std::uint64_t> message_id(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  // Parsing stores a non-negative integer as unsigned; the signed test below covers a value built
  // in code. An id of -1, 1.5 or "7" gives none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

// The text at `pointer` when it is a non-blank string, trimmed.
std::optional<std::string> text_at(const json& value, const char* pointer) {
  const json::json_pointer at(pointer);
  // contains comes first because at throws when a step of the pointer is missing.
  if (!value.is_object() || !value.contains(at) || !value.at(at).is_string()) return std::nullopt;
  const auto& found = value.at(at).get_ref<const std::string&>();
  if (text::is_blank(found)) return std::nullopt;
  return std::string(text::trim(found));
}

// The signal test comes first because WEXITSTATUS means something only for a normal exit. A child
// ended by SIGKILL reads "killed by signal 9".
std::string describe_exit(int status) {
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("exit code {}", WEXITSTATUS(status));
}

// How long an agent server whose output has ended may take to exit before it is killed, and how long its last
// error lines may take to arrive before the page is told that it stopped.
constexpr auto kExitGrace = std::chrono::seconds(2);
constexpr auto kStderrGrace = std::chrono::seconds(1);

}  // namespace

WorkspaceSession::WorkspaceSession(types::WorkspaceEntry entry, std::shared_ptr<process::Child> child,
                                   std::shared_ptr<events::EventSink> sink)
    : entry_(std::move(entry)), child_(std::move(child)), sink_(std::move(sink)) {}

Result<void> WorkspaceSession::write_message(const json& value) {
  std::lock_guard lock(stdin_mutex_);
  std::string line;
  try {
    // dump throws on a string that is not valid UTF-8; nothing has been written by then, so the
    // stream stays whole. It also escapes line breaks inside strings, so the one added below is
    // the only one in the line.
    line = value.dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  line += '\n';
  // Cleared so that an error left by an earlier call is not reported for this write. If the write
  // fails and sets no code, the failure is reported as a broken pipe.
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
    // Tested under the lock that end_output holds while it releases the waiters. A slot is
    // therefore either released there or refused here, and no caller is left waiting on a reader
    // that has finished.
    if (output_ended_) return fail(std::string(kRequestCanceled));
    std::promise<Reply> slot;
    reply = slot.get_future();
    // The slot is in place before the line is written, because the answer can arrive before
    // write_message returns.
    pending_.emplace(id, std::move(slot));
  }
  json request = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto written = write_message(request); !written) {
    forget_request(id);
    return fail(written.error());
  }
  return std::pair{id, std::move(reply)};
}

// The result settles the race between a time limit and an answer: true means this caller removed
// the slot first, so deliver will find nothing for that id.
bool WorkspaceSession::forget_request(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  return pending_.erase(id) > 0;
}

Result<json> WorkspaceSession::send_request(const std::string& method, json params,
                                            std::optional<std::chrono::milliseconds> limit) {
  // Read now, because the parameters are moved into the request on the next line.
  auto turn = turn_note(method, params);
  auto started = begin_request(method, std::move(params));
  if (!started) return fail(started.error());
  auto& [id, pending] = *started;
  // A slot still registered when the limit passes had no answer; one already taken got its answer (or its
  // release) just in time, and that counts.
  if (limit && pending.wait_for(*limit) == std::future_status::timeout && forget_request(id)) {
    return fail(fmt::format("Codex app-server did not answer \"{}\" within {:g} s; it may be stuck.", method,
                            std::chrono::duration<double>(*limit).count()));
  }
  Reply reply = pending.get();
  if (!reply) return fail(std::string(kRequestCanceled));
  // An answer with "error" leaves the thread notes alone, so a refused turn does not change the
  // model remembered for its thread.
  if (reply->contains("result")) note_thread(method, turn, *reply);
  return std::move(*reply);
}

std::optional<WorkspaceSession::ThreadNote> WorkspaceSession::turn_note(const std::string& method,
                                                                        const json& params) {
  if (method != "turn/start") return std::nullopt;
  auto thread_id = text_at(params, "/threadId");
  if (!thread_id) return std::nullopt;
  // The collaboration mode's model is the one the agent server goes by when both are given.
  auto model = text_at(params, "/collaborationMode/settings/model");
  if (!model) model = text_at(params, "/model");
  return ThreadNote{std::move(*thread_id), std::move(model)};
}

void WorkspaceSession::note_thread(const std::string& method, const std::optional<ThreadNote>& turn,
                                   const json& answer) {
  std::optional<ThreadNote> note = turn;
  // For these methods the answer names the thread, and a fork or start gets its id only there. An
  // answer without a thread id adds no note.
  if (method == "thread/start" || method == "thread/resume" || method == "thread/fork") {
    if (auto thread_id = text_at(answer, "/result/thread/id")) {
      note = ThreadNote{std::move(*thread_id), text_at(answer, "/result/model")};
    }
  }
  if (!note) return;
  std::lock_guard lock(threads_mutex_);
  threads_.known.insert(note->thread_id);
  // A thread used successfully here needs no resume any more. When the note has no model, the one
  // remembered earlier stays.
  threads_.taken_over.erase(note->thread_id);
  if (note->model) threads_.models.insert_or_assign(note->thread_id, std::move(*note->model));
}

void WorkspaceSession::take_over_threads(const WorkspaceSession& ended) {
  if (&ended == this) return;
  // The other session's notes are copied and its lock released before this session's lock is
  // taken. The two are not held together, so no lock order between sessions is needed.
  Threads before;
  {
    std::lock_guard lock(ended.threads_mutex_);
    before = ended.threads_;
  }
  std::lock_guard lock(threads_mutex_);
  // Both sets count: a thread the ended session had itself taken over but not yet resumed must
  // survive a second restart too. Ids already known here are left out, as they need no resume.
  for (const auto* ids : {&before.known, &before.taken_over}) {
    for (const auto& id : *ids) {
      if (!threads_.known.contains(id)) threads_.taken_over.insert(id);
    }
  }
  // try_emplace keeps a model this session has learned itself; the older one only fills a gap.
  for (auto& [id, model] : before.models) threads_.models.try_emplace(id, std::move(model));
}

void WorkspaceSession::resume_if_taken_over(const std::string& thread_id, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(threads_mutex_);
    // Erasing the id claims the resume, so of two callers only one sends the request. It is erased
    // before the answer is known, so a failed resume is not tried again by a later call.
    if (threads_.taken_over.erase(thread_id) == 0) return;
  }
  auto resumed = send_request("thread/resume", json{{"threadId", thread_id}}, limit);
  if (!resumed) {
    fmt::print(stderr, "[codex] resuming thread {} in the new agent server: {}\n", thread_id, resumed.error());
  }
}

std::optional<std::string> WorkspaceSession::thread_model(const std::string& thread_id,
                                                         std::chrono::milliseconds limit) {
  {
    // The lock covers the lookups only and is free again before the agent server is asked, so a
    // slow answer does not block other users of the notes.
    std::lock_guard lock(threads_mutex_);
    if (auto it = threads_.models.find(thread_id); it != threads_.models.end()) return it->second;
    if (threads_.default_model) return threads_.default_model;
  }
  auto listed = send_request("model/list", json::object(), limit);
  if (!listed) return std::nullopt;
  const json::json_pointer data("/result/data");
  if (!listed->contains(data) || !listed->at(data).is_array()) return std::nullopt;
  for (const auto& model : listed->at(data)) {
    // A missing or non-boolean "isDefault" compares unequal to true and skips the model. So does a
    // default entry that has neither a "model" nor an "id" text.
    if (!model.is_object() || model.value("isDefault", json()) != true) continue;
    auto name = text_at(model, "/model");
    if (!name) name = text_at(model, "/id");
    if (!name) continue;
    std::lock_guard lock(threads_mutex_);
    threads_.default_model = std::move(name);
    return threads_.default_model;
  }
  return std::nullopt;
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
  // Set before the signal, so that the output reader, woken by the child's death, already sees
  // that the stop was intended.
  stopping_ = true;
  std::lock_guard lock(child_mutex_);
  child_->kill(SIGKILL);
  child_->wait();
}

bool WorkspaceSession::has_ended() const {
  // A session being killed has ended too, even before its output reader has seen the end.
  if (stopping_) return true;
  std::lock_guard lock(pending_mutex_);
  return output_ended_;
}

// Polls every 10 ms for up to kExitGrace and then kills. child_mutex_ is held throughout, so a
// kill or shut_down from another thread waits until the child has been reaped.
int WorkspaceSession::reap() {
  std::lock_guard lock(child_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = child_->try_wait()) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child_->kill(SIGKILL);
  return child_->wait();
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
  // The value is set and the slot erased under one lock. When forget_request answers false, the
  // future is therefore ready and the caller's get does not block.
  it->second.set_value(std::move(message));
  pending_.erase(it);
}

void WorkspaceSession::end_output() {
  {
    std::lock_guard lock(pending_mutex_);
    // The waiters are released before the child is reaped, as reaping can take seconds and they
    // have nothing more to expect.
    output_ended_ = true;
    for (auto& [id, slot] : pending_) slot.set_value(std::nullopt);
    pending_.clear();
  }
  // Nothing can reach an agent server whose output has ended: it is reaped now rather than left a zombie (or
  // left running unread) until the workspace goes away.
  const int status = reap();
  if (stopping_) {
    fail_running_turns("The agent was stopped.");
    return;
  }
  // Its last error lines (a panic message, say) come before the news that it stopped.
  stderr_done_.wait_for(kStderrGrace);
  fail_running_turns(fmt::format("Codex app-server stopped ({}) during this turn.", describe_exit(status)));
  publish(json{{"method", "codex/stderr"},
               {"params",
                {{"message", fmt::format("Codex app-server stopped ({}); the next request starts a new one.",
                                         describe_exit(status))}}}});
}

void WorkspaceSession::note_turn(const json& message) {
  const auto method = text_at(message, "/method");
  if (!method || (*method != "turn/started" && *method != "turn/completed")) return;
  const auto thread_id = text_at(message, "/params/threadId");
  if (!thread_id) return;
  // The entry is dropped by thread id alone, without comparing turn ids. A started turn that
  // carries no id is kept with an empty one, so it is still failed if the agent server stops.
  if (*method == "turn/completed") {
    running_turns_.erase(*thread_id);
    return;
  }
  auto turn_id = text_at(message, "/params/turn/id");
  if (!turn_id) turn_id = text_at(message, "/params/turnId");
  running_turns_[*thread_id] = turn_id.value_or("");
}

void WorkspaceSession::fail_running_turns(const std::string& reason) {
  // The map is emptied before publishing, so a turn is reported as failed only once.
  for (const auto& [thread_id, turn_id] : std::exchange(running_turns_, {})) {
    publish(codex_turn::turn_error_notification(thread_id, turn_id, reason, false));
    publish(codex_turn::failed_turn_completed(thread_id, turn_id, reason));
  }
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
  // An id with a result or error is an answer, and so is an id without a method:
  // {"id":3,"result":{}} goes to the waiter of request 3. {"id":3,"method":"x"} is a request of
  // the agent server and is published. A message with neither a usable id nor a method is dropped.
  if (id && (has_outcome || !has_method)) {
    deliver(*id, std::move(message));
  } else if (has_method) {
    // The turn is noted first, because publishing moves the message away.
    note_turn(message);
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
  if (!ended) end_output();  // which reaps the agent server
}

void WorkspaceSession::start_readers() {
  std::promise<void> stderr_done;
  // Set before the output reader starts, since end_output waits on it from that thread.
  stderr_done_ = stderr_done.get_future().share();
  // The thread's shared_ptr keeps the session alive until the output ends. shared_from_this needs
  // a shared owner, so this cannot be called from the constructor.
  std::thread([self = shared_from_this()] { self->read_stdout(); }).detach();
  // The error reader keeps only what it publishes with, and the child handle that owns its descriptor.
  std::thread([child = child_, sink = sink_, workspace_id = entry_.id, done = std::move(stderr_done)]() mutable {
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
    done.set_value();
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
  std::ranges::move(codex_home::project_guard_args(entry.path), std::back_inserter(options.args));
  if (agent_home) options.env_add.emplace_back("CODEX_HOME", agent_home->string());
  auto child = process::Child::spawn(options);
  if (!child) return fail(child.error());

  auto session = std::make_shared<WorkspaceSession>(entry, std::move(*child), std::move(sink));
  // The readers must run before the handshake: without them the answer to "initialize" would stay
  // unread in the pipe and the wait below would time out.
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
  // An empty reply means the output ended before the agent server answered, as when it exits at
  // once.
  if (!reply.get()) return fail(std::string(kRequestCanceled));

  // The notification follows the answer to "initialize", and the page hears of the connection only
  // after both.
  if (auto sent = session->send_notification("initialized"); !sent) return fail(sent.error());
  session->publish(json{{"method", "codex/connected"}, {"params", {{"workspaceId", entry.id}}}});
  return session;
}

}  // namespace agents::app_server
