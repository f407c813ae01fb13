// Creating worktree workspaces and removing worktrees and whole workspaces, against real git repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/command_page.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"
#include "platform/process.h"
#include "workspaces/terminal.h"
#include "workspaces/worktree_journal.h"
#include "worktree_fixture.h"

namespace fs = std::filesystem;
using json = json_read::json;

namespace {

// The bridge is initialized from the repository's state, so w must stay declared first.
struct Page {
  testkit::WorktreeRepo w;
  testkit::CommandPage bridge{w.r.state};

  Result<commands::Value> call(const std::string& name, json args) { return bridge.call(name, std::move(args)); }
};

// A row counts as live when is_deleted is 0 or NULL. The result is false both when no row matches
// and when the query itself fails.
bool is_live_branch_row(const testkit::Registry& r, const std::string& workspace_id) {
  auto conn = r.db.connect();
  auto live = conn.query_text(
      "SELECT repo_id FROM branches WHERE workspace_id = ?1 AND (is_deleted = 0 OR is_deleted IS NULL)",
      workspace_id);
  return live && *live;
}

// Takes the workspaces mutex, so it must not be called while the caller already holds it.
std::size_t entry_count(const testkit::Registry& r) {
  std::lock_guard lock(r.state->workspaces_mutex);
  return r.state->workspaces.size();
}

}  // namespace

TEST(AddWorktree, CreatesTheWorktreeUnderHomeAndRegistersIt) {
  Page page;
  auto& w = page.w;
  ASSERT_TRUE(page.bridge.registry.problems().empty());
  // The blanks around the branch name are trimmed before use. The folder is named after the last
  // segment only, so feature/login goes to "login" while the entry's name keeps the full branch.
  auto added = page.call("add_worktree", {{"parentId", w.main.id}, {"branch", " feature/login "}});
  ASSERT_TRUE(added) << added.error();
  const fs::path folder = w.worktrees_dir() / "login";
  EXPECT_EQ((*added)["path"], folder.string());
  EXPECT_EQ((*added)["name"], "feature/login");
  EXPECT_EQ((*added)["worktree"], (json{{"branch", "feature/login"}, {"isPrimary", false}}));
  EXPECT_EQ((*added)["kind"], "worktree");
  EXPECT_EQ((*added)["parentId"], w.main.id);
  EXPECT_EQ((*added)["githubId"], "gh-1");
  EXPECT_EQ((*added)["connected"], false);

  // The blank after the path makes the match exact: without it, "login" would also be found in a
  // line for "login-2".
  EXPECT_NE(w.repo.git({"worktree", "list"}).find(folder.string() + " "), std::string::npos);
  EXPECT_EQ(testkit::run_git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature/login");
  // A new branch starts at the parent checkout's HEAD.
  EXPECT_EQ(testkit::run_git(folder, {"rev-parse", "HEAD"}), w.first_commit);

  // The new id has to turn up in the registry file and as a live branch row, and the cloud must
  // have been told about branches.
  const std::string id = (*added)["id"];
  EXPECT_TRUE(w.r.file().contains(id));
  EXPECT_TRUE(is_live_branch_row(w.r, id));
  auto calls = w.r.cloud.calls();
  EXPECT_TRUE(std::ranges::any_of(calls, [](const std::string& c) { return c.starts_with("branches:"); }));

  // A second branch whose last segment is the same gets the next free folder name.
  auto second = w.add("bugfix/login");
  EXPECT_EQ(second.path, (w.worktrees_dir() / "login-2").string());
}

TEST(AddWorktree, ChecksOutAnExistingLocalBranchWithoutMovingIt) {
  testkit::WorktreeRepo w;
  // The branch stays at the first commit while the main checkout moves on to "second". Finding
  // first_commit in the new worktree shows that the branch itself was checked out and not reset to
  // the parent's HEAD.
  w.repo.git({"branch", "existing"});
  w.repo.write("b.txt", "b\n");
  w.repo.commit_all("second");
  auto entry = w.add("existing");
  EXPECT_EQ(testkit::run_git(entry.path, {"rev-parse", "HEAD"}), w.first_commit);
  EXPECT_EQ(testkit::run_git(entry.path, {"rev-parse", "--abbrev-ref", "HEAD"}), "existing");
}

TEST(AddWorktree, InheritsTheParentsAgentAndExecutable) {
  types::AppSettings settings;
  settings.preferred_coding_agent = types::AgentProvider::Claude;
  testkit::WorktreeRepo w(settings);
  // Set on the parent before the worktree is added, since the new entry takes over the value the
  // parent has at that time.
  ASSERT_TRUE(workspaces::update_workspace_codex_bin(*w.r.state, w.main.id, "/opt/codex"));
  auto entry = w.add("x");
  EXPECT_EQ(entry.settings.agent_provider, types::AgentProvider::Claude);
  EXPECT_EQ(entry.codex_bin, "/opt/codex");
}

TEST(AddWorktree, RefusedRequestsChangeNothing) {
  testkit::WorktreeRepo w;
  struct Case {
    std::string parent;
    std::string branch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {w.main.id, " \t ", "Branch name is required."},
      // Refused before any git run: git would read these as options of the branch it creates.
      {w.main.id, "-D", "\"-D\" is not a valid branch name."},
      {w.main.id, "--detach", "\"--detach\" is not a valid branch name."},
      {w.main.id, "-f", "\"-f\" is not a valid branch name."},
      // git's own check takes these, and git then fails on them or reads them as something else.
      {w.main.id, std::string(300, 'b'), "Branch name is too long: 300 bytes (at most 200)."},
      {w.main.id, std::string(5000, 'b'), "Branch name is too long: 5000 bytes (at most 200)."},
      {w.main.id, "@", "\"@\" is not a valid branch name."},
      {w.main.id, "HEAD", "\"HEAD\" is not a valid branch name."},
      {w.main.id, "refs/heads/main", "\"refs/heads/main\" is not a valid branch name."},
      {w.main.id, "fix-\u202Egnp.exe", "\"fix-\u202Egnp.exe\" is not a valid branch name."},
      {w.main.id, "a\u2066b", "\"a\u2066b\" is not a valid branch name."},
      {"nope", "x", "parent workspace not found"},
      {w.primary_id, "x", "Cannot create a worktree from another worktree."},
  };
  // Taken after the fixture is set up, so that the comparisons below see only what the refused
  // calls did.
  const auto before = entry_count(w.r);
  for (const auto& c : cases) {
    auto added = workspaces::add_worktree(*w.r.state, {}, c.parent, c.branch);
    ASSERT_FALSE(added) << c.branch;
    EXPECT_EQ(added.error(), c.error);
  }
  EXPECT_EQ(entry_count(w.r), before);
  EXPECT_FALSE(w.branch_exists("x"));
  const std::string listed = w.repo.git({"worktree", "list", "--porcelain"});
  // In porcelain output each record starts with "worktree <path>". The main checkout's record
  // opens the text with no newline before it, so "\nworktree " can only come from a second
  // worktree.
  EXPECT_EQ(listed.find("\nworktree "), std::string::npos) << "no worktree was added: " << listed;

  // Both variables stay unset until the test ends. The parent and the branch name are valid here,
  // so the home directory is the only thing left to fail on.
  testkit::ScopedEnv no_home{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}};
  auto homeless = workspaces::add_worktree(*w.r.state, {}, w.main.id, "x");
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error(), "Unable to resolve home directory.");
  EXPECT_EQ(entry_count(w.r), before);
}

TEST(AddWorktree, GitFailureLeavesNoEntry) {
  testkit::WorktreeRepo w;
  // Git does not allow ".." in a branch name.
  auto added = workspaces::add_worktree(*w.r.state, {}, w.main.id, "bad..name");
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("not a valid branch name"), std::string::npos) << added.error();
  // The two entries are the workspace and its primary worktree, which were there before the call.
  EXPECT_EQ(w.r.file().size(), 2u);
}

TEST(AddWorktree, RunsTheRepositorysSetUpCommandsInTheNewFolder) {
  testkit::WorktreeRepo w;
  // The setup is stored per repository, so the key found for the parent also applies to the
  // worktree created from it.
  auto key = workspaces::get_repo_setup_key_for_workspace(*w.r.state, w.main.id);
  ASSERT_TRUE(key) << key.error();
  {
    // The block releases the settings lock before add_worktree runs, because that call needs the
    // same settings to find the commands.
    std::lock_guard lock(w.r.state->settings_mutex);
    w.r.state->settings.repo_branch_setup[*key].on_worktree_create = {{"echo made > marker.txt"}};
  }
  testkit::EventRecorder events;
  auto added = workspaces::add_worktree(*w.r.state, events.emitter(), w.main.id, "setup");
  ASSERT_TRUE(added) << added.error();
  // The two events are "running" and the result. Waiting for the second also ensures that the
  // command has ended before marker.txt is read.
  auto seen = events.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second["status"], "success");
  EXPECT_EQ(seen[1].second["workspaceId"], added->entry.id);
  EXPECT_EQ(testkit::read_file(fs::path(added->entry.path) / "marker.txt"), "made\n");
}

TEST(RemoveWorktree, DropsTheEntryAtOnceAndTheFolderSoonAfterKeepingTheBranch) {
  Page page;
  auto& w = page.w;
  auto entry = w.add("feature/gone");
  auto removed = page.call("remove_worktree", {{"id", entry.id}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, commands::Value(nullptr));
  // The entry must be gone from memory and from the file as soon as the call returns. The folder
  // and git's record may follow later, so those are polled.
  EXPECT_FALSE(w.entry(entry.id));
  EXPECT_FALSE(w.r.file().contains(entry.id));
  EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(entry.path); }));
  EXPECT_TRUE(testkit::eventually(
      [&] { return w.repo.git({"worktree", "list"}).find(entry.path) == std::string::npos; }));
  EXPECT_TRUE(w.branch_exists("feature/gone"));
  // Removing a worktree leaves its branch row live, whereas removing the whole workspace does not.
  EXPECT_TRUE(is_live_branch_row(w.r, entry.id));
}

TEST(RemoveWorktree, AFolderDeletedByHandIsNoErrorAndGitForgetsIt) {
  testkit::WorktreeRepo w;
  auto entry = w.add("handmade");
  fs::remove_all(entry.path);
  ASSERT_TRUE(workspaces::remove_worktree(*w.r.state, entry.id));
  EXPECT_FALSE(w.entry(entry.id));
  // git's record of the worktree goes too, so that its branch can be checked out again.
  EXPECT_TRUE(testkit::eventually(
      [&] { return w.repo.git({"worktree", "list"}).find(entry.path) == std::string::npos; }));
  // Git refuses to check out a branch that another worktree holds, so an attempt may fail at first
  // and is repeated until the stale record is gone.
  EXPECT_TRUE(testkit::eventually([&] { return w.repo.try_git({"checkout", "-q", "handmade"}).success(); }));
}

TEST(RemoveWorktree, RefusedRequestsTouchNothing) {
  testkit::WorktreeRepo w;
  types::WorkspaceEntry orphan = w.add("orphan");
  {
    // Breaks the link to the parent in memory only, which gives a worktree whose parent cannot be
    // found. The lock ends with the block, before the calls that work on the same map.
    std::lock_guard lock(w.r.state->workspaces_mutex);
    w.r.state->workspaces[orphan.id].parent_id = "missing-parent";
  }
  struct Case {
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nope", "workspace not found"},
      {w.main.id, "Not a worktree workspace."},
      {orphan.id, "worktree parent not found"},
      {w.primary_id, "Cannot remove the primary branch."},
  };
  for (const auto& c : cases) {
    auto removed = workspaces::remove_worktree(*w.r.state, c.id);
    ASSERT_FALSE(removed) << c.id;
    EXPECT_EQ(removed.error(), c.error);
  }
  // The primary entry shares the repository's own checkout, so a.txt there must survive along with
  // the orphan's folder.
  EXPECT_TRUE(w.entry(w.primary_id));
  EXPECT_TRUE(fs::exists(orphan.path));
  EXPECT_TRUE(fs::exists(w.repo.path() / "a.txt"));
}

// Uncommitted work in a worktree is never deleted without the caller saying the user agreed: the removal is
// refused with what would be lost, the folder and entry stay, and `force` removes it after all.
TEST(RemoveWorktree, UncommittedWorkIsRefusedUnlessForcedAndTheCheckNamesIt) {
  // The name becomes part of the branch, "work/<name>", and labels failures. `dirty` puts the
  // worktree into the tested state, the counts are what the check must report, and `error` is the
  // refusal text after the quoted branch name.
  struct Case {
    std::string name;
    std::function<void(const fs::path&, testkit::WorktreeRepo&)> dirty;
    std::size_t changed, unreachable;
    std::string error;
  };
  const auto write = [](const fs::path& folder, const std::string& name, const std::string& text) {
    std::ofstream(folder / name) << text;
  };
  // The first two cases count files, tracked or not, and also cover the singular and plural
  // wording. The third commits its file on a detached HEAD: no file is left uncommitted, so
  // changed is 0, but no branch reaches the commit, so unreachable is 1.
  const std::vector<Case> cases = {
      {"modified", [&](const fs::path& f, auto&) { write(f, "a.txt", "changed\n"); }, 1, 0,
       "has 1 uncommitted file that removing its worktree would delete. Nothing was removed."},
      {"untracked", [&](const fs::path& f, auto&) { write(f, "new.txt", "x\n"); write(f, "b.txt", "y\n"); }, 2, 0,
       "has 2 uncommitted files that removing its worktree would delete. Nothing was removed."},
      {"detached", [&](const fs::path& f, auto&) {
         testkit::run_git(f, {"checkout", "-q", "--detach"});
         write(f, "c.txt", "c\n");
         testkit::run_git(f, {"add", "c.txt"});
         testkit::run_git(f, {"commit", "-q", "-m", "loose"});
       }, 0, 1, "has 1 commit on no branch that removing its worktree would delete. Nothing was removed."},
  };
  for (const auto& c : cases) {
    Page page;
    auto& w = page.w;
    auto entry = w.add("work/" + c.name);
    c.dirty(entry.path, w);

    auto check = page.call("check_worktree_removal", {{"id", entry.id}});
    ASSERT_TRUE(check) << c.name << ": " << check.error();
    EXPECT_EQ((*check)["changedFiles"], c.changed) << c.name;
    EXPECT_EQ((*check)["unreachableCommits"], c.unreachable) << c.name;
    // The check still gives the entry's branch in the detached case, where HEAD is on no branch.
    EXPECT_EQ((*check)["branch"], "work/" + c.name) << c.name;

    auto refused = page.call("remove_worktree", {{"id", entry.id}});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), "\"work/" + c.name + "\" " + c.error) << c.name;
    // An explicit false must behave exactly like leaving `force` out.
    EXPECT_EQ(page.call("remove_worktree", {{"id", entry.id}, {"force", false}}).error(), refused.error()) << c.name;
    // Folders are deleted after the call has returned, so a deletion started by mistake gets time
    // to show before the folder is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(w.entry(entry.id)) << c.name;
    EXPECT_TRUE(fs::exists(entry.path)) << c.name;
    if (c.name != "detached") {
      EXPECT_TRUE(fs::exists(fs::path(entry.path) / "a.txt")) << c.name;
    }

    auto forced = page.call("remove_worktree", {{"id", entry.id}, {"force", true}});
    ASSERT_TRUE(forced) << c.name << ": " << forced.error();
    EXPECT_FALSE(w.entry(entry.id)) << c.name;
    EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(entry.path); })) << c.name;
  }
}

TEST(RemoveWorktree, CleanWorktreeNeedsNoForceAndItsUnpushedCommitsAreReportedAsKept) {
  Page page;
  auto& w = page.w;
  // The remote gives the check something to compare the branch with when it counts unpushed
  // commits.
  w.add_remote("origin");
  auto entry = w.add("clean");
  // The empty commit changes no file and sits on the branch "clean". It is therefore unpushed but
  // not unreachable, and it outlives the worktree because the branch is kept.
  testkit::run_git(entry.path, {"commit", "-q", "--allow-empty", "-m", "local only"});
  auto check = page.call("check_worktree_removal", {{"id", entry.id}});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)["changedFiles"], 0);
  EXPECT_EQ((*check)["unreachableCommits"], 0);
  EXPECT_EQ((*check)["unpushedCommits"], 1);
  ASSERT_TRUE(page.call("remove_worktree", {{"id", entry.id}}));
  EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(entry.path); }));
  EXPECT_TRUE(w.branch_exists("clean"));
}

TEST(RemoveWorkspace, ADirtyChildWorktreeRefusesTheWholeRemovalUnlessForced) {
  Page page;
  auto& w = page.w;
  auto clean = w.add("clean");
  auto dirty = w.add("dirty");
  std::ofstream(fs::path(dirty.path) / "notes.txt") << "keep me\n";
  // The repository's own checkout is never removed, so its changes are no loss.
  std::ofstream(w.repo.path() / "scratch.txt") << "mine\n";

  // Asked about the parent workspace, the check covers its child worktrees and puts the child's
  // branch before each path. scratch.txt in the repository's own checkout is not counted, so the
  // total is 1.
  auto check = page.call("check_worktree_removal", {{"id", w.main.id}});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)["changedFiles"], 1);
  EXPECT_EQ((*check)["changedPaths"], json::array({"dirty: notes.txt"}));

  auto refused = page.call("remove_workspace", {{"id", w.main.id}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "\"dirty\" has 1 uncommitted file that removing its worktree would delete. Nothing was removed.");
  // The four entries are the workspace, its primary worktree, "clean" and "dirty". One dirty child
  // holds back the whole removal, so the clean one must still be there too.
  EXPECT_EQ(entry_count(w.r), 4u);
  EXPECT_TRUE(is_live_branch_row(w.r, dirty.id));
  EXPECT_TRUE(fs::exists(clean.path));

  // With force the dirty child's folder goes, notes.txt included, but the repository's own
  // uncommitted file has to stay.
  ASSERT_TRUE(page.call("remove_workspace", {{"id", w.main.id}, {"force", true}}));
  EXPECT_EQ(entry_count(w.r), 0u);
  EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(dirty.path); }));
  EXPECT_EQ(w.repo.read("scratch.txt"), "mine\n");
}

TEST(RemoveWorkspace, RemovesEveryChildButNeverTheRepositoryItself) {
  Page page;
  auto& w = page.w;
  auto child = w.add("child");
  // Both the added child and the primary entry are worktrees, and this command turns them away
  // before it removes anything.
  EXPECT_EQ(page.call("remove_workspace", {{"id", child.id}}).error(), "Use remove_worktree for worktree agents.");
  EXPECT_EQ(page.call("remove_workspace", {{"id", w.primary_id}}).error(), "Use remove_worktree for worktree agents.");
  EXPECT_EQ(page.call("remove_workspace", {{"id", "nope"}}).error(), "workspace not found");

  auto removed = page.call("remove_workspace", {{"id", w.main.id}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(entry_count(w.r), 0u);
  EXPECT_TRUE(w.r.file().empty());
  // Unlike remove_worktree, this also ends the branch rows, the primary one included.
  EXPECT_FALSE(is_live_branch_row(w.r, child.id));
  EXPECT_FALSE(is_live_branch_row(w.r, w.primary_id));
  EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(child.path); }));
  EXPECT_TRUE(w.branch_exists("child"));
  EXPECT_EQ(w.repo.read("a.txt"), "a\n");
}

// Agent sessions of removed workspaces are stopped before the entries go, and none is left running.
TEST(RemoveWorktree, StopsTheAgentSessionsOfWhatIsRemoved) {
  testkit::AgentRepo agents;
  auto& w = agents.w;
  const auto& host = agents.host;
  auto first = w.add("first");
  auto second = w.add("second");

  // The process id has to be read while the session exists, because removal drops the session from
  // the runtime.
  auto pid_of = [&](const std::string& id) { return testkit::session_pid(*w.r.state, id); };
  ASSERT_TRUE(agents::ensure_session(first.id, *w.r.state, host));
  const pid_t first_pid = pid_of(first.id);
  ASSERT_TRUE(workspaces::remove_worktree(*w.r.state, first.id));
  EXPECT_TRUE(testkit::process_gone(first_pid));
  EXPECT_FALSE(agents::runtime(*w.r.state).sessions.contains(first.id));

  ASSERT_TRUE(agents::ensure_session(second.id, *w.r.state, host));
  ASSERT_TRUE(agents::ensure_session(w.main.id, *w.r.state, host));
  const pid_t second_pid = pid_of(second.id);
  const pid_t main_pid = pid_of(w.main.id);
  // One call has to stop two sessions: that of the remaining worktree and that of the workspace
  // itself.
  ASSERT_TRUE(workspaces::remove_workspace(*w.r.state, w.main.id));
  EXPECT_TRUE(testkit::process_gone(second_pid));
  EXPECT_TRUE(testkit::process_gone(main_pid));
  EXPECT_TRUE(agents::runtime(*w.r.state).sessions.empty());
  // With the entry gone no agent command can start a session for it again.
  EXPECT_EQ(agents::ensure_session(second.id, *w.r.state, host).error(), "workspace not found");
  EXPECT_TRUE(testkit::eventually([&] { return !fs::exists(second.path); }));
}

// Removing a workspace ends the shells of its terminals and those of its worktrees; other terminals live on.
TEST(RemoveWorkspace, ClosesTheTerminalsOfWhatIsRemoved) {
  // Pins SHELL, so that the test does not depend on the shell of whoever runs it.
  testkit::ScopedEnv shell("SHELL", "/bin/sh");
  Page page;
  auto& w = page.w;
  auto kept = w.add("kept");
  auto gone = w.add("gone");
  AppState& state = *w.r.state;
  events::SharedEventSink sink = std::make_shared<testkit::RecordingSink>();
  // Opens a terminal named "t" of 80 by 24 and returns the pid of its shell. The runtime files it
  // under "<workspace id>:t". The runtime's mutex is taken only after terminal_open has returned
  // and is held just for the lookup.
  auto shell_of = [&](const std::string& workspace_id) -> pid_t {
    auto opened = terminal::terminal_open(state, sink, workspace_id, "t", 80, 24);
    EXPECT_TRUE(opened) << opened.error();
    std::lock_guard lock(terminal::runtime(state).mutex);
    return terminal::runtime(state).terminals.at(workspace_id + ":t")->pty->pid();
  };
  const pid_t main_shell = shell_of(w.main.id);
  const pid_t kept_shell = shell_of(kept.id);
  const pid_t gone_shell = shell_of(gone.id);

  ASSERT_TRUE(workspaces::remove_worktree(state, gone.id));
  EXPECT_TRUE(testkit::process_gone(gone_shell));
  // The sibling's shell must outlive the first removal and end only when the parent workspace
  // goes.
  EXPECT_FALSE(testkit::process_gone(kept_shell));

  ASSERT_TRUE(workspaces::remove_workspace(state, w.main.id));
  EXPECT_TRUE(testkit::process_gone(main_shell));
  EXPECT_TRUE(testkit::process_gone(kept_shell));
  // The map is shared with the terminal runtime, so it is read under the lock even though no
  // terminal should be left.
  std::lock_guard lock(terminal::runtime(state).mutex);
  EXPECT_TRUE(terminal::runtime(state).terminals.empty());
}

// A removal that the killed run's git is still carrying out when the next start resumes it (a large checkout takes
// a while to delete) is finished at that start, not failed on the files that git deletes meanwhile.
TEST(WorktreeJournal, AResumedRemovalFinishesWhileTheKilledRunsGitStillDeletes) {
  testkit::WorktreeRepo w;
  // Spreads the 4000 files over 40 folders of 100 each, so file 45 goes to d5. That many files
  // keep git's deletion going long enough for the resume to overlap with it.
  for (int i = 0; i < 4000; ++i) w.repo.write("files/d" + std::to_string(i % 40) + "/f" + std::to_string(i), "x\n");
  w.repo.commit_all("many files");
  // Derived from the state's own workspaces path, so that resume(), which is given only the state,
  // works on the journal written here.
  const fs::path journal = workspaces::worktree_journal::journal_path(w.r.state->workspaces_path);
  // The delay grows from 0 to 25 ms in steps of 5, so each round meets git's deletion at a
  // different point.
  for (int round = 0; round < 6; ++round) {
    const fs::path folder = w.r.dir / ("half-" + std::to_string(round));
    w.repo.git({"worktree", "add", "--quiet", "-b", "half-" + std::to_string(round), folder.string()});
    // Written before git starts, this leaves the journal as a run killed in the middle of a
    // removal would.
    ASSERT_TRUE(workspaces::worktree_journal::begin(journal, workspaces::worktree_journal::Action::Remove, {folder},
                                                    w.repo.path()));
    // Plays the part of the git process that outlived its run. It uses `folder` by reference,
    // which is valid because the thread is joined within the same round.
    std::thread orphan([&] {
      (void)process::run({.program = "git", .args = {"worktree", "remove", "--force", folder.string()},
                          .cwd = w.repo.path()});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    // Captures what the resume logs, so that a failed round can show it.
    testing::internal::CaptureStderr();
    workspaces::worktree_journal::resume(*w.r.state);
    const std::string log = testing::internal::GetCapturedStderr();
    // No fatal assertion may come between starting the thread and this join: leaving the scope
    // with a joinable thread ends the whole program. Joining before the checks also means that git
    // is done when the folder and the list are read.
    orphan.join();
    // The journal file disappears only once nothing is left to resume, so its absence shows that
    // the removal was finished.
    EXPECT_FALSE(fs::exists(journal)) << "round " << round << ": " << log;
    EXPECT_FALSE(fs::exists(folder)) << "round " << round;
    EXPECT_EQ(w.repo.git({"worktree", "list"}).find(folder.string()), std::string::npos) << "round " << round;
    // Clears what a failed round may have left, so that the next one starts without an old folder
    // or journal.
    fs::remove_all(folder);
    fs::remove(journal);
  }
}
