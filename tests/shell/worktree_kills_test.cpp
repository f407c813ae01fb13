// The real program killed at random moments while it adds and removes worktrees: after each restart git's
// worktrees and the program's list agree, so no worktree stays registered (holding its branch) unseen.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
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

TEST(WorktreeKills, KillsDuringAddsAndRemovalsLeaveNoHiddenWorktree) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("base");
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delay_ms(0, 150);
  std::string workspace_id;
  int adds_killed = 0, removals_killed = 0;
  for (int round = 0; adds_killed < 30 || removals_killed < 30; ++round) {
    ASSERT_LT(round, 200);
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
    std::string command;
    json args;
    std::string removable;
    for (const auto& entry : list_workspaces(program)) {
      if (entry.value("kind", "") == "worktree" && canonical(entry.value("path", "")) != canonical(repo.path().string())) {
        removable = entry.value("id", "");
      }
    }
    const bool remove = removals_killed < 30 && !removable.empty() && (adds_killed >= 30 || round % 2 == 1);
    if (remove) {
      command = "remove_worktree";
      args = {{"id", removable}};
      ++removals_killed;
    } else {
      command = "add_worktree";
      args = {{"parentId", workspace_id}, {"branch", "work-" + std::to_string(round)}};
      ++adds_killed;
    }
    auto call = std::async(std::launch::async, [&] {
      return bridge_client::invoke(program.port, program.token, command, args.dump());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(program.pid(), SIGKILL);
    program.wait();
    call.wait();
    wait_for_orphans(dir.path());
  }
  Program last(dir, {{"SHELL", "/bin/sh"}});
  ASSERT_NE(last.port, 0);
  EXPECT_TRUE(testkit::poll_until(20s, [&] { return registered(repo) == listed_worktrees(last, repo); }));
}

}  // namespace
