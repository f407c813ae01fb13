// The real `korvanth` program for tests, started headless with its own home and data folders (HOME and
// XDG_DATA_HOME under a temporary folder), its address and token parsed from the first line it prints.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace testkit {

// One line from `fd` (without its "\n"), as much of it as arrived within `limit`.
std::string read_line_within(int fd, std::chrono::milliseconds limit);

class KorvanthProgram {
 public:
  // Starts the program in `dir` with `env` added to and `remove` taken from the test's environment; waits for its
  // first line. Throws when the program cannot be started.
  KorvanthProgram(const TempDir& dir, std::vector<std::pair<std::string, std::string>> env,
                  std::vector<std::string> remove = {},
                  std::vector<std::string> args = {"--headless", "--port", "0"});
  ~KorvanthProgram();
  KorvanthProgram(const KorvanthProgram&) = delete;
  KorvanthProgram& operator=(const KorvanthProgram&) = delete;

  // Sends SIGTERM and answers the exit status; the standard error is then complete.
  int stop();
  // Waits for the program to end by itself.
  int wait();

  const std::string& stderr_text() const { return stderr_text_; }
  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return child_->pid(); }

  std::uint16_t port = 0;  // 0 when the first line was not the page address
  std::string token;
  std::chrono::steady_clock::duration started_after{};

 private:
  int finish(int status);

  std::shared_ptr<process::Child> child_;
  std::string first_line_;
  std::string stderr_text_;
  bool exited_ = false;
};

}  // namespace testkit
