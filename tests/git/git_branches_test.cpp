/*
 * Runs the listing, checkout and creation of branches against real repositories, then looks at
 * HEAD, the files, the status and the workspace entries that are left. The fixture gives its tests
 * a repository with two branches, main and other. Where a branch must be held elsewhere, a test
 * adds a linked worktree with git, and adds a workspace entry to state_ if the application is
 * meant to know of it. The tests at the end do without the fixture: they cover a repository with
 * no commits, the wording of checkout errors and the rules for branch names.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage.h"

#include "git/git_branches.h"
#include "workspace_repo_fixture.h"

namespace {

using git::BranchInfo;
using git2test::WorkspaceRepo;
using Branches = std::vector<BranchInfo>;

// The commit time, in seconds, that the list test expects for main; the commit on other is
// expected 60 seconds later. The JSON answer in that test spells out both numbers, so they have to
// change together.
constexpr int64_t kFirstCommitTime = 1'704'067'200;

// Going from main to other has to rewrite a.txt, add other-only.txt and delete main-only.txt, so
// one checkout covers the three ways a working tree can change.
class GitBranches : public WorkspaceRepo {
 protected:
  // main: a.txt and main-only.txt; "other": a.txt changed and other-only.txt.
  void SetUp() override {
    repo_.write("a.txt", "main\n");
    repo_.write("main-only.txt", "m\n");
    repo_.commit_all("main");
    repo_.git({"checkout", "--quiet", "-b", "other"});
    repo_.remove("main-only.txt");
    repo_.write("a.txt", "other\n");
    repo_.write("other-only.txt", "o\n");
    repo_.commit_all("other");
    // The tests start on main, which makes other free to be checked out.
    repo_.git({"checkout", "--quiet", "main"});
  }
  // Reads the name HEAD points to, not the commit, so two branches at the same commit can be told
  // apart. The command fails when HEAD is detached.
  std::string head_ref() { return repo_.git({"symbolic-ref", "HEAD"}); }
  // A linked worktree on a new branch `branch`, made with git outside the application.
  std::filesystem::path add_linked_worktree(const std::string& branch) {
    // A running number names the folder, so the slash in a branch such as feature/a does not end
    // up in the path.
    auto path = data_.path() / ("wt-" + std::to_string(++worktrees_));
    // The new branch starts at the current HEAD. Called while main is checked out, it gives
    // feature/a the commit time of main, which the list test relies on.
    repo_.git({"worktree", "add", "--quiet", "-b", branch, path.string()});
    return path;
  }
  int worktrees_ = 0;
};

TEST_F(GitBranches, CheckoutSwitchesTheWorkingTreeAndIndex) {
  ASSERT_TRUE(git::checkout_git_branch(*state_, "w1", "other"));
  EXPECT_EQ(head_ref(), "refs/heads/other");
  EXPECT_EQ(repo_.read("a.txt"), "other\n");
  EXPECT_TRUE(std::filesystem::exists(repo_ / "other-only.txt"));
  EXPECT_FALSE(std::filesystem::exists(repo_ / "main-only.txt"));
  // An index still describing main would show up here as staged changes, even with the right files
  // on disk.
  EXPECT_EQ(status(), "");

  // Back again, carrying an unrelated local change along as git does.
  repo_.write("other-only.txt", "edited\n");
  auto refused = git::checkout_git_branch(*state_, "w1", "main");
  ASSERT_FALSE(refused.has_value()) << "the file does not exist on main: the change would be lost";
  EXPECT_EQ(refused.error(), "1 conflict prevents checkout");
  EXPECT_EQ(head_ref(), "refs/heads/other") << "a refused checkout leaves HEAD";
  EXPECT_EQ(repo_.read("other-only.txt"), "edited\n");
  // The blank in the first column says that nothing was staged, so the refusal left the index
  // alone as well.
  EXPECT_EQ(status(), " M other-only.txt");
}

TEST_F(GitBranches, CheckoutOfTheCurrentOrAMissingBranchChangesNothing) {
  // The edit would be lost if checking out the current branch wrote the files again.
  repo_.write("a.txt", "local\n");
  ASSERT_TRUE(git::checkout_git_branch(*state_, "w1", "main"));
  EXPECT_EQ(repo_.read("a.txt"), "local\n");

  struct Case {
    std::string name;
    std::string error;
  };
  // The second name is refused for its form, with another error than a well-formed name that has
  // no branch.
  for (const auto& [name, error] : std::vector<Case>{
           {"nope", "reference 'refs/heads/nope' not found"},
           {"../config", "the given reference name 'refs/heads/../config' is not valid"},
       }) {
    auto missing = git::checkout_git_branch(*state_, "w1", name);
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_EQ(missing.error(), error);
    EXPECT_EQ(head_ref(), "refs/heads/main");
    EXPECT_EQ(status(), " M a.txt");
  }
}

TEST_F(GitBranches, ABranchHeldByAnotherWorktreeIsRefusedWithTheSidebarSentence) {
  const auto held_path = add_linked_worktree("feature/a");
  add_linked_worktree("outside");
  // Only feature/a gets a workspace entry. The worktree of "outside" is known to git alone, and
  // that difference picks the sentence.
  state_->workspaces.emplace("wa", git2test::worktree_workspace("wa", held_path, "w1", "feature/a"));

  struct Case {
    std::string branch;
    std::string error;
  };
  for (const auto& [branch, error] : std::vector<Case>{
           {"feature/a", "\"feature/a\" is already open in the sidebar. Select it there to switch branches."},
           {"outside", "\"outside\" is already checked out in another worktree. Open it from the sidebar instead."},
       }) {
    auto refused = git::checkout_git_branch(*state_, "w1", branch);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), error);
    EXPECT_EQ(head_ref(), "refs/heads/main");
    EXPECT_EQ(status(), "");
  }
}

// The list is sorted newest first and drops the branches held by other worktree entries of the
// same main workspace, but keeps the asker's own. For w1 that removes feature/a and feature/b; for
// wa it removes feature/b and main, which wp holds, and keeps feature/a.
TEST_F(GitBranches, ListLeavesOutBranchesOtherWorktreeWorkspacesHold) {
  const auto path_a = add_linked_worktree("feature/a");
  const auto path_b = add_linked_worktree("feature/b");
  repo_.git({"branch", "lonely", "other"});
  auto& map = state_->workspaces;
  map.emplace("wa", git2test::worktree_workspace("wa", path_a, "w1", "feature/a"));
  map.emplace("wb", git2test::worktree_workspace("wb", path_b, "w1", "feature/b"));
  auto primary = git2test::worktree_workspace("wp", repo_.path(), "w1", "main");
  // The primary entry stands for the main checkout itself, so its hold on main must not remove
  // main from the list of w1.
  primary.worktree->is_primary = true;
  map.emplace("wp", primary);
  // This entry claims "other" but belongs to another main workspace, so the branch has to stay in
  // both lists.
  map.emplace("elsewhere", git2test::worktree_workspace("elsewhere", path_a, "another-main", "other"));

  // "other" and "lonely" share the later commit; equal times keep the listing order.
  const int64_t main_time = kFirstCommitTime;
  const int64_t other_time = kFirstCommitTime + 60;
  auto for_main = git::list_git_branches(*state_, "w1");
  ASSERT_TRUE(for_main.has_value()) << for_main.error();
  EXPECT_EQ(*for_main, (Branches{{"lonely", other_time}, {"other", other_time}, {"main", main_time}}));
  auto for_a = git::list_git_branches(*state_, "wa");
  ASSERT_TRUE(for_a.has_value()) << for_a.error();
  EXPECT_EQ(*for_a, (Branches{{"lonely", other_time}, {"other", other_time}, {"feature/a", main_time}}));

  // The same rule through the named command: wb sees its own feature/b, but neither feature/a nor
  // main.
  EXPECT_EQ(call("list_git_branches", {{"workspaceId", "wb"}}),
            R"({"branches":[{"last_commit":1704067260,"name":"lonely"},{"last_commit":1704067260,"name":"other"},)"
            R"({"last_commit":1704067200,"name":"feature/b"}]})");
}

TEST_F(GitBranches, TheEntriesOfACheckoutFollowTheBranchItSwitchesTo) {
  const auto path_a = add_linked_worktree("feature/a");
  repo_.git({"branch", "feature/c", "main"});
  auto& map = state_->workspaces;
  auto worktree_entry = git2test::worktree_workspace("wa", path_a, "w1", "feature/a");
  worktree_entry.name = "feature/a";  // named after its branch, as a new worktree is
  map.emplace("wa", worktree_entry);
  auto primary = git2test::worktree_workspace("wp", repo_.path(), "w1", "main");
  primary.worktree->is_primary = true;
  // Differs from the branch name on purpose: the rename below must leave it as it is.
  primary.name = "My checkout";
  map.emplace("wp", primary);

  ASSERT_TRUE(git::checkout_git_branch(*state_, "wa", "feature/c"));
  // Looked up after the checkout, so that it shows the updated entry rather than the local copy
  // made above.
  auto worktree = state_->workspace("wa");
  EXPECT_EQ(worktree->worktree->branch, "feature/c");
  EXPECT_EQ(worktree->name, "feature/c") << "a name that was the branch follows it";
  EXPECT_EQ(state_->workspace("wp")->worktree->branch, "main") << "another checkout is left alone";
  // So the branch list no longer offers the branch the worktree left, and leaves out the one it holds now.
  auto for_main = git::list_git_branches(*state_, "w1");
  ASSERT_TRUE(for_main.has_value());
  std::vector<std::string> names;
  for (const auto& branch : *for_main) names.push_back(branch.name);
  EXPECT_NE(std::ranges::find(names, "feature/a"), names.end());
  EXPECT_EQ(std::ranges::find(names, "feature/c"), names.end());

  // The main checkout: its primary worktree entry follows, keeping the name the user gave it.
  ASSERT_TRUE(git::create_git_branch(*state_, "w1", "topic"));
  EXPECT_EQ(state_->workspace("wp")->worktree->branch, "topic");
  EXPECT_EQ(state_->workspace("wp")->name, "My checkout");
  // Reads the file back to show that the new branch was saved as well as changed in memory;
  // otherwise the next load would bring back main.
  auto saved = storage::read_workspaces(state_->workspaces_path);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->at("wp").worktree->branch, "topic");
}

TEST_F(GitBranches, CreateMakesTheBranchAtHeadAndSwitchesToIt) {
  // A size the committed text does not have: an edit of the same size within the second of the commit is one
  // git itself may take for unchanged.
  repo_.write("a.txt", "kept edit\n");
  ASSERT_TRUE(git::create_git_branch(*state_, "w1", "topic"));
  EXPECT_EQ(head_ref(), "refs/heads/topic");
  // Both names give the same commit. The new branch starts where HEAD already is, so no file has
  // to change and the edit can stay.
  EXPECT_EQ(repo_.git({"rev-parse", "topic"}), repo_.git({"rev-parse", "main"}));
  EXPECT_EQ(status(), " M a.txt");

  // The name is taken, so the call fails before it switches: HEAD stays on topic although other
  // exists and could be checked out.
  EXPECT_EQ(call("create_git_branch", {{"workspaceId", "w1"}, {"name", "other"}}),
            "failed to write reference 'refs/heads/other': a reference with that name already exists.; "
            "class=Reference (4); code=Exists (-4)");
  EXPECT_EQ(head_ref(), "refs/heads/topic");
  EXPECT_EQ(call("checkout_git_branch", {{"workspaceId", "nope"}, {"name", "x"}}), "workspace not found");
  EXPECT_EQ(call("list_git_branches", {{"workspaceId", "lost"}}), "Git root not found: sub");
}

// HEAD names refs/heads/main, but that branch does not exist until the first commit, so there is
// no commit for the new branch to start from.
TEST(GitBranchesEmpty, CreateInARepositoryWithoutCommitsFailsAtHead) {
  gittest::Repo repo;
  testkit::TempDir data;
  AppState state(data.path(), {{"w", git2test::workspace("w", repo.path())}}, {}, {});
  auto created = git::create_git_branch(state, "w", "x");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "reference 'refs/heads/main' not found; class=Reference (4); code=UnbornBranch (-9)");
}

// The function gets the failure as text, so it has to know the linked worktree case by its
// wording. Other messages pass through unchanged, as the last row shows, even when a holder of the
// branch is given.
TEST(BranchCheckoutError, Sentences) {
  struct Case {
    std::string message;
    std::optional<std::string> held;
    std::string text;
  };
  const std::string linked =
      "cannot set HEAD to reference 'refs/heads/b' as it is the current HEAD of a linked repository.";
  for (const auto& [message, held, text] : std::vector<Case>{
           {linked, "b", "\"b\" is already open in the sidebar. Select it there to switch branches."},
           {linked, std::nullopt, "\"b\" is already checked out in another worktree. Open it from the sidebar instead."},
           {"1 conflict prevents checkout", "b", "1 conflict prevents checkout"},
       }) {
    EXPECT_EQ(git::format_branch_checkout_error(message, "b", held), text);
  }
}

}  // namespace

// The names taken at the edges of the rules: the length limit in bytes, and what only looks like a reserved name.
TEST(BranchNames, TakenAtTheEdges) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The slash counts towards the limit: 100 + 1 + 99 makes 200 bytes, which is just accepted, and
  // 201 is refused.
  for (const auto& [name, valid] : std::vector<Case>{
           {std::string(200, 'a'), true},
           {std::string(201, 'a'), false},
           {std::string(100, 'a') + "/" + std::string(99, 'b'), true},
           {"feature/@home", true},
           {"heads/refs/x", true},
           {"HEADS", true},
           {"caf\u00e9", true},
           {"@{-1}", false},
           {"a..b", false},
       }) {
    auto got = git::is_valid_branch_name(name);
    // Two answers are nested here: got tells whether the check could be made, *got whether the
    // name is valid. A refused name is therefore still a successful call.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, valid) << name;
  }
}
