/*
 * Starts child programs and looks after their pipes, time limits and end. Both run, which collects
 * a child's output to its end, and Child, which keeps the pipes open for a longer exchange, start
 * through spawn_child and then spawn_with_actions. ProcessHandle shares a child between threads:
 * its mutex, status_ and ending_ decide who may reap it, because a pid stays reserved for the
 * child just until it is reaped. LineSplitter and read_lines turn a byte stream into lines of
 * bounded length.
 */
#include "platform/process.h"
#include "platform/environment_gate.h"
#include "core/os_error.h"
#include "core/program_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace process {

namespace {

std::string os_error(int code) { return os_error::text(code); }

// Resets the descriptor to -1, so closing the same variable again does nothing and cannot hit a
// descriptor number that has been reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Builds the child's variables as "NAME=value", sorted by name. When environ holds a name twice,
// the first entry stays, as emplace does not overwrite.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& add,
                                     const std::vector<std::string>& remove) {
  wait_for_environment();
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Split at the first '=', so "A=b=c" gives the name A and the value "b=c"; an entry without
    // '=' is left out.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // The order decides conflicts: names are erased first and `add` comes last, so a name in both
  // `remove` and `add` ends up set, and a caller can pass on one of the secrets by adding it
  // explicitly.
  for (std::string_view secret : program_env::kSecrets) vars.erase(std::string(secret));
  for (const auto& name : remove) vars.erase(name);
  for (const auto& [name, value] : add) vars[name] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

// Searches the PATH of the environment the child will get, not our own. A name with a slash is
// returned unchecked; if it cannot be run, the spawn reports it.
Result<std::filesystem::path> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return fail(os_error(ENOENT));
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  // Used when `env` has no PATH entry; with several, the last one wins.
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path_value = entry.substr(5);
  }
  auto found = find_executable(program, path_value);
  if (!found) return fail(os_error(ENOENT));
  return *found;
}

namespace {

// Owns the pipe ends that have not been handed on; -1 marks a slot with nothing to close. Its
// destructor also closes the child's ends in this process after the spawn: if we kept a write end
// open, reading the output would never reach end of file.
struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
};

struct Spawned {
  pid_t pid;
  int in_fd;   // -1 when standard input is /dev/null
  int out_fd;
  int err_fd;
};

// Starts the child with pipes for stdout and stderr, and for stdin when `stdin_pipe` is set.
Result<Spawned> spawn_child(const Options& options, bool stdin_pipe) {
  ignore_sigpipe();
  auto env = environment(options.env_add, options.env_remove);

  Pipes pipes;
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; a write end
  // inherited there would hold back our end of file. The dup2 actions below clear the flag on the
  // child's 0, 1 and 2.
  if ((stdin_pipe && ::pipe2(pipes.in, O_CLOEXEC) != 0) || ::pipe2(pipes.out, O_CLOEXEC) != 0 ||
      ::pipe2(pipes.err, O_CLOEXEC) != 0) {
    return fail(os_error(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err[1], 2);
  // Must follow the dup2 actions, since it closes the pipe ends they copy from. It also catches
  // inherited descriptors that were opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Changes the directory in the child alone; our own working directory, which all threads share,
  // stays as it is.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  auto pid = spawn_with_actions(options.program, options.args, env, actions, options.new_session);
  posix_spawn_file_actions_destroy(&actions);
  if (!pid) return fail(pid.error());

  Spawned s{*pid, -1, -1, -1};
  if (stdin_pipe) {
    // Clearing the slot passes ownership to the Spawned, otherwise the destructor of `pipes` would
    // close the descriptor on return.
    s.in_fd = pipes.in[1];
    pipes.in[1] = -1;
  }
  s.out_fd = pipes.out[0];
  pipes.out[0] = -1;
  s.err_fd = pipes.err[0];
  pipes.err[0] = -1;
  return s;
}

}  // namespace

// The resolved path is what gets executed, while argv[0] stays `program` as the caller wrote it.
// With new_session the child leads a session and a process group whose id is its own pid, which
// kill_group relies on. The caller still owns `actions` and destroys them.
Result<pid_t> spawn_with_actions(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, posix_spawn_file_actions_t& actions,
                                 bool new_session) {
  ignore_sigpipe();
  auto path = resolve_program(program, env);
  if (!path) return fail(path.error());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  // An empty mask, so that signals blocked in the calling thread do not stay blocked in the child.
  sigemptyset(&empty);
  sigfillset(&defaults);  // SIGPIPE above all: we ignore it, the child must not inherit that
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);

  // posix_spawn wants mutable, null-terminated pointer arrays. The pointers are taken after the
  // strings are all in place, because a later reallocation would leave them dangling.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error(rc));
  return pid;
}

namespace {

// A negative pid addresses the whole group, so processes the child started are hit as well. A
// child without a group of its own, or a failed group signal, falls back to the single process.
void kill_group(pid_t pid, bool own_group, int signal_number) {
  if (own_group && ::kill(-pid, signal_number) == 0) return;
  ::kill(pid, signal_number);
}

// The raw wait status; nullopt when someone else has reaped the child already.
std::optional<int> wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// A child ended by SIGKILL gives exit_code -1 and term_signal 9; one that exits by itself gives
// its code, 0 to 255.
void fill_exit(Output& out, int status) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.exit_code = -1;
    out.term_signal = WTERMSIG(status);
  }
}

}  // namespace

// With SIGPIPE ignored, writing to a child that has closed its input fails with EPIPE, which the
// write loops here handle, instead of ending this process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Tries the directories in order and answers the first match. An empty element means the current
// directory: "/usr/bin::/bin" tries /usr/bin, then ".", then /bin, and an empty path_value tries
// "." alone.
std::optional<std::filesystem::path> find_executable(const std::string& name, const std::string& path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::string_view rest(path_value);
  while (true) {
    auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / name;
    std::error_code ec;
    // The file type is tested too, because a directory can also pass the X_OK check.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// One poll loop serves the three pipes, so a child that fills one of them while we are busy with
// another cannot block both sides. Without `input` the child reads /dev/null; with an empty one it
// gets a pipe that is closed at once.
Result<Output> run(const Options& options, std::optional<std::string> input) {
  auto spawned = spawn_child(options, input.has_value());
  if (!spawned) return fail(spawned.error());
  auto [pid, in_fd, out_fd, err_fd] = *spawned;
  // A blocking write could hang on a child that has stopped reading because its own output pipe is
  // full and waits for us.
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, O_NONBLOCK);

  // A stop ends the child's group from the thread that asks for it; the pipes then close and the loop below
  // ends. The callback is dropped before the child is reaped, so its pid cannot name another process by then.
  const pid_t child = pid;
  std::atomic<bool> stop_asked = false;
  // Runs on the thread that requests the stop, or right here during emplace if the stop was
  // requested earlier.
  auto end_on_stop = [&stop_asked, child, group = options.new_session] {
    stop_asked = true;
    kill_group(child, group, SIGKILL);
  };
  std::optional<std::stop_callback<decltype(end_on_stop)>> on_stop;
  if (options.stop.stop_possible()) on_stop.emplace(options.stop, end_on_stop);

  Output out;
  std::size_t written = 0;
  const bool has_deadline = options.time_limit.has_value();
  const auto deadline = has_deadline ? std::chrono::steady_clock::now() + *options.time_limit
                                     : std::chrono::steady_clock::time_point::max();
  // Output on either stream restarts the stall limit; writing input does not.
  auto last_output = std::chrono::steady_clock::now();
  if (input && input->empty()) close_fd(in_fd);
  char buffer[65536];
  // Goes on until both outputs are closed, which may be later than the child's own end if a
  // process it started still holds them.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    // Positions in the packed fds array; -1 means that the descriptor is not polled in this round.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) { fds[n] = {out_fd, POLLIN, 0}; out_i = n++; }
    if (err_fd >= 0) { fds[n] = {err_fd, POLLIN, 0}; err_i = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
    // -1 lets poll wait without limit. Otherwise the nearer limit counts: with 5000 ms to the
    // deadline and 800 ms of quiet left, poll waits 800 ms.
    int wait_ms = -1;
    const auto now = std::chrono::steady_clock::now();
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (left.count() <= 0) {
        out.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (options.stall_limit) {
      auto quiet_left =
          std::chrono::duration_cast<std::chrono::milliseconds>(last_output + *options.stall_limit - now);
      if (quiet_left.count() <= 0) {
        out.stalled = true;
        break;
      }
      const int quiet_ms = static_cast<int>(quiet_left.count());
      wait_ms = wait_ms < 0 ? quiet_ms : std::min(wait_ms, quiet_ms);
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Nothing happened in time: the next round recomputes both limits and notices the one that ran
    // out.
    if (ready == 0) continue;
    auto drain = [&](int index, int& fd, std::string& sink) {
      // A hang-up is read as well: the pipe may still hold output from before the writer closed
      // it, and read answers 0 only once that is used up.
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
        last_output = std::chrono::steady_clock::now();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    };
    drain(out_i, out_fd, out.out);
    drain(err_i, err_fd, out.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A write may take just part of the input, so `written` remembers where the next one starts.
      // If the child no longer reads, the write fails and the rest of the input is dropped without
      // failing the run; after the last byte the close gives the child its end of file.
      ssize_t put = ::write(in_fd, input->data() + written, input->size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) close_fd(in_fd);
      if (written == input->size()) close_fd(in_fd);
    }
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  // A child may close its output and keep running: the time limit still holds for the wait.
  // The child is only looked at here (WNOWAIT), and reaped below once no stop can reach it any more.
  while (!out.timed_out && !out.stalled && has_deadline) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // With WNOHANG, waitid also succeeds while the child runs; si_pid then stays 0, which tells
    // the two cases apart.
    if (r == 0 && info.si_pid == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      out.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Has to precede wait_status, which blocks until the child has ended.
  if (out.timed_out || out.stalled) kill_group(pid, options.new_session, SIGKILL);
  // Destroying the callback waits for one that is running on another thread, so from here on no
  // stop can signal the pid, and stop_asked is final.
  on_stop.reset();
  // If the child was reaped elsewhere its real status is lost, and it counts as exit code 0.
  fill_exit(out, wait_status(pid).value_or(0));
  // A child that exits by itself before the kill reaches it keeps its exit code and does not count
  // as stopped.
  out.stopped = stop_asked && out.exit_code == -1;
  return out;
}

Result<std::shared_ptr<Child>> Child::spawn(const Options& options) {
  auto spawned = spawn_child(options, true);
  if (!spawned) return fail(spawned.error());
  std::shared_ptr<Child> child(new Child(spawned->pid, options.new_session));
  child->in_fd_ = spawned->in_fd;
  child->out_fd_ = spawned->out_fd;
  child->err_fd_ = spawned->err_fd;
  return child;
}

// Closes our pipe ends but sends no signal; a child that should end now needs terminate() first.
Child::~Child() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// Blocks while the pipe is full. The lock covers the whole text, so writes from two threads do not
// mix. False means that the input is closed or the write failed, possibly after part of the text
// went out.
bool Child::write_stdin(std::string_view bytes) {
  std::lock_guard lock(stdin_mutex_);
  while (!bytes.empty()) {
    if (in_fd_ < 0) return false;
    ssize_t put = ::write(in_fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

void Child::close_stdin() {
  std::lock_guard lock(stdin_mutex_);
  close_fd(in_fd_);
}

// Closing standard input is the first, polite request to end; end_group turns to signals when that
// is not enough.
int Child::terminate(std::chrono::milliseconds grace) {
  const int status = process_.end_group(grace, [this] { close_stdin(); });
  close_stdin();  // also when the child had already been reaped
  return status;
}

// ---- ProcessHandle ----

namespace {

// Polls `done` every few milliseconds until it holds or `limit` has passed; answers its last value.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so even a limit of zero checks it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True while any process of group `group` is alive (a zombie does not count): read from /proc, as no
// system call answers it without also counting the zombie leader we keep unreaped on purpose.
bool group_has_live_member(pid_t group) {
  DIR* proc = ::opendir("/proc");
  // Without /proc the answer is no, and group_ended then depends on the leader alone.
  if (proc == nullptr) return false;
  bool alive = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = fmt::format("/proc/{}/stat", entry->d_name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The process may have ended since readdir listed it; it is skipped.
    if (fd < 0) continue;
    char stat[512];
    const ssize_t got = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (got <= 0) continue;
    stat[got] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read from the last ')'.
    const char* after_name = std::strrchr(stat, ')');
    char state = 0;
    long parent = 0, process_group = 0;
    // For "12 (a) b) S 1 77" the scan starts after the last ')' and reads state S, parent 1 and
    // group 77.
    if (after_name == nullptr || std::sscanf(after_name + 1, " %c %ld %ld", &state, &parent, &process_group) != 3) {
      continue;
    }
    if (process_group == group && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

}  // namespace

// A child that is still running is not killed. A detached thread reaps it whenever it ends, so it
// leaves no zombie and the destructor does not block; the thread gets a copy of the pid because
// the handle will be gone.
ProcessHandle::~ProcessHandle() {
  std::lock_guard lock(mutex_);
  if (status_ || pid_ <= 0) return;
  const pid_t pid = pid_;
  try {
    std::thread([pid] { wait_status(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays unreaped until we exit.
  }
}

void ProcessHandle::kill(int signal_number) {
  std::lock_guard lock(mutex_);
  if (status_ || pid_ <= 0) return;  // reaped: the pid may belong to someone else now
  // Sent under the lock that also covers the reaping in this class, so the pid cannot be released
  // between the check above and the signal.
  kill_group(pid_, own_group_, signal_number);
}

// The caller holds mutex_. While the child runs, waitpid answers 0 and status_ stays empty.
void ProcessHandle::reap_if_ended_locked() {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) status_ = status;
  if (r < 0) status_ = 0;  // reaped by someone else: nothing left to know
}

std::optional<int> ProcessHandle::try_wait() {
  std::lock_guard lock(mutex_);
  // During end_group nothing is reaped here, so the answer may still be empty for a child that has
  // just ended.
  if (!status_ && !ending_) reap_if_ended_locked();
  return status_;
}

int ProcessHandle::wait() {
  {
    std::lock_guard lock(mutex_);
    if (status_) return *status_;
  }
  // Wait for the end without reaping, so that the reaping itself happens under the lock.
  siginfo_t info{};
  // Waits without the lock, so kill() and end_group() can still act on the child meanwhile.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::unique_lock lock(mutex_);
  // If end_group is at work, it does the reaping; this waits for its status rather than taking the
  // child away from it.
  settled_.wait(lock, [this] { return !ending_ || status_; });
  if (!status_) reap_if_ended_locked();
  if (!status_) status_ = 0;
  return *status_;
}

bool ProcessHandle::leader_ended() const {
  siginfo_t info{};
  info.si_pid = 0;
  // An interrupted call counts as "not yet", and the caller polls again. Other errors, such as no
  // such child, mean that there is nothing left to wait for.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return errno != EINTR;
  return info.si_pid == pid_;
}

// With a group of its own, the end of the leader is not enough, as processes it started may live
// on. /proc is scanned only after the leader has ended.
bool ProcessHandle::group_ended() const {
  if (!own_group_) return leader_ended();
  return leader_ended() && !group_has_live_member(pid_);
}

// Escalates from ask_to_end to SIGTERM to SIGKILL, with up to `grace` after each of the first two:
// with 2 seconds, SIGTERM comes after about 2 and SIGKILL after about 4 at the latest. The lock is
// free during these waits, so kill() and try_wait() still answer. A child already reaped gives its
// stored status, and ask_to_end is not called.
int ProcessHandle::end_group(std::chrono::milliseconds grace, const std::function<void()>& ask_to_end) {
  {
    std::lock_guard lock(mutex_);
    if (status_ || pid_ <= 0) return status_.value_or(0);
    // Keeps try_wait() and wait() from reaping the leader, whose zombie reserves the pid and group
    // id for the signals below.
    ending_ = true;
  }
  if (ask_to_end) ask_to_end();
  auto ended = [this] { return group_ended(); };
  if (!wait_for(ended, grace)) {
    {
      std::lock_guard lock(mutex_);
      kill_group(pid_, own_group_, SIGTERM);
    }
    wait_for(ended, grace);
  }
  std::lock_guard lock(mutex_);
  // Also when the group has ended: stragglers that left it alive are gone now, and the zombie leader still
  // holds the group's id, so nobody else can be hit.
  kill_group(pid_, own_group_, SIGKILL);
  status_ = wait_status(pid_).value_or(0);
  ending_ = false;
  // Wakes the threads that wait() has parked until the status is known.
  settled_.notify_all();
  return *status_;
}

// Leaves the child unreaped and status_ unset, so its pid stays valid for signals and a later
// wait() or try_wait() still gets the status.
void ProcessHandle::wait_until_exited() {
  {
    std::lock_guard lock(mutex_);
    if (status_) return;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return;  // reaped elsewhere
  }
}

// Pieces may end anywhere: after "ab" and then "c\nd", on_line has received "abc" and "d" is
// pending. A line over the limit is reported once through on_too_long and then skipped up to its
// newline; the line after it is delivered as usual.
void LineSplitter::feed(std::string_view bytes, const OnLine& on_line, const OnTooLong& on_too_long) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    // pending_ stays within the limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes pending, a piece of 2 still fits and one of 3 drops the line.
    if (!dropping_ && piece.size() > max_line_bytes_ - pending_.size()) {
      dropping_ = true;
      std::string().swap(pending_);  // gives the memory back
      if (on_too_long) on_too_long();
    }
    if (!dropping_) pending_.append(piece);
    if (newline == std::string_view::npos) return;
    bytes.remove_prefix(newline + 1);
    if (dropping_) {
      dropping_ = false;
      continue;
    }
    std::string line;
    // Empties pending_ before the callback runs, so the next line starts fresh.
    line.swap(pending_);
    on_line(std::move(line));
  }
}

// Answers the last line when the stream ended without a newline; empty if there was none or it was
// being dropped. The splitter can then be used for another stream.
std::string LineSplitter::take_rest() {
  std::string rest;
  rest.swap(pending_);
  dropping_ = false;
  return rest;
}

// Blocks until end of file or a read error, which end it alike, and leaves fd open. One trailing
// '\r' is removed from a line, though it counts towards the limit. Empty lines are delivered, but
// an empty rest after the last newline is not a line.
void read_lines(int fd, const std::function<void(std::string&&)>& on_line, std::size_t max_line_bytes,
                const LineSplitter::OnTooLong& on_too_long) {
  LineSplitter splitter(max_line_bytes);
  auto deliver = [&](std::string&& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    on_line(std::move(line));
  };
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(got)), deliver, on_too_long);
  }
  if (std::string rest = splitter.take_rest(); !rest.empty()) deliver(std::move(rest));
}

}  // namespace process
