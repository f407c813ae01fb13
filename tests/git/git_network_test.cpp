// Git runs that talk to a remote, against a remote that accepts and never answers: the run ends after the stall
// limit with its own text, and while it waits only commands on its own repository wait with it.
#include <gtest/gtest.h>

#include <future>

#include "git/git.h"
#include "git/git_remote_ops.h"
#include "git/workspace_repo.h"
#include "support/stalled_remote.h"
#include "workspace_repo_fixture.h"

namespace {

using namespace std::chrono_literals;
using git2test::WorkspaceRepo;

// w1's repository pulls from a remote that never answers; w2 is a repository of its own.
class StalledPull : public WorkspaceRepo {
 protected:
  StalledPull() : other_(data_.path() / "other") {
    repo_.write("a.txt", "1\n");
    repo_.commit_all("base");
    repo_.git({"remote", "add", "origin", remote_.url()});
    repo_.git({"config", "branch.main.remote", "origin"});
    repo_.git({"config", "branch.main.merge", "refs/heads/main"});
    other_.write("b.txt", "1\n");
    other_.commit_all("base");
    other_.write("b.txt", "2\n");
    std::lock_guard lock(state_->workspaces_mutex);
    state_->workspaces["w2"] = git2test::workspace("w2", other_.path());
  }

  // Starts `command` for w1 and waits until git has reached the remote.
  std::future<std::string> start_on_w1(const std::string& command) {
    auto pending = std::async(std::launch::async, [this, command] { return call(command, {{"workspaceId", "w1"}}); });
    EXPECT_TRUE(remote_.wait_for_connection(20s));
    return pending;
  }

  testkit::StalledRemote remote_;
  testkit::GitRepo other_;
};

TEST_F(StalledPull, OnlyCommandsOnItsOwnRepositoryWait) {
  auto pull = start_on_w1("pull_git");
  // Another repository's status, the workspace map and the totals (which skip the busy repository) answer now.
  auto other_status = std::async(std::launch::async, [this] { return call("get_git_status", {{"workspaceId", "w2"}}); });
  ASSERT_EQ(other_status.wait_for(5s), std::future_status::ready);
  EXPECT_NE(other_status.get().find(R"("path":"b.txt")"), std::string::npos);
  EXPECT_TRUE(state_->workspace("w1").has_value());
  auto totals = std::async(std::launch::async, [this] {
    return call("get_workspaces_pushed_totals", {{"workspaceIds", {"w1", "w2"}}});
  });
  ASSERT_EQ(totals.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(totals.get(), R"([{"workspaceId":"w1","additions":0,"deletions":0},)"
                          R"({"workspaceId":"w2","additions":0,"deletions":0}])");
  // A command on the pulling repository is kept in order behind the pull.
  auto own_status = std::async(std::launch::async, [this] { return call("get_git_status", {{"workspaceId", "w1"}}); });
  EXPECT_EQ(own_status.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(pull.wait_for(0s), std::future_status::timeout);

  // The remote hangs up: the pull fails with git's own reason (a hang-up or a reset, as the connection ends),
  // and the status follows at once.
  remote_.hang_up();
  ASSERT_EQ(pull.wait_for(20s), std::future_status::ready);
  const std::string pulled = pull.get();
  EXPECT_TRUE(pulled.starts_with("fatal: ")) << pulled;
  ASSERT_EQ(own_status.wait_for(20s), std::future_status::ready);
  EXPECT_NE(own_status.get().find(R"("branchName":"main")"), std::string::npos);
}

TEST_F(StalledPull, EndsAfterTheStallLimitWithItsText) {
  const auto started = std::chrono::steady_clock::now();
  auto fetched = git::run_git_network(repo_.path(), {"fetch", "origin"}, 1500ms);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), "git fetch made no progress for 1.5 seconds and was stopped.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_TRUE(remote_.wait_until_clients_gone(5s)) << "git was ended";
}

// The real limit, through the command: half a minute.
TEST_F(StalledPull, ThePullCommandStopsAfterThirtySecondsWithoutProgress) {
  const auto started = std::chrono::steady_clock::now();
  auto pull = start_on_w1("pull_git");
  ASSERT_EQ(pull.wait_for(90s), std::future_status::ready);
  EXPECT_EQ(pull.get(), "git pull made no progress for 30 seconds and was stopped.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(remote_.wait_until_clients_gone(5s));
}

TEST(WithoutProgressLines, KeepsOnlyWhatGitHadToSay) {
  struct Case {
    std::string err, kept;
  };
  for (const auto& [err, kept] : std::initializer_list<Case>{
           {"", ""},
           {"remote: Enumerating objects: 5, done.\nremote: Counting objects:  20% (1/5)\rremote: Counting objects: 100% "
            "(5/5), done.\nremote: Total 3 (delta 0), reused 0 (delta 0), pack-reused 0\nReceiving objects: 100% (3/3), "
            "done.\nfatal: refusing to merge unrelated histories\n",
            "fatal: refusing to merge unrelated histories\n"},
           {"Delta compression using up to 8 threads\nWriting objects:  50% (1/2)\rWriting objects: 100% (2/2), 210 "
            "bytes | 210.00 KiB/s, done.\nTo /tmp/origin.git\n ! [rejected]        HEAD -> main (fetch first)\nerror: "
            "failed to push some refs to '/tmp/origin.git'\nhint: Updates were rejected\n",
            "To /tmp/origin.git\n ! [rejected]        HEAD -> main (fetch first)\nerror: failed to push some refs to "
            "'/tmp/origin.git'\nhint: Updates were rejected\n"},
           {"remote: error: GH006: Protected branch update failed\nERROR: Repository not found.\n",
            "remote: error: GH006: Protected branch update failed\nERROR: Repository not found.\n"},
       }) {
    EXPECT_EQ(git::without_progress_lines(err), kept) << err;
  }
}

TEST(RepositoryLocks, OneLockPerPlaceOnDisk) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "repo/sub");
  std::filesystem::create_symlink(dir / "repo", dir / "link");
  auto held = git::lock_repository(dir / "repo");
  for (const auto& same : {dir / "repo/", dir / "link", dir / "repo/sub/.."}) {
    EXPECT_FALSE(git::try_lock_repository(same).has_value()) << same;
  }
  EXPECT_TRUE(git::try_lock_repository(dir / "repo/sub").has_value());
}

}  // namespace
