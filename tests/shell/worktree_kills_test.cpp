// The real program killed while it adds and removes worktrees: after each restart git's worktrees and the
// program's list agree, so no worktree stays registered (holding its branch) unseen. The program is killed with
// every process it started, as when the session it runs in ends, at the moments that matter: while git's hook
// runs after `worktree add` has registered the worktree, and while `worktree remove` deletes a large checkout
// after the program has answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/bridge_client.h"
#include "support/git_repo.h"
#include "support/korvanth_program.h"
#include "support/poll_until.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Program = testkit::KorvanthProgram;
using nlohmann::json;

std::string canonical(const std::string& path) {
  std::error_code ec;
  return fs::weakly_canonical(path, ec).string();
}

// Worktrees git registers for `repo`, other than the repository's own checkout.
std::set<std::string> registered(const testkit::GitRepo& repo) {
  std::set<std::string> paths;
  const std::string listed = repo.git({"worktree", "list", "--porcelain"});
  for (std::size_t at = 0; (at = listed.find("worktree ", at)) != std::string::npos;) {
    const auto end = listed.find('\n', at);
    const std::string path = canonical(listed.substr(at + 9, end - at - 9));
    if (path != canonical(repo.path().string())) paths.insert(path);
    at = end;
  }
  return paths;
}

json list_workspaces(const Program& program) {
  auto answer = bridge_client::invoke(program.port, program.token, "list_workspaces");
  return answer.status == 200 ? json::parse(answer.body) : json::array();
}

// Worktrees the program lists, other than the entry that stands for the repository's own checkout.
std::set<std::string> listed_worktrees(const Program& program, const testkit::GitRepo& repo) {
  std::set<std::string> paths;
  for (const auto& entry : list_workspaces(program)) {
    const std::string path = canonical(entry.value("path", ""));
    if (entry.value("kind", "") == "worktree" && path != canonical(repo.path().string())) paths.insert(path);
  }
  return paths;
}

// Waits until no process works in `folder` any more: git children of a killed program run on for a moment.
void wait_for_orphans(const fs::path& folder) {
  const std::string wanted = canonical(folder.string());
  testkit::poll_until(10s, [&] {
        std::error_code ec;
        for (const auto& proc : fs::directory_iterator("/proc", ec)) {
          const auto cwd = fs::read_symlink(proc.path() / "cwd", ec);
          if (!ec && cwd.string().starts_with(wanted)) return false;
        }
        return true;
      });
}

// Stops `pid`, then kills it and every process it started (in whatever session): a session that ends.
void kill_with_descendants(pid_t pid) {
  ::kill(pid, SIGSTOP);
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(proc.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    children[static_cast<pid_t>(parent)].push_back(static_cast<pid_t>(std::atol(proc.path().filename().c_str())));
  }
  std::vector<pid_t> all{pid};
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (pid_t child : children[all[i]]) all.push_back(child);
  }
  for (pid_t each : all) ::kill(each, SIGSTOP);
  for (pid_t each : all) ::kill(each, SIGKILL);
}

enum class Kill { DuringAdd, DuringRemoval };

// 30 rounds of: start the program, check that git and the list agree, start the command and kill the program with
// its children at the aimed moment.
void kill_loop(Kill kill) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  // Enough files that removing a checkout takes a while.
  for (int i = 0; i < 800; ++i) repo.write("files/f" + std::to_string(i) + ".txt", "x\n");
  repo.commit_all("base");
  // After `worktree add` has registered and checked out the worktree, its hook says so and, for an add that is
  // to be killed, waits.
  const fs::path hook_ran = dir / "hook-ran", hook_waits = dir / "hook-waits";
  testkit::write_file(repo.path() / ".git/hooks/post-checkout",
                      "#!/bin/sh\ntouch '" + hook_ran.string() + "'\n[ -e '" + hook_waits.string() + "' ] && sleep 1\nexit 0\n");
  fs::permissions(repo.path() / ".git/hooks/post-checkout", fs::perms::owner_all);
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delay_ms(0, kill == Kill::DuringAdd ? 40 : 15);
  std::string workspace_id;
  for (int round = 0; round < 30; ++round) {
    Program program(dir, {{"SHELL", "/bin/sh"}});
    ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
    // What the last kill left is dealt with beside the start.
    EXPECT_TRUE(testkit::poll_until(20s, [&] { return registered(repo) == listed_worktrees(program, repo); }))
        << "round " << round << ": git has " << registered(repo).size() << " worktrees, the list "
        << listed_worktrees(program, repo).size();
    if (workspace_id.empty()) {
      auto added = bridge_client::invoke(program.port, program.token, "add_workspace",
                                         json{{"path", repo.path().string()}, {"githubId", ""}}.dump());
      ASSERT_EQ(added.status, 200) << added.body;
      workspace_id = json::parse(added.body).value("id", "");
    }
    fs::remove(hook_waits);
    std::string command;
    json args;
    if (kill == Kill::DuringRemoval) {
      auto made = bridge_client::invoke(program.port, program.token, "add_worktree",
                                        json{{"parentId", workspace_id}, {"branch", "keep-" + std::to_string(round)}}.dump());
      ASSERT_EQ(made.status, 200) << made.body;
      command = "remove_worktree";
      args = {{"id", json::parse(made.body).value("id", "")}};
    } else {
      command = "add_worktree";
      args = {{"parentId", workspace_id}, {"branch", "work-" + std::to_string(round)}};
      testkit::write_file(hook_waits, "");
    }
    fs::remove(hook_ran);
    auto call = std::async(std::launch::async, [&] {
      return bridge_client::invoke(program.port, program.token, command, args.dump());
    });
    if (kill == Kill::DuringRemoval) {
      // The program answers, then git deletes the checkout.
      ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "round " << round;
    } else {
      ASSERT_TRUE(testkit::poll_until(30s, [&] { return fs::exists(hook_ran); })) << "round " << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    kill_with_descendants(program.pid());
    program.wait();
    call.wait();
    wait_for_orphans(dir.path());
  }
  Program last(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(last.port, 0);
  EXPECT_TRUE(testkit::poll_until(20s, [&] { return registered(repo) == listed_worktrees(last, repo); }));
}

TEST(WorktreeKills, KillsWhileGitAddsLeaveNoHiddenWorktree) { kill_loop(Kill::DuringAdd); }

TEST(WorktreeKills, KillsWhileGitRemovesLeaveNoHiddenWorktree) { kill_loop(Kill::DuringRemoval); }

// Stopped while it removes a worktree an earlier run left half made, the program still ends cleanly (its clean-up
// is waited for a moment, then cut off with the process, never left running while the program's statics go), and
// what it did not finish is finished at a later start.
TEST(WorktreeKills, StopWhileFinishingAnEarlierRunsWorktreeEndsCleanly) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  for (int i = 0; i < 3000; ++i) repo.write("files/f" + std::to_string(i) + ".txt", "x\n");
  repo.commit_all("base");
  const fs::path folder = dir / "half-made", journal = dir / "data/com.korvanth/worktree-journal.json";
  for (int round = 0; round < 5; ++round) {
    if (!fs::exists(folder)) repo.git({"worktree", "add", "--quiet", "-b", "half-" + std::to_string(round), folder.string()});
    fs::create_directories(journal.parent_path());
    testkit::write_file(journal, json::array({{{"action", "add"}, {"folder", folder.string()},
                                               {"parent", repo.path().string()}}}).dump());
    Program program(dir, {{"SHELL", "/bin/sh"}});
    ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
    EXPECT_EQ(program.stop(), 0) << "round " << round << ": " << program.stderr_text();
    EXPECT_EQ(program.stderr_text().find("Sanitizer"), std::string::npos) << program.stderr_text();
    wait_for_orphans(dir.path());
  }
  Program last(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(last.port, 0);
  EXPECT_TRUE(testkit::poll_until(30s, [&] { return registered(repo).empty() && !fs::exists(journal); }))
      << registered(repo).size() << " worktrees registered";
  EXPECT_FALSE(fs::exists(folder));
}


// True while `pid` runs (a zombie no longer does: it waits only to be reaped).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Stopped while git's hook runs during `worktree add`, the program ends git, the hook and what the hook started.
TEST(WorktreeKills, StopDuringAnAddEndsGitItsHookAndTheHooksChildren) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  repo.commit("base");
  const fs::path pids = dir / "pids", hook_ran = dir / "hook-ran";
  testkit::write_file(repo.path() / ".git/hooks/post-checkout",
                      "#!/bin/sh\nsleep 300 & echo $! >> '" + pids.string() + "'\nsh -c 'sleep 301' & echo $! >> '" +
                          pids.string() + "'\necho $$ >> '" + pids.string() + "'\necho $PPID >> '" + pids.string() +
                          "'\ntouch '" + hook_ran.string() + "'\nsleep 302\n");
  fs::permissions(repo.path() / ".git/hooks/post-checkout", fs::perms::owner_all);
  Program program(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(program.port, 0) << "first line: " << program.first_line();
  auto added = bridge_client::invoke(program.port, program.token, "add_workspace",
                                     json{{"path", repo.path().string()}, {"githubId", ""}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  auto call = std::async(std::launch::async, [&] {
    return bridge_client::invoke(program.port, program.token, "add_worktree",
                                 json{{"parentId", json::parse(added.body).value("id", "")}, {"branch", "held"}}.dump());
  });
  ASSERT_TRUE(testkit::poll_until(30s, [&] { return fs::exists(hook_ran); }));
  std::vector<pid_t> started;
  std::ifstream listed(pids);
  for (long pid = 0; listed >> pid;) started.push_back(static_cast<pid_t>(pid));
  ASSERT_EQ(started.size(), 4u) << "the two children, the hook and git";
  for (pid_t pid : started) EXPECT_TRUE(running(pid)) << pid;
  program.stop();
  call.wait();
  EXPECT_TRUE(testkit::poll_until(5s, [&] { return std::ranges::none_of(started, running); }))
      << "still running after the program ended";
  for (pid_t pid : started) ::kill(pid, SIGKILL);
}

}  // namespace
