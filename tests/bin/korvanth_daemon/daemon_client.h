// Black-box fixtures for the daemon: the korvanth-daemon program started on a free loopback port with a
// temporary data folder and home, and a client that speaks its line protocol.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace daemon_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The built daemon program, or the one KORVANTH_DAEMON_PROGRAM names.
std::filesystem::path daemon_program();

// Runs the daemon to its end (argument errors, --help) with only the given variables on top of a clean
// environment (no token variables).
process::Output run_daemon(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env = {});

class Daemon {
 public:
  struct Options {
    std::optional<std::string> token = "secret-token";  // none: --insecure-no-auth
    bool token_args = true;  // false: neither --token nor --insecure-no-auth is passed
    std::vector<std::string> extra_args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  explicit Daemon(Options options);
  Daemon() : Daemon(Options{}) {}
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  unsigned short port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& home() const { return home_; }
  const std::optional<std::string>& token() const { return token_; }
  // Standard error so far.
  std::string stderr_text() const;
  pid_t pid() const { return child_->pid(); }
  // Sends `signal_number` and waits up to `limit` for the daemon to end; its wait status, or none.
  std::optional<int> stop(int signal_number, std::chrono::milliseconds limit = 20s);

  // Writes "workspaces.json" in the data folder; call before the daemon starts (see `Options`).
  static void write_workspaces(const std::filesystem::path& data_dir, const json& entries);

 private:
  testkit::TempDir dir_;
  std::filesystem::path data_dir_;
  std::filesystem::path home_;
  std::optional<std::string> token_;
  unsigned short port_ = 0;
  std::shared_ptr<process::Child> child_;
  std::thread stderr_reader_;
  mutable std::mutex stderr_mutex_;
  std::string stderr_;
};

// One connection.
class Client {
 public:
  explicit Client(unsigned short port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and authenticates with the daemon's token (nothing to do without one).
  static std::unique_ptr<Client> authenticated(const Daemon& daemon);

  void send_line(const std::string& line) { send_raw(line + "\n"); }
  void send_raw(std::string_view bytes);
  // Sends what the connection takes without waiting; the number of bytes sent (0 when nothing fits).
  std::size_t send_without_waiting(std::string_view bytes);
  // Shrinks this side's send buffer, so that a daemon that stops reading shows soon. The receive buffer keeps
  // its size: one shrunk after the connection was set up leaves the daemon's writes waiting on TCP's slow
  // window probes.
  void use_small_send_buffer();
  void send(const json& message) { send_line(message.dump()); }
  // The next line the daemon writes; none on time-out or when the connection is closed.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s);
  // Sends {"id", "method", "params"} with a fresh id and answers the reply with that id; notifications read
  // meanwhile are kept for `next_notification`. Fails the test on time-out.
  json call(const std::string& method, const json& params = nullptr, std::chrono::milliseconds limit = 20s);
  // The "result" of `call`, failing the test on an error reply.
  json result_of(const std::string& method, const json& params = nullptr);
  // The error message of `call`, failing the test on a success reply.
  std::string error_of(const std::string& method, const json& params = nullptr);
  // The next notification (kept or new) whose "method" is `method` and that satisfies `match`.
  std::optional<json> next_notification(const std::string& method,
                                        const std::function<bool(const json&)>& match = nullptr,
                                        std::chrono::milliseconds limit = 10s);
  // True when the daemon closes the connection within `limit` (lines still arriving are skipped).
  bool closed_within(std::chrono::milliseconds limit);
  void close_sending_side();

 private:
  int fd_ = -1;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread part of buffer_ begins
  std::vector<json> notifications_;
  std::uint64_t next_id_ = 1000;
};

}  // namespace daemon_test
