/*
 * Starts the daemon program for the tests and talks to it over TCP, one JSON message per line. A
 * `Daemon` picks a port, spawns the process, drains its standard error on a thread and returns
 * from its constructor only once a connection succeeds, so a `Client` can connect straight away.
 * Every waiting read in `Client` works against a fixed deadline, so retries never extend a limit.
 * Replies and notifications share one stream: `call` sets aside the notifications it meets, and
 * `next_notification` looks through those before it reads the socket.
 */
#include "daemon_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/loopback_port.h"
#include "support/paths.h"

namespace daemon_test {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The time left until `deadline`, never negative.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  // The cast truncates, so less than 1 ms left counts as 0, which the readers take as time-out.
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

// Variables the daemon reads that must not leak in from the test's own environment.
const std::vector<std::string> kCleared = {"KORVANTH_DAEMON_TOKEN", "DRAXLIN_DAEMON_TOKEN", "XDG_DATA_HOME",
                                           "CODEX_HOME"};

}  // namespace

fs::path daemon_program() {
  // Another build of the program (a release build, for figures) may be named instead.
  if (const char* program = std::getenv("KORVANTH_DAEMON_PROGRAM"); program && *program) return program;
  return testkit::binary_dir() / "korvanth-daemon";
}

process::Output run_daemon(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  process::Options options;
  options.program = daemon_program().string();
  options.args = args;
  options.env_add = env;
  options.env_remove = kCleared;
  options.time_limit = std::chrono::seconds(20);
  auto output = process::run(options);
  if (!output) throw std::runtime_error("cannot start the daemon: " + output.error());
  return *output;
}

// `extra_args` follow the fixture's own arguments. A test that passes another `--data-dir` there
// still gets the fixture's folder from `data_dir()`, so it must keep its own path.
Daemon::Daemon(Options options) : token_(options.token) {
  data_dir_ = dir_ / "data";
  home_ = dir_ / "home";
  fs::create_directories(home_);
  port_ = testkit::free_loopback_port();

  process::Options command;
  command.program = daemon_program().string();
  command.args = {"--listen", "127.0.0.1:" + std::to_string(port_), "--data-dir", data_dir_.string()};
  // With `token_args` false neither flag is passed, yet `token_` stays set and
  // `Client::authenticated` still sends it; this suits a token given through `env`.
  if (options.token_args && token_) {
    command.args.insert(command.args.end(), {"--token", *token_});
  } else if (options.token_args) {
    command.args.push_back("--insecure-no-auth");
  }
  command.args.insert(command.args.end(), options.extra_args.begin(), options.extra_args.end());
  command.env_add = {{"HOME", home_.string()}};
  command.env_add.insert(command.env_add.end(), options.env.begin(), options.env.end());
  command.env_remove = kCleared;
  auto child = process::Child::spawn(command);
  if (!child) throw std::runtime_error("cannot start the daemon: " + child.error());
  child_ = *child;
  // Reading all the while keeps a full pipe from blocking the daemon. The thread holds `this`, so
  // the object must stay where it is until the join in the destructor.
  stderr_reader_ = std::thread([this] {
    process::read_lines(child_->stderr_fd(), [this](std::string&& line) {
      std::lock_guard lock(stderr_mutex_);
      stderr_ += line + "\n";
    });
  });

  // Ready once it accepts a connection.
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    // The probe is a real connection: the daemon sees one client come and go before the test's
    // first.
    if (const int fd = testkit::connect_to_loopback(port_); fd >= 0) {
      ::close(fd);
      return;
    }
    // A child that has already ended will never listen, so the error is reported without waiting
    // out the 20 s.
    if (child_->try_wait()) break;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("the daemon did not start listening: " + stderr_text());
}

Daemon::~Daemon() {
  child_->kill(SIGKILL);
  child_->wait();
  // Joined after the kill, since the reader runs until standard error ends.
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

std::optional<int> Daemon::stop(int signal_number, std::chrono::milliseconds limit) {
  child_->kill(signal_number);
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (auto status = child_->try_wait()) return status;
    std::this_thread::sleep_for(10ms);
  }
  // Still running: the process is left alone here, and the destructor kills it.
  return std::nullopt;
}

std::string Daemon::stderr_text() const {
  std::lock_guard lock(stderr_mutex_);
  return stderr_;
}

void Daemon::write_workspaces(const fs::path& data_dir, const json& entries) {
  fs::create_directories(data_dir);
  testkit::write_file(data_dir / "workspaces.json", entries.dump(2));
}

Client::Client(unsigned short port) : fd_(testkit::connect_to_loopback(port)) {
  if (fd_ < 0) throw std::runtime_error("cannot connect to the daemon");
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Client> Client::authenticated(const Daemon& daemon) {
  auto client = std::make_unique<Client>(daemon.port());
  if (daemon.token()) {
    const json reply = client->call("auth", json{{"token", *daemon.token()}});
    // An error reply has no "result", so null is compared and the expectation fails; the client is
    // returned all the same.
    EXPECT_EQ(reply.value("result", json()), json({{"ok", true}})) << reply.dump();
  }
  return client;
}

void Client::send_raw(std::string_view bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error, thrown below, instead of a SIGPIPE that would end the test
    // program.
    const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw std::runtime_error("send to the daemon failed");
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// A short count is normal, and may cut a line in two: the caller must go on from that offset.
std::size_t Client::send_without_waiting(std::string_view bytes) {
  const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (sent < 0) throw std::runtime_error("send to the daemon failed");
  return static_cast<std::size_t>(sent);
}

void Client::use_small_send_buffer() {
  const int size = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

std::optional<std::string> Client::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered lines come first, before the deadline is looked at, so they are returned even with
    // a limit of 0.
    if (const auto newline = buffer_.find('\n', start_); newline != std::string::npos) {
      std::string line = buffer_.substr(start_, newline - start_);
      start_ = newline + 1;
      return line;
    }
    // Consumed text is dropped only when no whole line is left. With "a\nb\nc" two calls return
    // "a" and "b" and move `start_` to 4; the third erases those 4 bytes and keeps "c" until its
    // line feed arrives, even across a time-out.
    buffer_.erase(0, start_);
    start_ = 0;
    const auto left = remaining(deadline);
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    // On a closed connection an unfinished last line is not returned.
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

json Client::call(const std::string& method, const json& params, std::chrono::milliseconds limit) {
  const std::uint64_t id = next_id_++;
  send(json{{"id", id}, {"method", method}, {"params", params}});
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto line = read_line(remaining(deadline));
    if (!line) {
      ADD_FAILURE() << "no reply to " << method;
      // The failure is non-fatal, so callers get an empty object to go on with.
      return json::object();
    }
    json message = json::parse(*line);
    if (message.contains("method") && !message.contains("id")) {
      notifications_.push_back(std::move(message));
      continue;
    }
    // A reply to an earlier call that timed out lands below as an unexpected line, and the wait
    // for this id continues.
    if (message.value("id", json()) == json(id)) return message;
    ADD_FAILURE() << "unexpected line: " << *line;
  }
}

json Client::result_of(const std::string& method, const json& params) {
  json reply = call(method, params);
  EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
  return reply.value("result", json());
}

std::string Client::error_of(const std::string& method, const json& params) {
  json reply = call(method, params);
  EXPECT_TRUE(reply.contains("error")) << method << ": " << reply.dump();
  // Indexing a missing key would insert null, and `value` throws on null.
  if (!reply.contains("error")) return "";
  return reply["error"].value("message", "");
}

std::optional<json> Client::next_notification(const std::string& method, const std::function<bool(const json&)>& match,
                                              std::chrono::milliseconds limit) {
  auto fits = [&](const json& message) {
    return message.value("method", "") == method && (!match || match(message));
  };
  for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
    if (fits(*it)) {
      json found = std::move(*it);
      // Older notifications that did not fit go too: with A, B, C kept and B wanted, only C
      // remains. Ask for notifications in the order they arrive.
      notifications_.erase(notifications_.begin(), it + 1);
      return found;
    }
  }
  notifications_.clear();
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto line = read_line(remaining(deadline));
    if (!line) return std::nullopt;
    json message = json::parse(*line);
    // Lines that do not fit are discarded, replies included.
    if (fits(message)) return message;
  }
}

// Reads the socket directly, past `buffer_`, and throws away what arrives; after a false result,
// later reads may miss lines or start in the middle of one.
bool Client::closed_within(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = remaining(deadline);
    if (left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset counts as closed, just like an orderly end.
    if (got == 0 || (got < 0 && errno != EINTR)) return true;
  }
}

// Only sending ends; replies can still be read.
void Client::close_sending_side() { ::shutdown(fd_, SHUT_WR); }

}  // namespace daemon_test
