/*
 * Starts the program as a child process, reads its first output line under a time limit and takes
 * the port and token from it. A line of another shape is no error here: it stays readable while
 * port keeps 0 and token stays empty. Both ways of ending, by signal or by waiting, go through
 * finish(), which marks the program as ended, collects its standard error and works out the
 * status.
 */
#include "support/korvanth_program.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/poll_until.h"

namespace testkit {

namespace {

using namespace std::chrono_literals;

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

}  // namespace

// Reads byte by byte, so whatever follows the newline stays in the pipe for later readers. The
// deadline covers the whole line, not each byte. Time-out, end of file and a read error all return
// what has come so far, so the caller cannot tell a cut line from a whole one.
std::string read_line_within(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

KorvanthProgram::KorvanthProgram(const TempDir& dir, std::vector<std::pair<std::string, std::string>> env,
                                 std::vector<std::string> remove, std::vector<std::string> args) {
  process::Options options;
  options.program = (binary_dir() / "korvanth").string();
  options.args = std::move(args);
  options.cwd = dir.path();
  // No carry-over of an earlier fixed address's storage: many programs start at once here.
  options.env_add = {{"HOME", (dir / "home").string()},
                     {"XDG_DATA_HOME", (dir / "data").string()},
                     {"KORVANTH_OLD_PAGE_PORT", "0"}};
  options.env_add.insert(options.env_add.end(), env.begin(), env.end());
  options.env_remove = std::move(remove);
  // Keeps a port set in the test's own environment from reaching the program.
  options.env_remove.push_back("KORVANTH_PORT");
  std::filesystem::create_directories(dir / "home");
  const auto started = std::chrono::steady_clock::now();
  auto child = process::Child::spawn(options);
  if (!child) throw std::runtime_error(child.error());
  child_ = *child;
  child_->close_stdin();
  first_line_ = read_line_within(child_->stdout_fd(), 40s);
  // http://127.0.0.1:PORT/#token=<64 lower-case hex>
  constexpr std::string_view kPrefix = "http://127.0.0.1:", kToken = "/#token=";
  std::string_view line = first_line_;
  std::size_t mark = line.find(kToken);
  if (line.starts_with(kPrefix) && mark != std::string_view::npos) {
    std::string digits(line.substr(kPrefix.size(), mark - kPrefix.size()));
    std::string_view hex = line.substr(mark + kToken.size());
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && hex.size() == 64 &&
        hex.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      port = static_cast<std::uint16_t>(std::stoi(digits));
      token = hex;
    }
  }
  started_after = std::chrono::steady_clock::now() - started;
}

KorvanthProgram::~KorvanthProgram() {
  // stop() and wait() both set exited_, so a program already waited for is not signalled again.
  if (!exited_) stop();
}

int KorvanthProgram::stop() {
  child_->kill(SIGTERM);
  // A program that does not end on SIGTERM is a fault of its own: reported, then killed, so the test goes on.
  if (!poll_until(30s, [&] { return child_->try_wait().has_value(); })) {
    ADD_FAILURE() << "the program did not end within 30 s of SIGTERM";
    child_->kill(SIGKILL);
  }
  return finish(child_->wait());
}

int KorvanthProgram::wait() { return finish(child_->wait()); }

int KorvanthProgram::finish(int status) {
  exited_ = true;
  stderr_text_ = read_all(child_->stderr_fd());
  // Follows the shell's convention for a death by signal: SIGTERM (15) gives 143, SIGKILL (9)
  // gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testkit
