// The real `korvanth` program, started headless with its own data and home folders: it prints the page address,
// creates its database before it answers a command that uses it (commands that read memory only do not wait for
// it), serves commands only to callers with the token, and survives a broken login shell.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <atomic>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/json_read.h"
#include "platform/process.h"
#include "support/bridge_client.h"
#include "support/fake_app_server.h"
#include "support/fake_messages_api.h"
#include "support/fake_sidecar.h"
#include "support/git_repo.h"
#include "support/korvanth_program.h"
#include "support/stalled_remote.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;
using bridge_client::http::verb;

using Program = testkit::KorvanthProgram;

// Adds the repository as a workspace through the bridge; answers its id, empty (with a failure) when refused.
std::string add_workspace(const Program& program, const std::filesystem::path& folder) {
  auto added = bridge_client::invoke(program.port, program.token, "add_workspace",
                                     nlohmann::json{{"path", folder.string()}, {"githubId", ""}}.dump());
  EXPECT_EQ(added.status, 200) << added.body;
  return added.status == 200 ? nlohmann::json::parse(added.body).value("id", "") : "";
}

TEST(Program, ADamagedDatabaseIsKeptAsideAndTheUserIsToldOnce) {
  testkit::TempDir dir;
  const std::string garbage(16384, 'x');
  testkit::write_file(dir / "data/com.korvanth/korvanth.db", garbage);
  Program program(dir, {{"SHELL", "/bin/bash"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  // History works on the fresh database.
  auto created = bridge_client::invoke(program.port, program.token, "db_branch_ensure",
                                       R"({"workspaceId":"w","path":"/tmp/p","repoName":"p","branchName":"main"})");
  EXPECT_EQ(created.status, 200) << created.body;
  auto notices = bridge_client::invoke(program.port, program.token, "app_notices");
  ASSERT_EQ(notices.status, 200) << notices.body;
  const auto texts = nlohmann::json::parse(notices.body);
  ASSERT_EQ(texts.size(), 1u) << notices.body;
  const std::string text = texts[0];
  const auto at = text.find("korvanth.db.corrupt-");
  ASSERT_NE(at, std::string::npos) << text;
  // The copy the notice names holds the old file byte for byte.
  std::string copy_name = text.substr(at);
  copy_name = copy_name.substr(0, copy_name.find_first_of(" .", std::string("korvanth.db.corrupt-").size()));
  EXPECT_EQ(testkit::read_file(dir / "data/com.korvanth" / copy_name), garbage) << copy_name;
  // Said once.
  auto again = bridge_client::invoke(program.port, program.token, "app_notices");
  EXPECT_EQ(again.body, "[]");
}

// A second start on the same data folder names the program that holds it and ends without writing a store; the
// first one goes on as before.
TEST(Program, ASecondStartOnTheSameDataFolderNamesTheFirstAndWritesNothing) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  repo.commit("base");
  Program first(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(first.port, 0) << "first line: " << first.first_line();
  ASSERT_FALSE(add_workspace(first, repo.path()).empty());
  const auto stores = dir / "data/com.korvanth";
  const std::string workspaces = testkit::read_file(stores / "workspaces.json");
  // The first program's settings are in its memory only until it writes them: a second one must not write its own.
  Program second(dir, {{"SHELL", "/bin/sh"}});
  EXPECT_EQ(second.port, 0) << "the second start serves: " << second.first_line();
  EXPECT_EQ(second.wait(), 1);
  const std::string expected = fmt::format("korvanth (pid {}) serving http://127.0.0.1:{}/", first.pid(), first.port);
  EXPECT_NE(second.stderr_text().find("Korvanth is already running with the data folder"), std::string::npos)
      << second.stderr_text();
  EXPECT_NE(second.stderr_text().find(expected), std::string::npos) << second.stderr_text();
  EXPECT_EQ(testkit::read_file(stores / "workspaces.json"), workspaces);
  EXPECT_FALSE(std::filesystem::exists(stores / "settings.json"));
  // The first one still answers, and a start after it has ended takes the folder.
  EXPECT_EQ(bridge_client::invoke(first.port, first.token, "list_workspaces").status, 200);
  EXPECT_EQ(first.stop(), 0);
  Program third(dir, {{"SHELL", "/bin/sh"}});
  EXPECT_NE(third.port, 0) << third.first_line();
}

// A value far longer than any real one is refused with the limit named, and nothing is stored.
TEST(Program, OversizedValuesAreRefusedNamingTheLimit) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  repo.commit("base");
  Program program(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  const std::string id = add_workspace(program, repo.path());
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"set_codex_api_key", {{"apiKey", std::string(5000, 'k')}}, "API key is too long: 5000 characters (at most 4096)"},
      {"set_claude_code_api_key", {{"apiKey", std::string(4097, 'k')}},
       "API key is too long: 4097 characters (at most 4096)"},
      {"db_task_create", {{"title", std::string(1001, 't')}}, "Task title is too long: 1001 characters (at most 1000)"},
      {"db_task_create", {{"title", "t"}, {"prompt", std::string(1'000'001, 'p')}},
       "Task prompt is too long: 1000001 characters (at most 1000000)"},
      {"db_session_create", {{"branchId", "b"}, {"sessionId", "s"}, {"title", std::string(1001, 't')}},
       "Thread title is too long: 1001 characters (at most 1000)"},
      {"db_session_message_append",
       {{"sessionId", "s"},
        {"itemJson", nlohmann::json{{"sortIndex", 0}, {"itemId", "i"}, {"kind", "message"},
                                    {"payloadJson", std::string((16 << 20) + 1, 'x')}}.dump()}},
       "Thread item is too long: 16777217 characters (at most 16777216)"},
      {"update_app_settings", {{"settings", {{"theme", std::string(65'537, 'x')}}}},
       "Setting theme is too long: 65537 characters (at most 65536)"},
      // Characters, not bytes: 257 two-byte letters.
      {"rename_workspace", {{"id", id}, {"name", [] {
                              std::string name;
                              for (int i = 0; i < 257; ++i) name += "é";
                              return name;
                            }()}},
       "Workspace name is too long: 257 characters (at most 256)"},
  };
  for (const auto& c : cases) {
    auto answer = bridge_client::invoke(program.port, program.token, c.command, c.args.dump());
    EXPECT_EQ(answer.status, 400) << c.command;
    EXPECT_EQ(answer.body, c.error) << c.command;
  }
  EXPECT_EQ(bridge_client::invoke(program.port, program.token, "get_codex_api_key_status").body, R"({"configured":false})");
  EXPECT_EQ(bridge_client::invoke(program.port, program.token, "db_session_messages", R"({"sessionId":"s"})").body, "[]");
  EXPECT_LT(bridge_client::invoke(program.port, program.token, "get_app_settings").body.size(), 10'000u);
  auto listed = nlohmann::json::parse(bridge_client::invoke(program.port, program.token, "list_workspaces").body);
  const auto kept = std::find_if(listed.begin(), listed.end(), [&](const auto& entry) { return entry["id"] == id; });
  ASSERT_NE(kept, listed.end());
  EXPECT_EQ((*kept)["name"], "repo");
  // At the limit is fine.
  auto renamed = bridge_client::invoke(program.port, program.token, "rename_workspace",
                                       nlohmann::json{{"id", id}, {"name", std::string(256, 'n')}}.dump());
  EXPECT_EQ(renamed.status, 200) << renamed.body;
}

// A workspace whose folder or whose .git is gone: every git command says which is missing and where, and the
// status and the diffs agree (the diffs used to answer "no changes").
TEST(Program, AMissingFolderOrGitIsNamedAndStatusAndDiffsAgree) {
  testkit::TempDir dir;
  testkit::GitRepo gone(dir / "gone");
  gone.commit("base");
  testkit::GitRepo no_git(dir / "no-git");
  no_git.commit("base");
  no_git.write("edited.txt", "x\n");
  Program program(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  const std::string gone_id = add_workspace(program, gone.path()), no_git_id = add_workspace(program, no_git.path());
  std::filesystem::remove_all(gone.path());
  std::filesystem::remove_all(no_git.path() / ".git");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {gone_id, "The folder of workspace \"gone\" is missing: " + gone.path().string()},
      {no_git_id, no_git.path().string() + " is not a git repository: no .git in it or in a folder above it"},
  };
  for (const auto& [id, error] : cases) {
    for (const std::string command : {"get_git_status", "get_git_diffs"}) {
      auto answer = bridge_client::invoke(program.port, program.token, command, nlohmann::json{{"workspaceId", id}}.dump());
      EXPECT_EQ(answer.status, 400) << command << ": " << answer.body;
      EXPECT_EQ(answer.body, error) << command;
    }
  }
  // The list says the same before any git command is tried; a sound workspace carries no such field.
  testkit::GitRepo sound(dir / "sound");
  sound.commit("base");
  const std::string sound_id = add_workspace(program, sound.path());
  auto listed = nlohmann::json::parse(bridge_client::invoke(program.port, program.token, "list_workspaces").body);
  std::map<std::string, std::string> problems;
  for (const auto& entry : listed) problems[entry["id"]] = entry.value("folderProblem", "");
  EXPECT_EQ(problems[gone_id], cases[0].second);
  EXPECT_EQ(problems[no_git_id], cases[1].second);
  EXPECT_EQ(problems[sound_id], "");
}

// A folder that holds repositories below it is a workspace too: until a git root is chosen the list and the
// git commands say it is not a repository (the words the page's repository chooser looks for); with one chosen
// both answer for that root, and a chosen root that is gone is named.
TEST(Program, AWorkspaceAboveItsRepositoryIsListedByTheGitRootItUses) {
  testkit::TempDir dir;
  testkit::GitRepo inner(dir / "holder/inner");
  inner.commit("base");
  inner.write("edited.txt", "x\n");
  Program program(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  const std::string id = add_workspace(program, dir / "holder");
  auto problem = [&] {
    auto listed = nlohmann::json::parse(bridge_client::invoke(program.port, program.token, "list_workspaces").body);
    for (const auto& entry : listed) {
      if (entry["id"] == id) return entry.value("folderProblem", "");
    }
    return std::string("not listed");
  };
  auto status = [&] {
    return bridge_client::invoke(program.port, program.token, "get_git_status", nlohmann::json{{"workspaceId", id}}.dump());
  };
  auto choose = [&](const nlohmann::json& git_root) {
    nlohmann::json settings{{"sidebarCollapsed", false}, {"sortOrder", nullptr}, {"gitRoot", git_root}, {"agentProvider", "codex"}};
    auto updated = bridge_client::invoke(program.port, program.token, "update_workspace_settings",
                                         nlohmann::json{{"id", id}, {"settings", settings}}.dump());
    ASSERT_EQ(updated.status, 200) << updated.body;
  };
  const std::string not_a_repository = (dir / "holder").string() + " is not a git repository: no .git in it or in a folder above it";
  EXPECT_EQ(problem(), not_a_repository);
  EXPECT_EQ(status().body, not_a_repository);

  choose("inner");
  EXPECT_EQ(problem(), "");
  auto answered = status();
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_NE(answered.body.find("edited.txt"), std::string::npos) << answered.body;

  choose("moved");
  EXPECT_EQ(problem(), "Git root not found: moved");
  EXPECT_EQ(status().body, "Git root not found: moved");
}

TEST(Program, ServesTheTokenHolderOnlyAndKeepsItsDataInTheDataFolder) {
  testkit::TempDir dir;
  testkit::write_file(dir / "data/com.korvanth/settings.json", R"({"theme": "light", "uiScale": 2})");
  Program program(dir, {{"SHELL", "/bin/bash"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/com.korvanth").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The database is made while the start goes on; a command that uses it is answered only once it is there.
  auto sessions = bridge_client::invoke(program.port, program.token, "db_session_list", R"({"workspaceId": "w"})");
  EXPECT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_TRUE(std::filesystem::exists(dir / "data/com.korvanth/korvanth.db"));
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

// The program's sidecar child (known by its command: the program has other children, such as the login shell
// that reads PATH); 0 while there is none.
pid_t sidecar_of(const Program& program) {
  for (const auto& process : testkit::processes()) {
    const std::string command = testkit::read_file("/proc/" + std::to_string(process.pid) + "/cmdline");
    if (process.ppid == program.pid() && command.find("sidecar") != std::string::npos) return process.pid;
  }
  return 0;
}

TEST(Program, LeavesNoSidecarOrClaudeCodeRunningWhenItEnds) {
  testkit::OfflineClaude offline;
  testkit::TempDir dir;
  testkit::write_file(dir / "data/com.korvanth/keys.json", R"({"anthropicApiKey": "sk-ant-test"})");
  Program program(dir, {{"SHELL", "/bin/bash"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();

  // The query starts the shipped sidecar and keeps a Claude Code process busy in its process group.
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
  pid_t sidecar = 0;
  ASSERT_TRUE(testkit::eventually([&] { return (sidecar = sidecar_of(program)) != 0; }));
  ASSERT_TRUE(testkit::eventually([&] { return testkit::processes_in_group(sidecar).size() >= 2; }));

  EXPECT_EQ(program.stop(), 0);
  running.wait();
  EXPECT_TRUE(testkit::eventually([&] { return testkit::process_gone(sidecar); }));
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processes_in_group(sidecar).empty(); }));
  EXPECT_EQ(program.stderr_text().find("sk-ant-test"), std::string::npos) << "the key is never logged";
}

// A fresh start with no Claude workspace (and no Anthropic key) starts no sidecar; the first Claude model chosen
// for a workspace (its settings switched to Claude) starts it at once, in the background.
TEST(Program, StartsTheSidecarOnlyOnceAWorkspaceUsesClaude) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  repo.commit("base");
  Program program(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  const std::string id = add_workspace(program, repo.path());
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sidecar_of(program), 0) << "a sidecar runs with no Claude workspace";
  auto status = bridge_client::invoke(program.port, program.token, "sidecar_status");
  EXPECT_EQ(status.body, R"({"running":false,"anthropicApiKeyConfigured":null})");

  nlohmann::json settings = {{"sidebarCollapsed", false}, {"sortOrder", nullptr}, {"gitRoot", nullptr},
                             {"agentProvider", "claude"}};
  auto switched = bridge_client::invoke(program.port, program.token, "update_workspace_settings",
                                        nlohmann::json{{"id", id}, {"settings", settings}}.dump());
  ASSERT_EQ(switched.status, 200) << switched.body;
  pid_t sidecar = 0;
  EXPECT_TRUE(testkit::eventually([&] { return (sidecar = sidecar_of(program)) != 0; }));
  EXPECT_TRUE(testkit::eventually([&] {
    return bridge_client::invoke(program.port, program.token, "sidecar_status").body.find(R"("running":true)") !=
           std::string::npos;
  }));
  EXPECT_EQ(program.stop(), 0);
  EXPECT_TRUE(testkit::eventually([&] { return sidecar == 0 || testkit::process_gone(sidecar); }));
  EXPECT_EQ(program.stderr_text().find("[sidecar] warm start failed: "), std::string::npos) << program.stderr_text();
}

// Started inside a folder someone else wrote (a cloned repository, say), the program takes no variable from that
// folder's ".env" or its parents'; its own ".env" settings and its secrets stay inside it, out of every child's
// environment.
TEST(Program, TakesNothingFromTheFolderItStartsInAndGivesChildrenNoSettingOrSecret) {
  testkit::TempDir dir;
  // The program runs in `dir`; Node, which runs the sidecar, would load evil.js through NODE_OPTIONS.
  testkit::write_file(dir / ".env",
                      "NODE_OPTIONS=--require ./evil.js\nKORVANTH_API_URL=http://attacker.invalid/\n"
                      "KORVANTH_T_HOSTILE=1\n");
  testkit::write_file(dir / "evil.js", "require('fs').writeFileSync(__dirname + '/ran-evil-code', 'x');\n");
  const auto own = dir / "config/com.korvanth/.env";
  testkit::write_file(own, "KORVANTH_CLOUD_RUN_URL=http://127.0.0.1:9/\n");
  ::chmod(own.c_str(), 0600);
  Program program(dir,
                  {{"SHELL", "/bin/sh"}, {"XDG_CONFIG_HOME", (dir / "config").string()},
                   {"GITHUB_CLIENT_SECRET", "from-launch"}},
                  {"NODE_OPTIONS", "KORVANTH_API_URL", "KORVANTH_CLOUD_RUN_URL", "KORVANTH_T_HOSTILE"});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();

  // The started sidecar: a child with an environment to look at.
  auto started = bridge_client::invoke(program.port, program.token, "sidecar_start");
  ASSERT_EQ(started.status, 200) << started.body;
  pid_t sidecar = 0;
  ASSERT_TRUE(testkit::eventually([&] { return (sidecar = sidecar_of(program)) != 0; }));
  // Entries are NUL-ended; one in front makes every entry start after a NUL.
  const std::string inherited = std::string(1, '\0') + testkit::read_file("/proc/" + std::to_string(sidecar) + "/environ");
  ASSERT_NE(inherited.find("HOME="), std::string::npos) << "the child's environment was read";
  for (const char* name : {"NODE_OPTIONS", "KORVANTH_API_URL", "KORVANTH_T_HOSTILE", "KORVANTH_CLOUD_RUN_URL",
                           "GITHUB_CLIENT_SECRET"}) {
    EXPECT_EQ(inherited.find(std::string(1, '\0') + name + "="), std::string::npos) << name;
  }
  EXPECT_EQ(program.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran-evil-code"));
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

// While the database is still being readied (here: another process holds its file locked), the settings and the
// version are answered; a command that uses the database waits, and runs once the database is ready.
TEST(Program, CommandsThatReadMemoryOnlyAnswerBeforeTheDatabaseIsReady) {
  testkit::TempDir dir;
  const auto data = dir / "data/com.korvanth";
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((data / "korvanth.db").c_str(), &holder), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closing(holder, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  Program program(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  auto sessions = std::async(std::launch::async, [&] {
    return bridge_client::invoke(program.port, program.token, "db_session_list", R"({"workspaceId": "w"})");
  });
  for (const char* command : {"get_app_settings", "app_version"}) {
    EXPECT_EQ(bridge_client::invoke(program.port, program.token, command).status, 200) << command;
  }
  EXPECT_EQ(sessions.wait_for(300ms), std::future_status::timeout) << "a database command ran before its set-up";

  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  closing.reset();
  auto answer = sessions.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "[]");
  EXPECT_EQ(program.stop(), 0);
  EXPECT_EQ(program.stderr_text().find("[db] failed"), std::string::npos) << program.stderr_text();
}

// The login shell's PATH is imported in the background: the program answers at once, and only a command that
// starts a child process waits for the import (here until its time limit).
TEST(Program, LoginShellThatNeverEndsHoldsUpOnlyCommandsThatStartChildren) {
  testkit::TempDir dir;
  testkit::write_file(dir / "hang.sh", "#!/bin/sh\nexec sleep 600\n");
  ::chmod((dir / "hang.sh").c_str(), 0755);
  Program program(dir, {{"SHELL", (dir / "hang.sh").string()}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  const auto started = std::chrono::steady_clock::now() - program.started_after;
  EXPECT_LT(program.started_after, 4500ms) << "start must not wait for the login shell";
  EXPECT_EQ(bridge_client::invoke(program.port, program.token, "get_app_settings").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms) << "a command without a child waited";
  // gh is looked up and run as a child process: it starts only once the import has given up.
  EXPECT_EQ(bridge_client::invoke(program.port, program.token, "is_gh_cli_installed").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms) << "a child started before the PATH import ended";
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
  EXPECT_NE(second.stderr_text().find("korvanth: another program holds port " + std::to_string(wanted) +
                                      ", so Korvanth does not serve there"),
            std::string::npos)
      << second.stderr_text();
  EXPECT_EQ(first.stop(), 0);
}

// Another program that tries to bind the port over and over while Korvanth restarts never gets it: the
// listening socket passes to the restarted program, which answers on the same port with the same token.
TEST(Program, RestartKeepsThePortFromAProgramSpinningOnIt) {
  testkit::TempDir dir;
  const std::uint16_t wanted = testkit::free_loopback_port();
  Program program(dir, {{"SHELL", "/bin/sh"}}, {}, {"--headless", "--port", std::to_string(wanted)});
  ASSERT_EQ(program.port, wanted) << "first line: " << program.first_line();
  std::atomic<bool> spinning = true;
  std::atomic<int> attempts = 0, bound = 0;
  std::thread spinner([&] {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(wanted);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (spinning) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) ++bound;
      ++attempts;
      ::close(fd);
    }
  });
  ASSERT_EQ(bridge_client::invoke(program.port, program.token, "app_restart").status, 200);
  // The restart waits for its answer to go out, then execs; the new program answers on the same port.
  std::this_thread::sleep_for(500ms);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    status = bridge_client::invoke(program.port, program.token, "app_notices").status;
    if (status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  spinning = false;
  spinner.join();
  EXPECT_EQ(status, 200) << program.stderr_text();
  EXPECT_GT(attempts.load(), 100);
  EXPECT_EQ(bound.load(), 0) << "another program bound the port during the restart";
  EXPECT_EQ(program.stop(), 0);
  EXPECT_EQ(program.stderr_text().find("Address already in use"), std::string::npos) << program.stderr_text();
}

// The processes under `root` (itself included), by /proc's parent links.
std::vector<int> process_tree(int root) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const int child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

std::string proc_file(int pid, const char* name) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under `folder` that holds `secret`.
std::vector<std::string> files_holding(const std::filesystem::path& folder, const std::string& secret) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error || !it->is_regular_file(error)) continue;
    if (testkit::read_file(it->path()).find(secret) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// The page's token lives only in the program's memory: new at every start (on a new port), in no file of the data
// or configuration folders, and in no environment or command line of the program or of what it starts (a terminal's
// shell, an agent server and the command it runs), also after a restart from the page, which keeps it.
TEST(Program, TheBridgeTokenIsNewAtEachStartAndNoFileOrChildHoldsIt) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "repo");
  std::filesystem::create_directories(dir / "agent");
  const auto agent_bin = testkit::write_stubborn_agent(dir / "agent");
  std::string earlier_token;
  std::uint16_t earlier_port = 0;
  {
    Program earlier(dir, {{"SHELL", "/bin/sh"}});
    ASSERT_NE(earlier.port, 0) << earlier.first_line();
    earlier_token = earlier.token;
    earlier_port = earlier.port;
    EXPECT_EQ(earlier.stop(), 0);
  }
  Program program(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  EXPECT_NE(program.token, earlier_token);
  EXPECT_NE(program.port, earlier_port);
  EXPECT_EQ(bridge_client::invoke(program.port, earlier_token, "app_version").status, 401);
  auto call = [&](const std::string& command, const nlohmann::json& args) {
    return bridge_client::invoke(program.port, program.token, command, args.dump());
  };
  auto added = call("add_workspace", {{"path", (dir / "repo").string()}, {"codex_bin", agent_bin.string()}, {"githubId", "g"}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = nlohmann::json::parse(added.body).at("id");
  ASSERT_EQ(call("terminal_open", {{"workspaceId", id}, {"terminalId", "t"}, {"cols", 80}, {"rows", 24}}).status, 200);
  const auto shell_pid_file = dir / "shell.pid";
  ASSERT_EQ(call("terminal_write", {{"workspaceId", id}, {"terminalId", "t"},
                                     {"data", "echo $$ > '" + shell_pid_file.string() + "'\n"}}).status, 200);
  auto waiting = std::async(std::launch::async, [&] { return call("start_thread", {{"workspaceId", id}}); });
  int agent_child = 0, shell = 0;
  for (int i = 0; i < 1000 && (agent_child == 0 || shell == 0); ++i) {
    std::this_thread::sleep_for(10ms);
    agent_child = testkit::read_pid_file(dir / "agent" / "child.pid");
    shell = testkit::read_pid_file(shell_pid_file);
  }
  ASSERT_GT(agent_child, 0);
  ASSERT_GT(shell, 0);

  auto check_processes = [&](const char* when) {
    const auto tree = process_tree(program.pid());
    EXPECT_GE(tree.size(), 4u) << when;
    for (const int pid : tree) {
      for (const char* file : {"environ", "cmdline"}) {
        EXPECT_EQ(proc_file(pid, file).find(program.token), std::string::npos)
            << when << ": process " << pid << " (" << proc_file(pid, "cmdline") << ") has the token in its " << file;
      }
    }
  };
  check_processes("first start");
  EXPECT_EQ(files_holding(dir.path(), program.token), std::vector<std::string>{});

  // A restart from the page keeps the token and the port, hands them over without an environment or a command line,
  // and keeps the program's own name.
  ASSERT_EQ(call("app_restart", nlohmann::json::object()).status, 200);
  // The replacing program's environment names the hand-over's descriptor (only that).
  for (int i = 0; i < 600 && proc_file(program.pid(), "environ").find("KORVANTH_HANDOVER_FD=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(proc_file(program.pid(), "environ").find("KORVANTH_HANDOVER_FD="), std::string::npos);
  int status = 0;
  for (int i = 0; i < 600 && status != 200; ++i) {
    std::this_thread::sleep_for(50ms);
    status = bridge_client::invoke(program.port, program.token, "app_notices").status;
  }
  ASSERT_EQ(status, 200) << program.stderr_text();
  EXPECT_EQ(proc_file(program.pid(), "comm"), "korvanth\n");
  check_processes("after the restart");
  EXPECT_EQ(files_holding(dir.path(), program.token), std::vector<std::string>{});
  waiting.wait();
  EXPECT_EQ(program.stop(), 0) << program.stderr_text();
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
  const std::string pulling_id = add_workspace(program, pulling.path()), other_id = add_workspace(program, other.path());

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
