// The real `korvanth` program, started headless with its own data and home folders: it prints the page address,
// creates its database, serves commands only to callers with the token, and survives a broken login shell.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "shell/bridge_client.h"
#include "support/fake_app_server.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;
using bridge_client::http::verb;

const std::string kProgram = (testkit::binary_dir() / "korvanth").string();

// One started program with its address parsed from the first line it prints.
class Program {
 public:
  Program(const testkit::TempDir& dir, std::vector<std::pair<std::string, std::string>> env,
          std::vector<std::string> remove = {}, std::vector<std::string> args = {"--headless", "--port", "0"}) {
    process::Options options;
    options.program = kProgram;
    options.args = std::move(args);
    options.cwd = dir.path();
    options.env_add = {{"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", (dir / "data").string()}};
    options.env_add.insert(options.env_add.end(), env.begin(), env.end());
    options.env_remove = std::move(remove);
    options.env_remove.push_back("KORVANTH_PORT");
    std::filesystem::create_directories(dir / "home");
    started_ = std::chrono::steady_clock::now();
    auto child = process::Child::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    child_ = *child;
    child_->close_stdin();
    first_line_ = read_line(child_->stdout_fd(), 40s);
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
    started_after = std::chrono::steady_clock::now() - started_;
  }

  ~Program() {
    if (!exited_) stop();
  }

  // Sends SIGTERM and answers the exit status; the standard error is then complete.
  int stop() {
    child_->kill(SIGTERM);
    int status = child_->wait();
    exited_ = true;
    stderr_text_ = read_all(child_->stderr_fd());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Waits for the program to end by itself.
  int wait() {
    int status = child_->wait();
    exited_ = true;
    stderr_text_ = read_all(child_->stderr_fd());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& stderr_text() const { return stderr_text_; }
  const std::string& first_line() const { return first_line_; }

  std::uint16_t port = 0;
  std::string token;
  std::chrono::steady_clock::duration started_after{};

 private:
  static std::string read_line(int fd, std::chrono::milliseconds limit) {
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

  static std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    return out;
  }

  std::shared_ptr<process::Child> child_;
  std::chrono::steady_clock::time_point started_;
  std::string first_line_;
  std::string stderr_text_;
  bool exited_ = false;
};

TEST(Program, ServesTheTokenHolderOnlyAndKeepsItsDataInTheDataFolder) {
  testkit::TempDir dir;
  testkit::write_file(dir / "data/com.korvanth/settings.json", R"({"theme": "light", "uiScale": 2})");
  Program program(dir, {{"SHELL", "/bin/bash"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  EXPECT_TRUE(std::filesystem::exists(dir / "data/com.korvanth/korvanth.db"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/com.korvanth").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto settings = bridge_client::invoke(program.port, program.token, "get_app_settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.header("content-type"), "application/json");
  EXPECT_NE(settings.body.find(R"("uiScale":2.0,"theme":"light")"), std::string::npos) << settings.body;

  std::string own = std::to_string(program.port);
  struct Case {
    std::string name, token, host;
    bridge_client::Headers headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"no token", "", "", {}, 401},
           {"wrong token", std::string(64, 'f'), "", {}, 401},
           {"foreign host", program.token, "attacker.example:" + own, {}, 403},
           {"foreign origin", program.token, "", {{"Origin", "https://attacker.example"}}, 403},
       }) {
    bridge_client::Headers headers = c.headers;
    if (!c.token.empty()) headers.emplace_back("Authorization", "Bearer " + c.token);
    auto answer = bridge_client::request(program.port, verb::post, "/invoke/get_app_settings", "{}", headers, c.host);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body.find("theme"), std::string::npos) << c.name << ": a refused call runs nothing";
  }

  auto not_found = bridge_client::invoke(program.port, program.token, "push_gi");
  EXPECT_EQ(not_found.status, 400);
  EXPECT_EQ(not_found.body, "Command push_gi not found");

  auto page = bridge_client::request(program.port, verb::get, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(page.header("content-security-policy").empty());

  EXPECT_EQ(program.stop(), 0);
  EXPECT_NE(program.stderr_text().find("[sidecar] warm start failed: "), std::string::npos) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find("Failed to sync PATH"), std::string::npos) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find(program.token), std::string::npos) << "the token is never logged";
}

TEST(Program, StartsWithoutALoginShell) {
  testkit::TempDir dir;
  Program program(dir, {}, {"SHELL"});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  EXPECT_EQ(bridge_client::invoke(program.port, program.token, "get_app_settings").status, 200);
  EXPECT_EQ(program.stop(), 0);
  EXPECT_NE(program.stderr_text().find("Failed to sync PATH from shell: SHELL is not set\n"), std::string::npos)
      << program.stderr_text();
}

TEST(Program, LoginShellThatNeverEndsDelaysStartByTheTimeLimitOnly) {
  testkit::TempDir dir;
  testkit::write_file(dir / "hang.sh", "#!/bin/sh\nexec sleep 600\n");
  ::chmod((dir / "hang.sh").c_str(), 0755);
  Program program(dir, {{"SHELL", (dir / "hang.sh").string()}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  EXPECT_GE(program.started_after, 4500ms);
  EXPECT_LT(program.started_after, 25s) << "start must wait for the limit only, not for the shell";
  EXPECT_EQ(bridge_client::invoke(program.port, program.token, "get_app_settings").status, 200);
  EXPECT_EQ(program.stop(), 0);
  EXPECT_NE(program.stderr_text().find("Failed to sync PATH from shell: " + (dir / "hang.sh").string() +
                                       " did not finish within 5000 ms"),
            std::string::npos)
      << program.stderr_text();
}

TEST(Program, PortComesFromTheEnvironmentAndAPortInUseEndsTheStart) {
  testkit::TempDir dir;
  std::uint16_t wanted = testkit::free_loopback_port();
  Program first(dir, {{"SHELL", "/bin/sh"}, {"KORVANTH_PORT", std::to_string(wanted)}}, {}, {"--headless"});
  ASSERT_EQ(first.port, wanted) << "first line: " << first.first_line();

  testkit::TempDir other;
  Program second(other, {{"SHELL", "/bin/sh"}}, {}, {"--headless", "--port", std::to_string(wanted)});
  EXPECT_EQ(second.port, 0);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.stderr_text().find("korvanth: Failed to listen on 127.0.0.1:" + std::to_string(wanted) +
                                      ": Address already in use"),
            std::string::npos)
      << second.stderr_text();
  EXPECT_EQ(first.stop(), 0);
}

TEST(Program, UnknownArgumentPrintsUsage) {
  testkit::TempDir dir;
  Program program(dir, {{"SHELL", "/bin/sh"}}, {}, {"--bogus"});
  EXPECT_EQ(program.wait(), 2);
  EXPECT_NE(program.stderr_text().find("korvanth: unknown argument: --bogus\n\nusage: korvanth"), std::string::npos)
      << program.stderr_text();
}

// At SIGTERM the program ends what it started: an agent server that ignores the end of its input and SIGTERM,
// the command that agent started, and a terminal's shell; also while a command still waits on that agent.
TEST(Program, EndsEveryAgentAndTerminalShellAtExit) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "repo");
  std::filesystem::create_directories(dir / "agent");
  const auto agent_bin = testkit::write_stubborn_agent(dir / "agent");
  Program program(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  auto call = [&](const std::string& command, const nlohmann::json& args) {
    return bridge_client::invoke(program.port, program.token, command, args.dump());
  };

  auto added = call("add_workspace", {{"path", (dir / "repo").string()},
                                      {"codex_bin", agent_bin.string()},
                                      {"githubId", "g"}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = nlohmann::json::parse(added.body).at("id");
  auto opened = call("terminal_open", {{"workspaceId", id}, {"terminalId", "t"}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const auto shell_pid_file = dir / "shell.pid";
  auto wrote = call("terminal_write",
                    {{"workspaceId", id}, {"terminalId", "t"}, {"data", "echo $$ > '" + shell_pid_file.string() + "'\n"}});
  ASSERT_EQ(wrote.status, 200) << wrote.body;
  // The agent answers its start and nothing else: the thread's start waits on it until the program exits.
  auto waiting = std::async(std::launch::async, [&] { return call("start_thread", {{"workspaceId", id}}); });

  int agent = 0, agent_child = 0, shell = 0;
  for (int i = 0; i < 1000 && (agent == 0 || agent_child == 0 || shell == 0); ++i) {
    std::this_thread::sleep_for(10ms);
    agent = testkit::read_pid_file(dir / "agent" / "agent.pid");
    agent_child = testkit::read_pid_file(dir / "agent" / "child.pid");
    shell = testkit::read_pid_file(shell_pid_file);
  }
  ASSERT_GT(agent, 0);
  ASSERT_GT(agent_child, 0);
  ASSERT_GT(shell, 0);

  EXPECT_EQ(program.stop(), 0) << program.stderr_text();
  for (int pid : {agent, agent_child, shell}) {
    bool ended = false;
    for (int i = 0; i < 100 && !(ended = testkit::process_ended(pid)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended) << "process " << pid << " outlived the program";
    ::kill(pid, SIGKILL);  // nothing is left behind when the test fails
  }
  waiting.wait();
}

}  // namespace
