// The real `korvanth` program, started headless with its own data and home folders: it prints the page address,
// creates its database, serves commands only to callers with the token, and survives a broken login shell.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <future>

#include "core/json_read.h"
#include "platform/process.h"
#include "shell/bridge_client.h"
#include "support/fake_app_server.h"
#include "support/fake_messages_api.h"
#include "support/fake_sidecar.h"
#include "support/git_repo.h"
#include "support/stalled_remote.h"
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
  pid_t pid() const { return child_->pid(); }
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
  EXPECT_EQ(program.stderr_text().find("[sidecar] warm start failed: "), std::string::npos) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find("Failed to sync PATH"), std::string::npos) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find(program.token), std::string::npos) << "the token is never logged";
}

TEST(Program, LeavesNoSidecarOrClaudeCodeRunningWhenItEnds) {
  testkit::OfflineClaude offline;
  testkit::TempDir dir;
  testkit::write_file(dir / "data/com.korvanth/keys.json", R"({"anthropicApiKey": "sk-ant-test"})");
  Program program(dir, {{"SHELL", "/bin/bash"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();

  // The warm start runs the shipped sidecar; a query keeps a Claude Code process busy in its process group.
  pid_t sidecar = 0;
  ASSERT_TRUE(testkit::eventually([&] {
    for (const auto& process : testkit::processes()) {
      if (process.ppid == program.pid()) sidecar = process.pid;
    }
    return sidecar != 0;
  }));
  nlohmann::json query = {{"method", "agent.query"},
                          {"params",
                           {{"allowDangerouslySkipPermissions", true},
                            {"cwd", dir.path().string()},
                            {"permissionMode", "bypassPermissions"},
                            {"prompt", "[hang] keep going"},
                            {"sessionId", "claude-program"}}}};
  auto running = std::async(std::launch::async, [&] {
    return bridge_client::invoke(program.port, program.token, "sidecar_rpc", query.dump());
  });
  ASSERT_TRUE(testkit::eventually([&] { return testkit::processes_in_group(sidecar).size() >= 2; }));

  EXPECT_EQ(program.stop(), 0);
  running.wait();
  EXPECT_TRUE(testkit::eventually([&] { return testkit::process_gone(sidecar); }));
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processes_in_group(sidecar).empty(); }));
  EXPECT_EQ(program.stderr_text().find("sk-ant-test"), std::string::npos) << "the key is never logged";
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

TEST(Program, APullWaitingOnASilentRemoteHoldsUpNothingElseAndEndsWithTheProgram) {
  testkit::TempDir dir;
  testkit::StalledRemote remote;
  testkit::GitRepo pulling(dir / "pulling");
  pulling.commit("base");
  pulling.git({"remote", "add", "origin", remote.url()});
  pulling.git({"config", "branch.main.remote", "origin"});
  pulling.git({"config", "branch.main.merge", "refs/heads/main"});
  testkit::GitRepo other(dir / "other");
  other.commit("base");
  other.write("edited.txt", "x\n");

  Program program(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  auto add = [&](const testkit::GitRepo& repo) {
    auto added = bridge_client::invoke(program.port, program.token, "add_workspace",
                                       R"({"path":")" + repo.path().string() + R"(","githubId":""})");
    EXPECT_EQ(added.status, 200) << added.body;
    return json_read::json::parse(added.body).value("id", "");
  };
  const std::string pulling_id = add(pulling), other_id = add(other);

  auto pull = std::async(std::launch::async, [&] {
    return bridge_client::request(program.port, verb::post, "/invoke/pull_git", R"({"workspaceId":")" + pulling_id + "\"}",
                                  {{"Authorization", "Bearer " + program.token}}, "", 60s);
  });
  ASSERT_TRUE(remote.wait_for_connection(20s));
  for (const auto& [command, body] : std::initializer_list<std::pair<std::string, std::string>>{
           {"list_workspaces", "{}"},
           {"get_git_status", R"({"workspaceId":")" + other_id + "\"}"},
       }) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = bridge_client::invoke(program.port, program.token, command, body);
    EXPECT_EQ(answer.status, 200) << command << ": " << answer.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << command << " waited for the pull";
  }
  EXPECT_EQ(pull.wait_for(0s), std::future_status::timeout);

  // Stopping the program ends the git that waits on the remote, rather than leaving it running.
  EXPECT_EQ(program.stop(), 0);
  EXPECT_TRUE(remote.wait_until_clients_gone(10s));
}

TEST(Program, UnknownArgumentPrintsUsage) {
  testkit::TempDir dir;
  Program program(dir, {{"SHELL", "/bin/sh"}}, {}, {"--bogus"});
  EXPECT_EQ(program.wait(), 2);
  EXPECT_NE(program.stderr_text().find("korvanth: unknown argument: --bogus\n\nusage: korvanth"), std::string::npos)
      << program.stderr_text();
}

}  // namespace
