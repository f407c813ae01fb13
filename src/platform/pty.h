// Pseudo-terminals: a shell (or any program) on the terminal side, the application on the controlling side.
// The child gets the terminal as its controlling terminal in a session of its own, so job control works.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/process.h"

namespace pty {

struct Size {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct Options {
  std::string program;  // a bare name is looked up on PATH
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env_add;  // added to the application's environment
  Size size;
};

class Terminal {
 public:
  static Result<std::shared_ptr<Terminal>> spawn(const Options& options);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  pid_t pid() const { return process_.pid(); }
  // Reads up to `size` bytes of output; 0 at end (the terminal side closed or the handle was closed).
  std::size_t read(char* buffer, std::size_t size);
  // Writes all bytes; waits while the program reads no input, but never blocks kill() or close().
  Result<void> write(std::string_view bytes);
  Result<void> resize(Size size);
  // Signals the program's process group (it leads a session of its own).
  void kill(int signal_number) { process_.kill(signal_number); }
  std::optional<int> try_wait() { return process_.try_wait(); }
  // Blocks until the program has ended and reaps it; its raw wait status.
  int wait() { return process_.wait(); }
  // Closes the controlling side; a blocked read() returns 0.
  void close();

 private:
  Terminal(pid_t pid, int master_fd) : process_(pid, true), master_fd_(master_fd) {}
  process::ProcessHandle process_;
  int master_fd_ = -1;
  std::mutex mutex_;        // guards the descriptor
  std::mutex write_mutex_;  // one writer at a time
};

}  // namespace pty
