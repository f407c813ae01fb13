/*
 * Checks the commands that read a repository: status, diffs, the diff of one commit and the pushed
 * totals. Tests change a real temporary repository with git or by writing files, then ask through
 * the shared state_, first by direct calls and at the end through the command registry with JSON
 * arguments. Status calls keep a repository handle between them, so two tests deal with when that
 * handle is still good and when it is let go. A test that reads the ledger has to call
 * register_branch first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "api/commands.h"
#include "db/branches.h"
#include "db/schema.h"
#include "db/file_changes.h"
#include "git/git_commands.h"
#include "git/git_status.h"
#include "git/repo_handles.h"
#include "repo_fixture.h"
#include "api/state.h"
#include "support/temp_dir.h"

namespace {

using git::GitFileStatus;
using Files = std::vector<GitFileStatus>;

// Without git_root the workspace folder itself is taken as the repository; with it, a folder
// inside the workspace is.
types::WorkspaceEntry workspace(const std::string& id, const std::filesystem::path& path,
                                std::optional<std::string> git_root = std::nullopt) {
  types::WorkspaceEntry entry;
  entry.id = id;
  entry.name = id;
  entry.path = path.string();
  entry.settings.git_root = std::move(git_root);
  return entry;
}

// An application state over a temporary data folder whose workspace "w1" is a fresh repository.
class GitCommands : public ::testing::Test {
 protected:
  // "lost" shares the folder of w1 but names a git root "sub" that is not created, so its lookup
  // fails on the folder, not on the id.
  GitCommands()
      : state_(data_.path(),
               {{"w1", workspace("w1", repo_.path())}, {"lost", workspace("lost", repo_.path(), "sub")}}, {}, {}) {}

  // Creates the tables first, then the branch row for w1 that ledger_rows looks up. A failed
  // ASSERT leaves only this helper; the calling test carries on.
  void register_branch() {
    ASSERT_TRUE(db::schema::init_file(state_.db_path));
    auto conn = db::Connection::open(state_.db_path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::branches::ensure_branch_for_workspace(*conn, "w1", repo_.path().string(), "repo", "main", "main",
                                                          std::nullopt, std::nullopt));
  }
  // Needs register_branch to have run, as the results are unwrapped without a check. It opens the
  // database file anew, so it shows what was really written there.
  std::vector<db::file_changes::BranchFileChangeRow> ledger_rows() {
    auto conn = db::Connection::open(state_.db_path);
    auto branch = db::branches::find_branch_by_workspace(*conn, "w1");
    return db::file_changes::list_branch_file_changes(*conn, branch->value()).value();
  }

  gittest::Repo repo_;
  testkit::TempDir data_;
  // Declared last because its constructor uses the paths of repo_ and data_, and members are built
  // in the order of declaration. It is also destroyed first, while both folders still exist.
  AppState state_;
};

TEST_F(GitCommands, LookupFailuresComeFirst) {
  struct Case {
    std::string id;
    std::string error;
  };
  for (const auto& [id, error] : std::vector<Case>{{"nope", "workspace not found"}, {"lost", "Git root not found: sub"}}) {
    EXPECT_EQ(git::get_git_status(state_, id).error(), error);
    EXPECT_EQ(git::get_git_diffs(state_, id).error(), error);
    // "abc" names no commit here, so this also shows that the workspace is looked up before the id
    // is read.
    EXPECT_EQ(git::get_git_commit_diff(state_, id, "abc").error(), error);
  }
  EXPECT_FALSE(std::filesystem::exists(state_.db_path)) << "nothing is written for a failed lookup";
}

TEST_F(GitCommands, StatusOfAFileAddedThenEdited) {
  repo_.write("base.txt", "x\n");
  repo_.commit_all("base");
  repo_.write("new.txt", "1\n2\n");
  repo_.git({"add", "new.txt"});
  repo_.write("new.txt", "1\n2\n3\n");
  auto status = git::get_git_status(state_, "w1");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->branch_name, "main");
  // Staged compares the index with the last commit: a new file of two lines. Unstaged compares the
  // file with the index: one more line. The total adds both, 2 + 1 = 3.
  EXPECT_EQ(status->staged_files, (Files{{"new.txt", "A", 2, 0}}));
  EXPECT_EQ(status->unstaged_files, (Files{{"new.txt", "M", 1, 0}}));
  EXPECT_EQ(status->total_additions, 3);
}

TEST_F(GitCommands, DiffsOfARepositoryWithoutCommitsListUntrackedFilesAsNew) {
  repo_.write("a.txt", "1\n");
  auto diffs = git::get_git_diffs(state_, "w1");
  ASSERT_TRUE(diffs.has_value());
  ASSERT_EQ(diffs->size(), 1u);
  EXPECT_EQ((*diffs)[0].path, "a.txt");
  EXPECT_TRUE((*diffs)[0].diff.starts_with("diff --git a/a.txt b/a.txt\nnew file mode 100644\n"));

  // "zz" is not hexadecimal, so it fails while being parsed, before a commit is searched for.
  auto commit = git::get_git_commit_diff(state_, "w1", "zz");
  ASSERT_FALSE(commit.has_value());
  EXPECT_TRUE(commit.error().starts_with("unable to parse OID")) << commit.error();
}

TEST_F(GitCommands, PushedTotalsTrimIdsSkipUnknownOnesAndRecordTheLedger) {
  register_branch();
  repo_.write("base.txt", "x\n");
  repo_.commit_all("base");
  repo_.write("five.txt", "1\n2\n3\n4\n5\n");
  // The blanks around w1 are trimmed. The unknown id, the empty one and the one without a git root
  // are left out of the answer instead of failing the call.
  auto totals = git::get_workspaces_pushed_totals(state_, {"  w1 ", "nope", "", "lost"});
  ASSERT_TRUE(totals.has_value()) << totals.error();
  // The five lines of the untracked file count although nothing was committed or pushed, while
  // base.txt, committed on main, adds nothing.
  EXPECT_EQ(*totals, (std::vector<git::WorkspacePushedTotals>{{"w1", 5, 0}}));
  EXPECT_EQ(ledger_rows(), (std::vector<db::file_changes::BranchFileChangeRow>{{"five.txt", 5, 0, "unstaged", "A"}}));
  auto none = git::get_workspaces_pushed_totals(state_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The status keeps one repository handle per workspace between calls: it must read what the git program changed
// meanwhile exactly as a handle opened afresh reads it.
TEST_F(GitCommands, StatusSeesWhatGitChangedBetweenCalls) {
  register_branch();
  repo_.write("a.txt", "1\n");
  repo_.commit_all("base");
  repo_.add_bare_remote("origin");
  struct Step {
    std::string name;
    std::function<void()> act;
  };
  // Each step builds on the state the one before it left, so the order matters: b.txt must be
  // written before it can be staged, for example. The mode change alters bits inside an index
  // entry, so a check that went by the size of the index file would miss it.
  const std::vector<Step> steps = {
      {"an untracked file", [&] { repo_.write("b.txt", "1\n2\n"); }},
      {"a staged file", [&] { repo_.git({"add", "b.txt"}); }},
      {"a new commit", [&] { repo_.commit("b"); }},
      {"a file taken out of the index", [&] { repo_.git({"rm", "-q", "--cached", "a.txt"}); }},
      {"the index reset", [&] { repo_.git({"reset", "-q"}); }},
      {"a mode change, the index keeping its size", [&] { repo_.git({"update-index", "--chmod=+x", "a.txt"}); }},
      {"another branch checked out", [&] { repo_.git({"checkout", "-q", "-b", "other"}); }},
      {"an upstream set, then a commit on top",
       [&] {
         repo_.git({"push", "-q", "--set-upstream", "origin", "other"});
         repo_.write("c.txt", "c\n");
         repo_.commit_all("c");
       }},
  };
  auto previous = git::get_git_status(state_, "w1");
  ASSERT_TRUE(previous.has_value()) << previous.error();
  for (const auto& [name, act] : steps) {
    SCOPED_TRACE(name);
    act();
    auto kept = git::get_git_status(state_, "w1");
    ASSERT_TRUE(kept.has_value()) << kept.error();
    // Opened after the step and used once, so it cannot hold anything read earlier and serves as
    // the measure for the kept handle.
    auto fresh_repo = libgit2::open_repository(repo_.path());
    ASSERT_TRUE(fresh_repo.has_value());
    auto fresh = git::read_live_status(fresh_repo->get());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(kept->branch_name, git::status_branch_name(fresh_repo->get()));
    EXPECT_EQ(kept->staged_files, fresh->staged);
    EXPECT_EQ(kept->unstaged_files, fresh->unstaged);
    EXPECT_EQ(kept->committed_files, fresh->committed);
    // A step that changed nothing would pass the comparisons above even with an outdated handle.
    EXPECT_NE(*kept, *previous) << "every step changes what the status shows";
    previous = std::move(kept);
  }
  // The upstream was set at the commit before c.txt, so that file alone is committed but not yet
  // pushed.
  EXPECT_EQ(previous->committed_files, (Files{{"c.txt", "A", 1, 0}}));
}

TEST_F(GitCommands, TheKeptHandleLastsUntilTheIndexChangesAndGoesWithItsWorkspace) {
  repo_.write("a.txt", "1\n");
  repo_.commit_all("base");
  const auto handle = [&] {
    auto found = git::lookup_workspace_repo(state_, "w1");
    EXPECT_TRUE(found.has_value());
    auto kept = git::kept_repository(state_, *found);
    EXPECT_TRUE(kept.has_value());
    return kept.value_or(nullptr);
  };
  auto first = handle();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(handle(), first);
  repo_.write("b.txt", "x\n");
  EXPECT_EQ(handle(), first) << "a change of the working tree alone keeps the handle";
  repo_.git({"add", "b.txt"});
  auto second = handle();
  // first is still held here, so the new handle cannot land at its address, and different pointers
  // do mean different objects.
  EXPECT_NE(second, first) << "a changed index opens the repository again";

  // Watches the handle without keeping it alive. Both shared pointers of the test have to go
  // first, or the handle could not expire at the end.
  const std::weak_ptr<libgit2::Repository> watched = second;
  first.reset();
  second.reset();
  git::forget_removed_workspaces(state_);
  EXPECT_FALSE(watched.expired()) << "kept while its workspace is there";
  {
    // The block releases the lock before forget_removed_workspaces, which has to look at the same
    // map.
    std::lock_guard lock(state_.workspaces_mutex);
    state_.workspaces.erase("w1");
  }
  git::forget_removed_workspaces(state_);
  EXPECT_TRUE(watched.expired());
}

// Unlike an unknown id, which is skipped, a database that cannot be opened fails the whole call.
TEST_F(GitCommands, PushedTotalsFailWhenTheDatabaseCannotBeOpened) {
  std::filesystem::create_directories(state_.db_path);  // a folder where the file should be
  auto totals = git::get_workspaces_pushed_totals(state_, {"w1"});
  ASSERT_FALSE(totals.has_value());
  EXPECT_EQ(totals.error(), "unable to open database file");
}

}  // namespace

namespace {

TEST_F(GitCommands, RegisteredBodiesDecodeArgumentsAndAnswerJson) {
  commands::Registry registry;
  git::register_commands(registry);
  ASSERT_TRUE(registry.problems().empty());
  // The fixture owns state_, so the deleter does nothing; the default one would delete a member of
  // the test object.
  auto shared = std::shared_ptr<AppState>(&state_, [](AppState*) {});
  const auto call = [&](const std::string& name, json_read::json args) -> Result<commands::Value> {
    commands::Call c{api::AppHandle{shared, nullptr}, "main", commands::Args(name, std::move(args))};
    // Dereferences the result of the search directly, so a row must use a registered name.
    return (*registry.find(name))(c);
  };
  repo_.write("a.txt", "1\n");
  repo_.commit_all("base");
  repo_.write("a.txt", "2\n");

  struct Case {
    std::string name;
    json_read::json args;
    std::string answer;  // the compact JSON answer, or the error text
  };
  // The edit replaces one line, which counts as one addition and one deletion. The row for the
  // totals runs without register_branch and expects zeros for w1 despite that edit, and no entry
  // for "nope".
  const std::vector<Case> cases = {
      {"get_git_status", {{"workspaceId", "w1"}},
       R"({"branchName":"main","committedFiles":[],"pushedFiles":[],"stagedFiles":[],"totalAdditions":1,)"
       R"("totalDeletions":1,"unstagedFiles":[{"additions":1,"deletions":1,"path":"a.txt","status":"M"}]})"},
      {"get_git_status", json_read::json::object(),
       "invalid args `workspaceId` for command `get_git_status`: command get_git_status missing required key "
       "workspaceId"},
      {"get_git_diffs", {{"workspaceId", "nope"}}, "workspace not found"},
      {"get_git_commit_diff", {{"workspaceId", "w1"}, {"sha", repo_.head()}},
       R"([{"path":"a.txt","status":"A","diff":"diff --git a/a.txt b/a.txt\nnew file mode 100644\nindex )"
       R"(0000000..d00491f\n--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1 @@\n+1\n"}])"},
      {"get_workspaces_pushed_totals", {{"workspaceIds", {"w1", "nope"}}}, R"([{"workspaceId":"w1","additions":0,"deletions":0}])"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    // Puts an answer or an error into the same string, so rows that succeed and rows that fail can
    // share one table.
    EXPECT_EQ(answer ? commands::answer_text(*answer) : answer.error(), c.answer) << c.name;
  }
}

}  // namespace
