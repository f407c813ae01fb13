// Renaming a worktree's branch and folder, restarting its agent, and carrying the rename to the remote.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/command_page.h"
#include "worktree_fixture.h"

namespace fs = std::filesystem;
using json = json_read::json;

namespace {

// The default host is enough where no agent runs; the restart test passes a host that can start
// one.
Result<types::WorkspaceInfo> rename(testkit::WorktreeRepo& w, const std::string& id, const std::string& branch,
                                    const agents::AgentHost& host = {}) {
  return workspaces::rename_worktree(*w.r.state, host, id, branch);
}

bool remote_has(const testkit::GitRepo& remote, const std::string& branch) {
  // try_git hands back the exit code, so a missing branch is an answer and not an error. With
  // --verify and the full ref the match is exact: "side" is not found through "side-named".
  return remote.try_git({"show-ref", "--verify", "-q", "refs/heads/" + branch}).exit_code == 0;
}

// A worktree on `branch` renamed locally to `renamed`, as the page does before the upstream step.
types::WorkspaceEntry renamed_worktree(testkit::WorktreeRepo& w, const std::string& branch, const std::string& renamed,
                                       const std::optional<std::string>& pushed_to = std::nullopt) {
  auto entry = w.add(branch);
  // Pushed before the rename, so the remote keeps the old name, and -u records it as the upstream.
  if (pushed_to) testkit::run_git(entry.path, {"push", "-q", "-u", *pushed_to, branch});
  auto info = rename(w, entry.id, renamed);
  // An exception ends the calling test as failed; ASSERT is not possible in a function that
  // returns a value.
  if (!info) throw std::runtime_error(info.error());
  return info->entry;
}

}  // namespace

TEST(RenameWorktree, TakenNameGetsTheNextSuffixForBranchAndFolder) {
  testkit::WorktreeRepo w;
  testkit::CommandPage page(w.r.state);
  auto entry = w.add("feature/login");
  // The wanted name is taken by a plain branch without a worktree, which is enough to call for a
  // suffix.
  w.repo.git({"branch", "feature/new"});
  auto answered = page.call("rename_worktree", {{"id", entry.id}, {"branch", " feature/new "}});
  ASSERT_TRUE(answered) << answered.error();
  // The folder is named after the last part of the final branch name, so "feature/new-2" gives
  // "new-2" and the suffix appears in both.
  const fs::path folder = w.worktrees_dir() / "new-2";
  EXPECT_EQ((*answered)["name"], "feature/new-2");
  EXPECT_EQ((*answered)["worktree"]["branch"], "feature/new-2");
  EXPECT_EQ((*answered)["path"], folder.string());
  EXPECT_EQ((*answered)["connected"], false);
  // No agent ran before the rename, so none may be started by it.
  EXPECT_FALSE(agents::runtime(*w.r.state).sessions.contains(entry.id));

  EXPECT_EQ(testkit::run_git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature/new-2");
  EXPECT_FALSE(fs::exists(entry.path));
  EXPECT_FALSE(w.branch_exists("feature/login"));
  // The blank after the path marks its end in git's list; without it "new-2" would also match a
  // folder such as "new-20".
  EXPECT_NE(w.repo.git({"worktree", "list"}).find(folder.string() + " "), std::string::npos);
  EXPECT_EQ(w.r.file().at(entry.id), w.entry(entry.id));
  EXPECT_EQ(w.r.file().at(entry.id).path, folder.string());
}

TEST(RenameWorktree, RenamesTheBranchTheFolderHoldsNow) {
  testkit::WorktreeRepo w;
  auto entry = w.add("feature/first");
  // Switched outside the application: the entry still says feature/first.
  testkit::run_git(entry.path, {"checkout", "-q", "-b", "feature/second"});
  // The branch must be read from the checkout. Going by the stored entry would rename
  // feature/first and leave the folder on feature/second.
  auto info = rename(w, entry.id, "feature/renamed");
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(w.branch_exists("feature/first")) << "the branch the worktree left is not touched";
  EXPECT_FALSE(w.branch_exists("feature/second"));
  EXPECT_EQ(testkit::run_git(info->entry.path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature/renamed");
}

TEST(RenameWorktree, ANameForTheSameFolderOnlyRenamesTheBranch) {
  testkit::WorktreeRepo w;
  auto entry = w.add("feature/login");
  auto info = rename(w, entry.id, "bugfix/login");
  ASSERT_TRUE(info) << info.error();
  // Both names end in "login", so the wanted folder is the one the worktree already has. It must
  // not count as taken, which would give "login-2".
  EXPECT_EQ(info->entry.path, entry.path);
  EXPECT_EQ(testkit::run_git(entry.path, {"rev-parse", "--abbrev-ref", "HEAD"}), "bugfix/login");
}

TEST(RenameWorktree, ARefusedMoveRestoresTheBranchName) {
  testkit::WorktreeRepo w;
  auto entry = w.add("locked");
  // Git refuses to move a locked worktree but still renames its branch, so the request fails
  // halfway and the branch needs its old name back.
  w.repo.git({"worktree", "lock", entry.path});
  auto info = rename(w, entry.id, "moved");
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().find("locked"), std::string::npos) << info.error();
  EXPECT_TRUE(w.branch_exists("locked"));
  EXPECT_FALSE(w.branch_exists("moved"));
  // The entry must be unchanged in memory and on disk, so that it still agrees with the folder and
  // branch that git has.
  EXPECT_EQ(w.entry(entry.id), entry);
  EXPECT_EQ(w.r.file().at(entry.id), entry);
  EXPECT_EQ(testkit::run_git(entry.path, {"rev-parse", "--abbrev-ref", "HEAD"}), "locked");
}

TEST(RenameWorktree, RefusedRequestsChangeNothing) {
  testkit::WorktreeRepo w;
  auto entry = w.add("feature");
  auto bare = w.add("bare");
  {
    std::lock_guard lock(w.r.state->workspaces_mutex);
    // Takes the metadata away in memory to reach the check for it. The block ends before the
    // renames, so the lock is not held across them.
    w.r.state->workspaces[bare.id].worktree.reset();
  }
  struct Case {
    std::string id;
    std::string branch;
    std::string error;
  };
  // The last row shows that the name is trimmed before it is compared with the present one.
  const std::vector<Case> cases = {
      {entry.id, "  ", "Branch name is required."},
      {"nope", "x", "workspace not found"},
      {w.main.id, "x", "Not a worktree workspace."},
      {w.primary_id, "x", "Cannot rename the primary branch."},
      {bare.id, "x", "worktree metadata missing"},
      {entry.id, " feature ", "Branch name is unchanged."},
  };
  for (const auto& c : cases) {
    auto info = rename(w, c.id, c.branch);
    ASSERT_FALSE(info) << c.id << " " << c.branch;
    EXPECT_EQ(info.error(), c.error);
  }
  // A name git refuses is never read as an option.
  auto dashed = rename(w, entry.id, "-D");
  ASSERT_FALSE(dashed);
  EXPECT_NE(dashed.error().find("not a valid branch name"), std::string::npos) << dashed.error();
  // For git branch, -D is the option that deletes by force, so the branch still being there shows
  // it was taken as a name.
  EXPECT_TRUE(w.branch_exists("feature"));
  EXPECT_EQ(w.entry(entry.id), entry);
}

TEST(RenameWorktree, RestartsARunningAgentInTheNewFolder) {
  testkit::AgentRepo agents;
  auto& w = agents.w;
  const auto& host = agents.host;
  auto entry = w.add("agent");
  // Looks the session up anew at each call, so after a restart it gives the new process and not a
  // remembered one.
  auto pid_of = [&] { return testkit::session_pid(*w.r.state, entry.id); };
  ASSERT_TRUE(agents::ensure_session(entry.id, *w.r.state, host));
  const pid_t old_pid = pid_of();

  auto info = rename(w, entry.id, "renamed", host);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->connected);
  EXPECT_TRUE(testkit::process_gone(old_pid));
  const pid_t new_pid = pid_of();
  // Zero would mean that there is no process to look at, so this is checked before the /proc path
  // is built from it.
  ASSERT_NE(new_pid, 0);
  EXPECT_NE(new_pid, old_pid);
  // The link shows the directory the process really runs in, which must be the moved folder.
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", new_pid)), fs::path(info->entry.path));

  // A start that fails after the rename leaves the rename standing and the workspace without an agent.
  {
    std::lock_guard lock(w.r.state->settings_mutex);
    // A path in the test's own folder that was not created, so the next agent start is bound to
    // fail.
    w.r.state->settings.codex_bin = (w.r.dir / "no-such-codex").string();
  }
  auto again = rename(w, entry.id, "again", host);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->connected);
  // The running agent is stopped for the move even though its successor cannot start.
  EXPECT_TRUE(testkit::process_gone(new_pid));
  EXPECT_EQ(w.entry(entry.id)->worktree->branch, "again");
}

TEST(RenameWorktreeUpstream, MovesThePushedBranchOnOriginAndTracksIt) {
  testkit::WorktreeRepo w;
  auto origin = w.add_remote("origin");
  auto entry = renamed_worktree(w, "feature/old", "feature/new", "origin");
  testkit::CommandPage page(w.r.state);
  auto answered = page.call("rename_worktree_upstream",
                            {{"id", entry.id}, {"oldBranch", " feature/old "}, {"newBranch", "feature/new"}});
  ASSERT_TRUE(answered) << answered.error();
  // The command has no result to give; success is answered as null.
  EXPECT_EQ(*answered, commands::Value(nullptr));
  EXPECT_TRUE(remote_has(origin, "feature/new"));
  EXPECT_FALSE(remote_has(origin, "feature/old"));
  // "@{u}" stands for the upstream of the branch, so a later push or pull from the worktree uses
  // the new name.
  EXPECT_EQ(testkit::run_git(entry.path, {"rev-parse", "--abbrev-ref", "feature/new@{u}"}), "origin/feature/new");
}

// Where the old branch is on a remote, the new one goes there and the old one is deleted; a branch that was never
// pushed goes to "origin" and nothing is deleted.
TEST(RenameWorktreeUpstream, PushesToTheRemoteThatHasTheOldBranch) {
  struct Case {
    std::optional<std::string> pushed_to;
    std::string remote;
  };
  // Both remotes exist in all three rows, so the choice depends on where "side" was pushed. The
  // "backup" row shows that "origin" is not simply preferred.
  for (const auto& c : {Case{std::nullopt, "origin"}, Case{"backup", "backup"}, Case{"origin", "origin"}}) {
    testkit::WorktreeRepo w;
    auto origin = w.add_remote("origin");
    auto backup = w.add_remote("backup");
    auto entry = renamed_worktree(w, "side", "side-named", c.pushed_to);
    ASSERT_TRUE(workspaces::rename_worktree_upstream(*w.r.state, entry.id, "side", "side-named"));
    const auto& target = c.remote == "origin" ? origin : backup;
    const auto& other = c.remote == "origin" ? backup : origin;
    EXPECT_TRUE(remote_has(target, "side-named")) << c.remote;
    EXPECT_FALSE(remote_has(target, "side")) << c.remote;
    EXPECT_FALSE(remote_has(other, "side-named")) << c.remote;
    // The deletion must be limited to the old name; other branches on that remote stay.
    EXPECT_TRUE(remote_has(target, "main"));
    EXPECT_EQ(testkit::run_git(entry.path, {"rev-parse", "--abbrev-ref", "side-named@{u}"}), c.remote + "/side-named");
  }
}

// The old name comes from the caller; a remote branch that was never a name of this worktree's branch
// is never deleted, and nothing is pushed.
TEST(RenameWorktreeUpstream, NeverDeletesABranchTheWorktreeDidNotHave) {
  testkit::WorktreeRepo w;
  auto origin = w.add_remote("origin");
  // Creates "release" on the remote from main without any worktree having had a branch of that
  // name.
  w.repo.git({"push", "-q", "origin", "main:release"});
  auto entry = renamed_worktree(w, "mine", "mine-named", "origin");
  auto other = w.add("other");

  // The first pair names a branch that no worktree had. The second names one that was real, but it
  // belonged to the other worktree, so the check has to go by worktree and not just by name.
  for (const auto& [id, old_branch] : {std::pair{entry.id, std::string("release")}, {other.id, std::string("mine")}}) {
    auto pushed = workspaces::rename_worktree_upstream(*w.r.state, id, old_branch, "mine-named");
    ASSERT_FALSE(pushed) << old_branch;
    EXPECT_EQ(pushed.error(), "Branch " + old_branch + " is not a former name of this worktree's branch mine-named.");
  }
  EXPECT_TRUE(remote_has(origin, "release"));
  EXPECT_TRUE(remote_has(origin, "mine"));
  // The refusal has to come before the push, or the new name would already be on the remote.
  EXPECT_FALSE(remote_has(origin, "mine-named"));
}

TEST(RenameWorktreeUpstream, RefusedRequests) {
  testkit::WorktreeRepo w;
  auto lonely = renamed_worktree(w, "lonely", "lonely-named");  // before any remote exists
  w.add_remote("origin");
  // "taken" exists on the remote but not as a local branch, so the rename below gets the name
  // without a suffix and the clash appears only at the upstream step.
  w.repo.git({"push", "-q", "origin", "main:taken"});
  auto entry = renamed_worktree(w, "pre", "taken");

  struct Case {
    std::string id, old_branch, new_branch, error;
  };
  // The rows go from the text checks through the entry to git itself. The third shows that names
  // are trimmed before they are compared.
  const std::vector<Case> cases = {
      {entry.id, " ", "taken", "Branch name is required."},
      {entry.id, "pre", "", "Branch name is required."},
      {entry.id, "taken", " taken ", "Branch name is unchanged."},
      {"nope", "pre", "taken", "workspace not found"},
      {w.main.id, "pre", "taken", "Not a worktree workspace."},
      {entry.id, "pre", "absent", "Local branch not found."},
      {entry.id, "pre", "taken", "Remote branch already exists."},
  };
  for (const auto& c : cases) {
    auto pushed = workspaces::rename_worktree_upstream(*w.r.state, c.id, c.old_branch, c.new_branch);
    ASSERT_FALSE(pushed) << c.id << " " << c.old_branch << " " << c.new_branch;
    EXPECT_EQ(pushed.error(), c.error);
  }

  // Removed only after the table has run, since its last row needs the remote.
  w.repo.git({"remote", "remove", "origin"});
  auto no_remote = workspaces::rename_worktree_upstream(*w.r.state, lonely.id, "lonely", "lonely-named");
  ASSERT_FALSE(no_remote);
  EXPECT_EQ(no_remote.error(), "No git remote configured for this worktree.");
}
