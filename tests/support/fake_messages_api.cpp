/*
 * Starts a Node script as a child process that plays the Messages API on loopback, and points the
 * environment of the test at it. The child reports its port on standard output and logs its
 * requests to a file, which requests() parses on each call. Its life is tied to its standard
 * input, which the destructor closes before waiting for it.
 */
#include "support/fake_messages_api.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/process.h"
#include "support/paths.h"

namespace testkit {

namespace {

// The first line the fake prints: its port.
int read_port(int fd) {
  std::string line;
  char c = 0;
  // Reads one byte at a time so as to stop right at the newline, gives up after 20 seconds without
  // output, and accepts at most 15 characters before the newline.
  while (line.size() < 16) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0 || ::read(fd, &c, 1) != 1) break;
    if (c == '\n') return std::stoi(line);
    line.push_back(c);
  }
  throw std::runtime_error("the fake Messages API printed no port");
}

}  // namespace

FakeMessagesApi::FakeMessagesApi() {
  process::Options options;
  options.program = "node";
  options.args = {(source_dir() / "tests/support/fake_messages_api.mjs").string(), (dir_ / "requests.log").string()};
  auto child = process::Child::spawn(options);
  if (!child) throw std::runtime_error("cannot start the fake Messages API: " + child.error());
  child_ = *child;
  port_ = read_port(child_->stdout_fd());
}

FakeMessagesApi::~FakeMessagesApi() {
  child_->close_stdin();  // it ends at the end of its input
  child_->wait();
}

std::vector<nlohmann::json> FakeMessagesApi::requests() const {
  std::vector<nlohmann::json> out;
  std::string text = read_file(dir_ / "requests.log");
  std::size_t start = 0;
  // Takes finished lines only, so a request still being logged is never parsed half written.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
  }
  return out;
}

// Members are initialised in the order they are declared, so api has its port and home its folder
// before env uses them; env must stay last. It is also destroyed first, before the server and the
// folder its variables name go away.
OfflineClaude::OfflineClaude()
    : env{{"HOME", home.path().string()},
          {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
          {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(api.port())},
          {"IS_SANDBOX", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"ANTHROPIC_API_KEY", std::nullopt},
          {"KORVANTH_CLAUDE_CODE_BIN_PATH", std::nullopt}} {}

}  // namespace testkit
