// Child processes: the one place that starts programs (git, gh, sh, agent servers, probes).
// Children are non-interactive by default: standard input from /dev/null and a session of their own, so no
// credential prompt can hang a command. Every child is reaped; every descriptor we create is close-on-exec.
#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace process {

struct Options {
  // A bare name is looked up on the PATH the child will see (env_add may override PATH).
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;  // empty: the current directory
  std::vector<std::pair<std::string, std::string>> env_add;  // set or replaced in the inherited environment
  std::vector<std::string> env_remove;
  bool new_session = true;  // no controlling terminal
  // Only for run(): the whole run is ended (the child's process group killed) after this long.
  std::optional<std::chrono::milliseconds> time_limit;
  // Only for run(): the run is ended as soon as neither output stream has carried a byte for this long.
  std::optional<std::chrono::milliseconds> stall_limit;
  // Only for run(): the run is ended as soon as a stop is requested through this token.
  std::stop_token stop;
};

struct Output {
  int exit_code = -1;     // -1 when ended by a signal
  int term_signal = 0;    // the signal that ended it, else 0
  bool timed_out = false;
  bool stalled = false;  // ended by stall_limit
  bool stopped = false;  // ended through the stop token
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0 && !timed_out && !stalled && !stopped; }
};

// Runs to completion and captures both streams. `input`, when given, is written to standard input.
// Fails only when the program cannot be started (the system's error text, e.g. "No such file or directory").
Result<Output> run(const Options& options, std::optional<std::string> input = std::nullopt);

// The first existing executable called `name` on `path_value` (a PATH-style list); a name with a slash is
// returned as is when it exists.
std::optional<std::filesystem::path> find_executable(const std::string& name, const std::string& path_value);

// One started child process: signals to it (or to its process group), reaping, and ending it with its group.
// Signals and reaping are serialised, so a signal never reaches a process that took over the pid of one already
// reaped; and while end_group() runs the leader is reaped only after the last signal to its group, so the group's
// id cannot have been taken over meanwhile either.
class ProcessHandle {
 public:
  // `own_group`: the child leads a process group of its own (it was started in a session of its own).
  ProcessHandle(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  // Dropping a handle never stops the child, but it is still reaped when it ends.
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal to the child's process group (or the child alone without a group of its own); nothing once
  // the child has been reaped.
  void kill(int signal_number);
  // Reaps if it has ended; the raw wait status.
  std::optional<int> try_wait();
  // Blocks until the child has ended and answers its raw wait status. Safe to call from several threads.
  int wait();
  // Blocks until the child has ended without reaping it (see Child::wait_until_exited).
  void wait_until_exited();
  // Ends the child and whatever it started in its group: runs `ask_to_end` (closing the child's input, say),
  // waits up to `grace` for the group to end by itself, then sends SIGTERM to the group and waits up to `grace`
  // again, then SIGKILL to the group. Reaps the child and answers its raw wait status. `ask_to_end` runs once
  // end_group() alone may reap, so a leader that ends at once cannot be reaped by a waiter with its group still
  // running.
  int end_group(std::chrono::milliseconds grace, const std::function<void()>& ask_to_end = {});

 private:
  // Under mutex_: reaps without blocking when the child has ended.
  void reap_if_ended_locked();
  bool leader_ended() const;
  bool group_ended() const;

  const pid_t pid_;
  const bool own_group_;
  mutable std::mutex mutex_;  // guards status_, ending_ and every signal and reap
  std::condition_variable settled_;
  std::optional<int> status_;
  bool ending_ = false;  // end_group() runs: it alone reaps
};

// How long a child asked to stop gets before each harder step (SIGTERM, then SIGKILL to its group).
inline constexpr std::chrono::milliseconds kStopGrace{1000};

// A long-running child with pipes on its three standard streams.
class Child {
 public:
  static Result<std::shared_ptr<Child>> spawn(const Options& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return process_.pid(); }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // Writes all bytes to standard input; false once the child no longer reads (closed pipe).
  bool write_stdin(std::string_view bytes);
  void close_stdin();

  // Sends a signal to the child's process group (or the child alone without its own session).
  void kill(int signal_number) { process_.kill(signal_number); }
  // Reaps if it has ended; the exit status as waitpid reports it.
  std::optional<int> try_wait() { return process_.try_wait(); }
  // Blocks until the child has ended and answers its raw wait status. Safe to call more than once.
  int wait() { return process_.wait(); }
  // Blocks until the child has ended without reaping it: until wait() its pid, and so its process group, stay
  // reserved, so kill() can still reach what the child left running in its group. Never reaps by itself.
  void wait_until_exited() { process_.wait_until_exited(); }
  // Stops the child and its group: end of input, `grace`, SIGTERM, `grace`, SIGKILL (ProcessHandle::end_group).
  int terminate(std::chrono::milliseconds grace = kStopGrace);

 private:
  Child(pid_t pid, bool own_group) : process_(pid, own_group) {}
  ProcessHandle process_;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::mutex stdin_mutex_;  // guards standard input; a write blocked on a full pipe must not hold up kill()
};

// Our environment with `remove` taken out and `add` set or replaced, as NAME=VALUE entries. The program's
// secrets (program_env::kSecrets) are never inherited: only an explicit `add` passes one on.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& add,
                                     const std::vector<std::string>& remove = {});

// Where `program` would start from with environment `env` (its PATH, else a default PATH).
Result<std::filesystem::path> resolve_program(const std::string& program, const std::vector<std::string>& env);

// Starts `program` (looked up in `env`) with `args` after argv[0], running `actions` in the child first.
// Every signal starts at its default disposition, none blocked; `new_session` detaches it from our terminal.
// The low-level step shared by run(), Child and the pseudo-terminal module.
Result<pid_t> spawn_with_actions(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, posix_spawn_file_actions_t& actions,
                                 bool new_session);

// Splits a byte stream into lines (without their "\n"), each byte looked at once however the stream is cut into
// pieces. A line longer than the limit is dropped whole, reported once as soon as it passes the limit, and its
// bytes are not kept: a line that never ends costs no more memory than the limit.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string&&)>;
  using OnTooLong = std::function<void()>;

  explicit LineSplitter(std::size_t max_line_bytes = std::numeric_limits<std::size_t>::max())
      : max_line_bytes_(max_line_bytes) {}

  // Calls `on_line` for every line that `bytes` completes and `on_too_long` for every line that passes the limit.
  void feed(std::string_view bytes, const OnLine& on_line, const OnTooLong& on_too_long = nullptr);
  // The bytes after the last "\n" (none while a line too long is being dropped); the splitter starts afresh.
  std::string take_rest();

 private:
  std::size_t max_line_bytes_;
  std::string pending_;   // the line begun, without a "\n"
  bool dropping_ = false; // the line begun passed the limit: its bytes are skipped up to its "\n"
};

// Reads `fd` until end of stream and calls `on_line` for each line without its "\n" (and a trailing "\r").
// Lines may be many megabytes; the buffer grows as needed, up to `max_line_bytes`: a longer line is dropped and
// `on_too_long` called once for it. A last line without "\n" is delivered too.
void read_lines(int fd, const std::function<void(std::string&&)>& on_line,
                std::size_t max_line_bytes = std::numeric_limits<std::size_t>::max(),
                const LineSplitter::OnTooLong& on_too_long = nullptr);

// Ignores SIGPIPE for the whole program: a write to a dead child must fail, not end us. Idempotent.
void ignore_sigpipe();

}  // namespace process
