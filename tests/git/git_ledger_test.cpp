/*
 * Checks how the counts of changed lines per file are kept in a database and shown as the status
 * of a workspace. The Ledger fixture pairs a repository with a test database and a branch row, and
 * its helpers repeat the steps of committing and pushing. Tests change files, run those steps,
 * then compare the stored rows with the status built from them. Rows move through the sections
 * unstaged, staged, committed and pushed, and the totals leave out the pushed ones. A commit made
 * with the plain repository call gets no row of its own, which is how tests set up a starting
 * state.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <ostream>

#include "db/branches.h"
#include "db/file_changes.h"
#include "db/kept_connections.h"
#include "git/git.h"
#include "git/git_ledger.h"
#include "git/git_status.h"
#include "repo_fixture.h"
#include "support/test_db.h"

namespace db::file_changes {
// GoogleTest finds this function by argument-dependent lookup, so it must live in the namespace of
// the row type. Rows list path, additions, deletions, section and status, whereas the
// GitFileStatus values below have the status second; mixing up the two orders is easy.
void PrintTo(const BranchFileChangeRow& row, std::ostream* out) {
  *out << "{" << row.path << " +" << row.additions << " -" << row.deletions << " " << row.section << " "
       << row.status << "}";
}
}  // namespace db::file_changes

namespace {

using git::BranchFileChangeRow;
using git::GitFileStatus;
using Rows = std::vector<BranchFileChangeRow>;
using Files = std::vector<GitFileStatus>;

constexpr std::string_view kWorkspace = "w1";

// A repository whose workspace has a branch row, and the steps of the commands that drive the ledger.
class Ledger : public ::testing::Test {
 protected:
  // The constructor throws on failure because GoogleTest's fatal assertions cannot be used in
  // constructors.
  Ledger() {
    auto conn = db_.connect();
    auto branch = db::branches::ensure_branch_for_workspace(conn, kWorkspace, repo_.path().string(), "repo", "main",
                                                            "main", std::nullopt, std::nullopt);
    if (!branch) throw std::runtime_error(branch.error());
    branch_id_ = *branch;
  }

  // Each call opens a new connection and so sees what has really been stored, not what another
  // connection keeps in memory. A failed query throws from value() and ends the test.
  Rows rows() {
    auto conn = db_.connect();
    return db::file_changes::list_branch_file_changes(conn, branch_id_).value();
  }
  // ASSERT needs a function that returns void, so a failure is recorded with EXPECT and an empty
  // status is returned. Asking for the status is not a pure read: it also writes the live rows to
  // the ledger.
  git::GitStatus status() {
    auto status = git::repository_status(repo_.path(), db_.path(), kWorkspace);
    EXPECT_TRUE(status.has_value()) << status.error();
    return status.value_or(git::GitStatus{});
  }
  void refresh() { git::refresh_workspace_branch_changes(db_.path(), kWorkspace, repo_.path()); }
  // What commit_git does after git commits: record HEAD's commit, then update through the same handle.
  void commit_recorded(const std::string& message) {
    repo_.commit_all(message);
    auto opened = libgit2::open_repository(repo_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    git_object* head = nullptr;
    // "^{commit}" makes git resolve HEAD to a commit object, which is what makes the cast to
    // git_commit valid. A failed ASSERT here leaves only this helper, and the calling test goes
    // on.
    ASSERT_EQ(git_revparse_single(&head, opened->get(), "HEAD^{commit}"), 0);
    const libgit2::Object owned(head);
    git::record_commit_file_changes(opened->get(), reinterpret_cast<git_commit*>(head), db_.path(), kWorkspace);
    (void)git::reconcile_workspace_branch_changes(opened->get(), db_.path(), kWorkspace);
  }
  // What push_git does: push, mark the committed rows pushed, update.
  void push_recorded() {
    // After the push the branch no longer differs from its upstream, so the committed rows are
    // marked as pushed before the update compares the two.
    ASSERT_TRUE(git::push_with_upstream(repo_.path()).has_value());
    git::mark_workspace_committed_as_pushed(db_.path(), kWorkspace);
    refresh();
  }

  gittest::Repo repo_;
  testkit::TestDb db_;
  std::string branch_id_;
};

TEST_F(Ledger, AnUntrackedFileIsAnUnstagedRowWithOrWithoutUpstream) {
  // Each pass builds its own repository and database in place of the fixture's, so the second
  // starts without rows from the first.
  for (const bool with_upstream : {false, true}) {
    SCOPED_TRACE(with_upstream ? "with upstream" : "without upstream");
    gittest::Repo repo;
    testkit::TestDb db;
    {
      auto conn = db.connect();
      ASSERT_TRUE(db::branches::ensure_branch_for_workspace(conn, kWorkspace, repo.path().string(), "repo", "main",
                                                            "main", std::nullopt, std::nullopt));
    }
    repo.write("base.txt", "x\n");
    repo.commit_all("base");
    if (with_upstream) {
      repo.add_bare_remote("origin");
      repo.git({"push", "-q", "--set-upstream", "origin", "HEAD"});
    }
    repo.write("five.txt", "1\n2\n3\n4\n5\n");
    // The length is given because the first byte is NUL. That byte also makes the content binary,
    // so the file is listed with 0 lines and the total of 5 comes from five.txt alone.
    repo.write("blob.bin", std::string("\0\1\2", 3));
    auto status = git::repository_status(repo.path(), db.path(), kWorkspace);
    ASSERT_TRUE(status.has_value());
    // Untracked files are added ones; a binary one is listed without lines.
    EXPECT_EQ(status->unstaged_files, (Files{{"blob.bin", "A", 0, 0}, {"five.txt", "A", 5, 0}}));
    EXPECT_EQ(status->total_additions, 5);
  }
}

// Without an upstream the counts of the commits are summed: 3 lines and then 2 give 5. The status
// is that of the latest commit, "M", although the first one added the file.
TEST_F(Ledger, TwoCommitsWithoutUpstreamAddUp) {
  repo_.write("base.txt", "x\n");
  repo_.commit_all("base");
  repo_.write("a.txt", "1\n2\n3\n");
  commit_recorded("three lines");
  repo_.write("a.txt", "1\n2\n3\n4\n5\n");
  commit_recorded("two more");
  EXPECT_EQ(rows(), (Rows{{"a.txt", 5, 0, "committed", "M"}}));
  // Editing another file keeps the committed row: commits not pushed stay on record until pushed.
  repo_.write("base.txt", "y\n");
  const auto shown = status();
  EXPECT_EQ(shown.committed_files, (Files{{"a.txt", "M", 5, 0}}));
  EXPECT_EQ(shown.unstaged_files, (Files{{"base.txt", "M", 1, 1}}));
  // The total takes 5 from the committed row and 1 from the unstaged edit of base.txt.
  EXPECT_EQ(shown.total_additions, 6);
}

// The upstream has one line and HEAD has three, so the committed row shows 2. After the push the
// same counts stand under "pushed" and the total drops to 0.
TEST_F(Ledger, WithAnUpstreamCommittedRowsFollowTheDifferenceToIt) {
  repo_.add_bare_remote("origin");
  repo_.write("a.txt", "1\n");
  repo_.commit_all("base");
  repo_.git({"push", "-q", "--set-upstream", "origin", "HEAD"});
  repo_.write("a.txt", "1\n2\n");
  commit_recorded("one");
  repo_.write("a.txt", "1\n2\n3\n");
  commit_recorded("two");
  EXPECT_EQ(rows(), (Rows{{"a.txt", 2, 0, "committed", "M"}}));

  push_recorded();
  EXPECT_EQ(rows(), (Rows{{"a.txt", 2, 0, "pushed", "M"}}));
  const auto shown = status();
  EXPECT_EQ(shown.pushed_files, (Files{{"a.txt", "M", 2, 0}}));
  EXPECT_TRUE(shown.committed_files.empty());
  EXPECT_EQ(shown.total_additions, 0);

  // The next push adds to the pushed counts.
  repo_.write("a.txt", "1\n2\n3\n4\n");
  commit_recorded("three");
  push_recorded();
  // The third commit adds one line, and the push adds it to the 2 already recorded, which gives 3.
  EXPECT_EQ(rows(), (Rows{{"a.txt", 3, 0, "pushed", "M"}}));
}

TEST_F(Ledger, AStagedRenameIsOneRowUnderItsNewNameWithOrWithoutUpstream) {
  repo_.add_bare_remote("origin");
  repo_.write("old.txt", "1\n2\n");
  repo_.write("edit.txt", "a\n");
  repo_.commit_all("base");
  // This push sets no upstream, so the first refresh works without one. The branch gets it further
  // down, and the rows must come out the same.
  repo_.git({"push", "-q", "origin", "HEAD"});
  repo_.git({"mv", "old.txt", "new.txt"});
  repo_.write("staged.txt", "s\n");
  repo_.git({"add", "staged.txt"});
  repo_.write("edit.txt", "b\n");
  // A rename without edits counts no lines and has one row, with no deletion listed for old.txt.
  const Rows expected = {{"edit.txt", 1, 1, "unstaged", "M"},
                         {"new.txt", 0, 0, "staged", "R"},
                         {"staged.txt", 1, 0, "staged", "A"}};
  refresh();
  EXPECT_EQ(rows(), expected);
  // With an upstream that HEAD is on, nothing is committed on top of it.
  repo_.git({"fetch", "-q", "origin"});
  repo_.git({"branch", "-q", "-u", "origin/main"});
  refresh();
  EXPECT_EQ(rows(), expected);
}

TEST_F(Ledger, ARepositoryWithoutCommitsShowsItsFilesBesideTheRecordedOnes) {
  {
    auto conn = db_.connect();
    // Two rows are recorded by hand. The unstaged one matches no file in the repository and must
    // vanish from the status, while the committed one must survive even though there is no HEAD to
    // compare with.
    ASSERT_TRUE(db::file_changes::merge_live_branch_file_changes(
        conn, branch_id_, {{"stale.txt", 1, 0, "unstaged", "M"}, {"kept.txt", 2, 0, "committed", "A"}}));
  }
  repo_.write("untracked.txt", "1\n2\n");
  const auto shown = status();
  EXPECT_EQ(shown.branch_name, "unknown");
  EXPECT_EQ(shown.unstaged_files, (Files{{"untracked.txt", "A", 2, 0}}));
  EXPECT_EQ(shown.committed_files, (Files{{"kept.txt", "A", 2, 0}}));
}

// Writes `sql` into the database at `path` from a child process, as another program on the same file would.
void write_from_another_process(const std::filesystem::path& path, const std::string& sql) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens a handle of its own, because an SQLite connection must not be carried across
    // a fork. The timeout lets it wait up to 5 seconds for a lock instead of failing at once.
    sqlite3* db = nullptr;
    const bool written = sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
                         sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // The child then leaves through _exit, which skips the exit handlers and destructors it
    // inherited from the test process. Its exit code tells the parent whether the SQL succeeded.
    sqlite3_close(db);
    ::_exit(written ? 0 : 1);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
}

// The status keeps the ledger's rows between calls; whoever changes them, the next status shows the change.
TEST_F(Ledger, TheStatusShowsLedgerChangesMadeElsewhereSinceItsLastCall) {
  repo_.write("base.txt", "x\n");
  repo_.commit_all("base");
  repo_.write("new.txt", "1\n2\n3\n");
  struct Case {
    std::string_view who;
    std::function<void(const std::string& pushed_path)> change;
  };
  // Each case makes the same two changes by a different route: the live row of new.txt is set to
  // 99 or a pushed row with 7 lines is added, or both. The last case adds only the pushed row.
  const std::vector<Case> cases = {
      {"another program",
       [&](const std::string& pushed_path) {
         write_from_another_process(
             db_.path(), fmt::format("UPDATE branch_file_changes SET additions = 99 WHERE path = 'new.txt';"
                                     "INSERT INTO branch_file_changes (branch_id, path, additions, deletions, section, "
                                     "status, updated_at) VALUES ('{}', '{}', 7, 0, 'pushed', 'M', 'now')",
                                     branch_id_, pushed_path));
       }},
      {"another connection of this program",
       [&](const std::string& pushed_path) {
         auto conn = db_.connect();
         ASSERT_TRUE(conn.execute("UPDATE branch_file_changes SET additions = 99 WHERE path = 'new.txt'"));
         // The section is left empty because this call stores the row as committed; the next call
         // turns it into a pushed one.
         ASSERT_TRUE(db::file_changes::upsert_committed_file_changes(conn, branch_id_, {{pushed_path, 7, 0, "", "M"}}));
         ASSERT_TRUE(db::file_changes::mark_committed_file_changes_pushed(conn, branch_id_));
       }},
      {"the kept connection the status uses",
       [&](const std::string& pushed_path) {
         auto lease = db::kept_connections::lease(db_.path());
         ASSERT_TRUE(lease.has_value()) << lease.error();
         // The first star unwraps the result and the second reaches the connection inside the
         // lease.
         ASSERT_TRUE(db::file_changes::upsert_committed_file_changes(**lease, branch_id_, {{pushed_path, 7, 0, "", "M"}}));
         ASSERT_TRUE(db::file_changes::mark_committed_file_changes_pushed(**lease, branch_id_));
       }},
  };
  // Pushed rows stay in the ledger from case to case, so the expected list grows with them, from
  // pushed-0.txt to pushed-2.txt.
  Files pushed;
  for (const auto& [who, change] : cases) {
    SCOPED_TRACE(who);
    // This first call gives the status rows to keep. Without it the call after the change would
    // have nothing outdated to replace.
    EXPECT_EQ(status().unstaged_files, (Files{{"new.txt", "A", 3, 0}}));
    const std::string pushed_path = fmt::format("pushed-{}.txt", pushed.size());
    change(pushed_path);
    pushed.push_back({pushed_path, "M", 7, 0});
    const auto shown = status();
    EXPECT_EQ(shown.pushed_files, pushed);
    // The live row is written again over the changed one.
    EXPECT_EQ(shown.unstaged_files, (Files{{"new.txt", "A", 3, 0}}));
    EXPECT_EQ(shown.total_additions, 3);
  }
  EXPECT_EQ(rows().front(), (BranchFileChangeRow{"new.txt", 3, 0, "unstaged", "A"}));
}

// For an unknown workspace the changes come straight from git. The check on rows() makes sure that
// nothing was stored under the fixture's own branch either.
TEST_F(Ledger, WithoutABranchRowTheStatusIsTheDirectListingAndNothingIsWritten) {
  repo_.write("a.txt", "1\n");
  repo_.commit_all("base");
  repo_.write("a.txt", "2\n");
  auto shown = git::repository_status(repo_.path(), db_.path(), "no-such-workspace");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->branch_name, "main");
  EXPECT_EQ(shown->unstaged_files, (Files{{"a.txt", "M", 1, 1}}));
  EXPECT_TRUE(rows().empty());
}

TEST_F(Ledger, PushedTotalsRefreshAndSumEverySection) {
  repo_.write("base.txt", "x\n");
  repo_.commit_all("base");
  repo_.write("five.txt", "1\n2\n3\n4\n5\n");
  {
    auto conn = db_.connect();
    ASSERT_TRUE(db::file_changes::upsert_committed_file_changes(conn, branch_id_, {{"c.txt", 3, 1, "", "M"}}));
  }
  // The answer follows the request entry by entry: a repeated workspace is answered twice and an
  // unregistered one gets zeros.
  auto totals = git::pushed_totals(db_.path(), {{"w1", repo_.path()}, {"unregistered", repo_.path()},
                                                {"w1", repo_.path()}});
  ASSERT_TRUE(totals.has_value()) << totals.error();
  // The untracked five.txt had no row before the call, so 8 additions show that the ledger is
  // refreshed first: 3 from c.txt and 5 from five.txt.
  EXPECT_EQ(*totals, (std::vector<git::WorkspacePushedTotals>{{"w1", 8, 1}, {"unregistered", 0, 0}, {"w1", 8, 1}}));
  EXPECT_EQ(rows(), (Rows{{"c.txt", 3, 1, "committed", "M"}, {"five.txt", 5, 0, "unstaged", "A"}}));
  EXPECT_EQ(json_read::to_compact(totals->front()), R"({"workspaceId":"w1","additions":8,"deletions":1})");

  auto empty = git::pushed_totals(db_.path(), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Section names are compared exactly. "Committed" with a capital letter lands in none of the four
// lists, yet its 7 and 7 count in the totals, since only "pushed" rows are left out of them. One
// path may appear in several sections.
TEST(BranchChangesSnapshot, ListsSectionsAndTotalsWithoutPushed) {
  const auto snapshot = git::branch_changes_snapshot({
      {"a", 1, 0, "committed", "M"},
      {"a", 2, 0, "pushed", "M"},
      {"b", 3, 1, "staged", "A"},
      {"b", 4, 2, "unstaged", "M"},
      {"c", 5, 0, "pushed", "D"},
      {"d", 7, 7, "Committed", "M"},
  });
  EXPECT_EQ(snapshot.staged, (Files{{"b", "A", 3, 1}}));
  EXPECT_EQ(snapshot.unstaged, (Files{{"b", "M", 4, 2}}));
  EXPECT_EQ(snapshot.committed, (Files{{"a", "M", 1, 0}}));
  EXPECT_EQ(snapshot.pushed, (Files{{"a", "M", 2, 0}, {"c", "D", 5, 0}}));
  EXPECT_EQ(snapshot.total_additions, 1 + 3 + 4 + 7);
  EXPECT_EQ(snapshot.total_deletions, 1 + 2 + 7);
}

}  // namespace

