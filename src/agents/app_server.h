// The client of a Codex agent server: one `codex app-server` child per workspace, speaking newline-delimited
// JSON on its standard input and output. Requests wait for their answers by id; every notification and request of
// the agent server goes to the event sink unchanged; standard error lines and output lines that are not JSON become
// synthetic notifications. The wire form (one compact object per line, ids from 1 per process, the "initialize"
// handshake) is what the agent server speaks and must not change.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "platform/process.h"
#include "core/result.h"
#include "core/types.h"

namespace agents::app_server {

inline constexpr std::chrono::seconds kInitializeTimeout{15};
inline constexpr std::string_view kInitializeTimeoutError =
    "Codex app-server did not respond to initialize. Check that `codex app-server` works in Terminal.";
inline constexpr std::string_view kRequestCanceled = "request canceled";
// How long a request that is not a turn may wait for its answer before the caller gets an error.
inline constexpr std::chrono::seconds kRequestLimit{60};

// One running agent server. Shared by the agent session, the output reader and every request in flight.
class WorkspaceSession : public std::enable_shared_from_this<WorkspaceSession> {
 public:
  const types::WorkspaceEntry& entry() const { return entry_; }
  pid_t pid() const { return child_->pid(); }

  // The agent server's whole response message ("id" with "result" or "error"). Ends with the answer, with
  // "request canceled" once the server's output has ended, or, when `limit` is given and passes first, with an
  // error naming the method (a late answer is then ignored).
  Result<nlohmann::json> send_request(const std::string& method, nlohmann::json params,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt);
  Result<void> send_notification(const std::string& method, std::optional<nlohmann::json> params = std::nullopt);
  // Answers a request of the agent server (an approval request, for instance).
  Result<void> send_response(std::uint64_t id, nlohmann::json result);
  // Writes one value as one line; lines of concurrent writers never interleave.
  Result<void> write_message(const nlohmann::json& value);

  // Sends the kill signal and waits for the process to exit. Never fails; a process already gone is no error.
  void kill();
  // Ends the agent server and everything it started in its process group: end of input, a short grace, then
  // SIGTERM and SIGKILL to the group; reaps it. For the program's exit.
  void shut_down();

  // True once the agent server's output has ended (it exited, crashed or was stopped): every request fails and
  // the child has been, or is being, reaped. An ended session is never used again; a new one takes its place.
  bool has_ended() const;

  // The model for a turn of `thread_id` that names none: the model the thread's last turn named, else the one
  // its start or resume answer reported, else the agent's default from "model/list" (asked once, within
  // `limit`). None when none of them is known.
  std::optional<std::string> thread_model(const std::string& thread_id, std::chrono::milliseconds limit);

  // Takes over what `ended`, the session this one replaces, knew of its threads. A new agent server knows no
  // thread until one is started or resumed in it, so each of those is resumed here before its next turn.
  void take_over_threads(const WorkspaceSession& ended);
  // Resumes `thread_id` (once, within `limit`) when it is a thread taken over from an ended session and not yet
  // known here. A failed resume is left for the turn to report.
  void resume_if_taken_over(const std::string& thread_id, std::chrono::milliseconds limit);

  WorkspaceSession(types::WorkspaceEntry entry, std::shared_ptr<process::Child> child,
                   std::shared_ptr<events::EventSink> sink);

 private:
  using Reply = std::optional<nlohmann::json>;  // none: released without an answer
  friend Result<std::shared_ptr<WorkspaceSession>> spawn_workspace_session(
      const types::WorkspaceEntry&, const std::optional<std::string>&, const std::string&,
      std::shared_ptr<events::EventSink>, const std::optional<std::filesystem::path>&, std::chrono::milliseconds);

  // Registers a reply slot and writes the request line.
  Result<std::pair<std::uint64_t, std::future<Reply>>> begin_request(const std::string& method,
                                                                     nlohmann::json params);
  // Drops the reply slot of `id`; false when it was no longer registered (answered or released).
  bool forget_request(std::uint64_t id);
  void start_readers();
  void read_stdout();
  void handle_output_line(std::string&& line);
  void deliver(std::uint64_t id, nlohmann::json message);
  void publish(nlohmann::json message);
  // Marks the output ended, releases every waiting request, reaps the child, ends every turn still running as
  // failed, and, unless it was stopped on purpose, tells the page that the agent stopped.
  void end_output();
  // Keeps running_turns_ as the agent reports turns starting and ending.
  void note_turn(const nlohmann::json& message);
  // For each turn still running: an "error" and a failed "turn/completed", as the agent sends for a failed turn.
  void fail_running_turns(const std::string& reason);
  // Waits a moment for the child to exit by itself, then kills it; answers its raw wait status.
  int reap();
  // What a request about a thread tells of it, read before the request is sent.
  struct ThreadNote {
    std::string thread_id;
    std::optional<std::string> model;
  };
  static std::optional<ThreadNote> turn_note(const std::string& method, const nlohmann::json& params);
  // Remembers the thread (and its model) of a successful "turn/start", or of a "thread/start", "thread/resume"
  // or "thread/fork" answer.
  void note_thread(const std::string& method, const std::optional<ThreadNote>& turn, const nlohmann::json& answer);

  types::WorkspaceEntry entry_;
  std::shared_ptr<process::Child> child_;
  std::shared_ptr<events::EventSink> sink_;
  std::mutex child_mutex_;  // held across kill and wait
  std::mutex stdin_mutex_;  // held while one whole line is serialised and written
  mutable std::mutex pending_mutex_;
  std::map<std::uint64_t, std::promise<Reply>> pending_;
  bool output_ended_ = false;  // under pending_mutex_
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> stopping_{false};  // kill() was called: its end is no news for the page
  std::shared_future<void> stderr_done_;  // ready once the error reader has ended
  // What this session knows of the agent's threads.
  struct Threads {
    std::map<std::string, std::string> models;  // thread id to its model
    std::set<std::string> known;                // started, resumed or turned in this agent server
    std::set<std::string> taken_over;           // known to the ended session before, not yet resumed here
    std::optional<std::string> default_model;   // the agent's default, once asked
  };
  mutable std::mutex threads_mutex_;
  Threads threads_;
  // Thread id to the id of its running turn; read and written by the output reader only.
  std::map<std::string, std::string> running_turns_;
};

// Starts the agent server in the entry's folder and completes the "initialize" handshake. The executable is the
// entry's own "codex_bin" when not blank, else `default_bin`; `agent_home`, when given, becomes CODEX_HOME.
// After `initialize_limit` without an answer the child is killed and reaped and the start fails.
Result<std::shared_ptr<WorkspaceSession>> spawn_workspace_session(
    const types::WorkspaceEntry& entry, const std::optional<std::string>& default_bin, const std::string& client_version,
    std::shared_ptr<events::EventSink> sink, const std::optional<std::filesystem::path>& agent_home,
    std::chrono::milliseconds initialize_limit = kInitializeTimeout);

}  // namespace agents::app_server
