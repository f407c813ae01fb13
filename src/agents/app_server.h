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
#include <string>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "platform/process.h"
#include "core/result.h"
#include "core/types.h"

namespace backend::app_server {

inline constexpr std::chrono::seconds kInitializeTimeout{15};
inline constexpr std::string_view kInitializeTimeoutError =
    "Codex app-server did not respond to initialize. Check that `codex app-server` works in Terminal.";
inline constexpr std::string_view kRequestCanceled = "request canceled";

// One running agent server. Shared by the agent session, the output reader and every request in flight.
class WorkspaceSession : public std::enable_shared_from_this<WorkspaceSession> {
 public:
  const types::WorkspaceEntry& entry() const { return entry_; }
  pid_t pid() const { return child_->pid(); }

  // The agent server's whole response message ("id" with "result" or "error"). No time limit of its own: it ends
  // with the answer, or with "request canceled" once the server's output has ended.
  Result<nlohmann::json> send_request(const std::string& method, nlohmann::json params);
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
  void forget_request(std::uint64_t id);
  void start_readers();
  void read_stdout();
  void handle_output_line(std::string&& line);
  void deliver(std::uint64_t id, nlohmann::json message);
  void publish(nlohmann::json message);
  void end_output();

  types::WorkspaceEntry entry_;
  std::shared_ptr<process::Child> child_;
  std::shared_ptr<events::EventSink> sink_;
  std::mutex child_mutex_;  // held across kill and wait
  std::mutex stdin_mutex_;  // held while one whole line is serialised and written
  std::mutex pending_mutex_;
  std::map<std::uint64_t, std::promise<Reply>> pending_;
  bool output_ended_ = false;  // under pending_mutex_
  std::atomic<std::uint64_t> next_id_{1};
};

// Starts the agent server in the entry's folder and completes the "initialize" handshake. The executable is the
// entry's own "codex_bin" when not blank, else `default_bin`; `agent_home`, when given, becomes CODEX_HOME.
// After `initialize_limit` without an answer the child is killed and reaped and the start fails.
Result<std::shared_ptr<WorkspaceSession>> spawn_workspace_session(
    const types::WorkspaceEntry& entry, const std::optional<std::string>& default_bin, const std::string& client_version,
    std::shared_ptr<events::EventSink> sink, const std::optional<std::filesystem::path>& agent_home,
    std::chrono::milliseconds initialize_limit = kInitializeTimeout);

}  // namespace backend::app_server
