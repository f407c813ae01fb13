/*
 * Checks how opened folders become rows of the repos and branches tables: which checkouts share a
 * repository, how worktrees attach to their parent's, and what deleting, reviving and repeating do
 * to a row. Tests make git checkouts in a temporary folder, open them as workspaces and then read
 * both tables with plain SQL, so results do not depend on the lookups under test. Some calls take
 * the database path and others an open connection; the fixture's connection sees the results of
 * both. A worktree normally follows its main workspace, whose row leads to the repository.
 */
#include <gtest/gtest.h>

#include <thread>

#include "db/branches.h"
#include "db/repos.h"
#include "support/git_repo.h"
#include "support/test_db.h"

namespace {

namespace fs = std::filesystem;
using db::branches::BranchPullRequestInfo;

// Columns that may be NULL are optional here, which lets a test tell NULL from empty text.
struct RepoRow {
  std::string id, name, remote_url, default_branch, root_path;
  std::optional<std::string> remote_url_norm, canonical_root_path;
  std::string updated_at;
};

// As in the row above, the optional members are the columns that may be NULL; is_deleted holds 0
// or 1.
struct BranchRow {
  std::string id, repo_id;
  std::optional<std::string> workspace_id, branch_name;
  std::string root_path, kind;
  std::optional<std::string> parent_workspace_id;
  std::int64_t is_deleted;
  std::string updated_at;
};

// Ordering by rowid returns rows as they were first inserted, so tests can address them by index;
// an update does not move a row.
std::vector<RepoRow> repo_rows(db::Connection& conn) {
  auto stmt = conn.query(
      "SELECT id, name, remote_url, default_branch, root_path, remote_url_norm, canonical_root_path, updated_at "
      "FROM repos ORDER BY rowid");
  std::vector<RepoRow> rows;
  while (*stmt->step()) {
    // The numbers are positions in the SELECT, and the values fill the struct in declaration
    // order. A new column must be added in all three places.
    rows.push_back({stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3), stmt->text(4),
                    stmt->optional_text(5), stmt->optional_text(6), stmt->text(7)});
  }
  return rows;
}

// In the tests below the main workspace is opened first, so its row is number 0 and the first
// worktree is number 1.
std::vector<BranchRow> branch_rows(db::Connection& conn) {
  auto stmt = conn.query(
      "SELECT id, repo_id, workspace_id, branch_name, root_path, kind, parent_workspace_id, is_deleted, updated_at "
      "FROM branches ORDER BY rowid");
  std::vector<BranchRow> rows;
  while (*stmt->step()) {
    rows.push_back({stmt->text(0), stmt->text(1), stmt->optional_text(2), stmt->optional_text(3), stmt->text(4),
                    stmt->text(5), stmt->optional_text(6), stmt->int64(7), stmt->text(8)});
  }
  return rows;
}

// Unwraps a result inside an expression. It throws on an error because ASSERT macros cannot be
// used in functions that return a value; the exception fails the test with the error's text.
template <class T>
T value_of(Result<T> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

// The counterpart for calls that return no value. Unlike an ASSERT inside a helper, the exception
// also stops the calling test.
void check(Result<void> result) {
  if (!result) throw std::runtime_error(result.error());
}

class RowsTest : public ::testing::Test {
 protected:
  // A git checkout with `remote` as its origin (none when empty).
  fs::path checkout(const std::string& name, const std::string& remote = "") {
    // The object ends with this function, but the folder has to remain, as the tests open it
    // afterwards.
    testkit::GitRepo repo(folders_ / name);
    if (!remote.empty()) repo.git({"remote", "add", "origin", remote});
    return repo.path();
  }

  // Opens the folder as a main workspace and returns the repository's id. It goes by the database
  // path, not through the fixture's connection.
  std::string open_main(const std::string& workspace_id, const fs::path& folder, const std::string& name,
                        std::optional<std::string_view> preferred = std::nullopt) {
    return value_of(db::branches::ensure_repo_for_workspace(db_.path(), workspace_id, folder.string(), name, "main",
                                                            std::nullopt, std::nullopt, preferred));
  }

  // Declared before the connection, which is opened from it and must be closed first.
  testkit::TestDb db_;
  testkit::TempDir folders_;
  db::Connection conn_ = db_.connect();
};

TEST_F(RowsTest, RemotesThatDifferOnlyInCaseSuffixOrSlashShareOneRepository) {
  const fs::path a = checkout("a", "https://github.com/Owner/Repo.git");
  const fs::path b = checkout("b", "https://GITHUB.com/owner/repo/");
  const fs::path c = checkout("c", "https://github.com/owner/Repo");
  const std::string first = open_main("ws-a", a, "A");
  EXPECT_EQ(open_main("ws-b", b, "B"), first);
  // The preferred id is ignored because the remote already has a row.
  EXPECT_EQ(open_main("ws-c", c, "C", "repo_preferred_but_ignored"), first);

  const auto repos = repo_rows(conn_);
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].id, first);
  // A generated id is "repo_" and 16 more characters, 21 in all.
  EXPECT_TRUE(first.starts_with("repo_") && first.size() == 21) << first;
  // The last opened checkout decides name, folder and the URL as written.
  EXPECT_EQ(repos[0].name, "C");
  EXPECT_EQ(repos[0].root_path, c.string());
  EXPECT_EQ(repos[0].canonical_root_path, c.string());
  // The URL is kept as written next to its normalized form, and matching goes by the latter.
  EXPECT_EQ(repos[0].remote_url, "https://github.com/owner/Repo");
  EXPECT_EQ(repos[0].remote_url_norm, "https://github.com/owner/repo");

  const auto branches = branch_rows(conn_);
  // Sharing a repository does not merge the workspaces: each one has its own branch row.
  ASSERT_EQ(branches.size(), 3u);
  for (const BranchRow& row : branches) {
    EXPECT_EQ(row.repo_id, first);
    EXPECT_EQ(row.kind, "main");
    EXPECT_EQ(row.branch_name, std::nullopt);
    // "br_" and 16 more characters make 19.
    EXPECT_TRUE(row.id.starts_with("br_") && row.id.size() == 19) << row.id;
  }
}

TEST_F(RowsTest, CheckoutsWithoutRemoteAreMatchedByFolder) {
  const fs::path a = checkout("a");
  const fs::path b = checkout("b");
  const std::string first = open_main("ws-a", a, "A");
  // The same folder under another workspace id finds the existing row, and the later name replaces
  // the earlier one.
  EXPECT_EQ(open_main("ws-a2", a, "A again"), first);
  const std::string second = open_main("ws-b", b, "B");
  EXPECT_NE(second, first);
  const auto repos = repo_rows(conn_);
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0].remote_url, "");
  // A missing remote is empty text in one column but NULL in the other. Two checkouts without a
  // remote must not count as having the same one, which is why "b" got a repository of its own.
  EXPECT_EQ(repos[0].remote_url_norm, std::nullopt);
  EXPECT_EQ(repos[0].name, "A again");
}

TEST_F(RowsTest, PreferredRepositoryIdOnlyForNewRows) {
  struct Case {
    std::string folder;
    std::optional<std::string_view> preferred;
    std::string expected;  // empty: a new "repo_" id
  };
  // The rows run in order on one table. The first id is stored without its blanks, and a blank
  // preference counts as none. The last row meets /p1 again and gets the id stored by the first,
  // whatever it prefers.
  for (const auto& [folder, preferred, expected] : std::initializer_list<Case>{
           {"/p1", " repo_12345 \t", "repo_12345"},
           {"/p2", "   ", ""},
           {"/p3", std::nullopt, ""},
           {"/p1", "repo_other", "repo_12345"},
       }) {
    const std::string id = value_of(db::repos::upsert_repo_row(conn_, "n", folder, "2024-01-01 00:00:00", "", "", preferred));
    if (expected.empty()) {
      EXPECT_TRUE(id.starts_with("repo_") && id.size() == 21) << id;
    } else {
      EXPECT_EQ(id, expected);
    }
  }
  // Four calls but three folders, so three rows.
  EXPECT_EQ(repo_rows(conn_).size(), 3u);
}

TEST_F(RowsTest, WorktreeJoinsTheParentRepositoryWithoutTouchingIt) {
  const fs::path main_folder = checkout("main", "git@github.com:owner/repo.git");
  const std::string repo_id = open_main("ws-main", main_folder, "Main");
  // A marker in place of the time: any later write that sets the time would replace it and show up
  // in the check below.
  check(conn_.exec("UPDATE repos SET updated_at = 'before'"));

  // The blanks around the branch name are there to be trimmed; the row is expected to say
  // "feature".
  const std::string branch_id = value_of(db::branches::ensure_worktree_branch(
      db_.path(), "ws-wt", "/worktrees/feature", " feature ", "ws-main", main_folder.string(), "Main", std::nullopt));
  const auto repos = repo_rows(conn_);
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].updated_at, "before");

  const auto rows = branch_rows(conn_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].id, branch_id);
  EXPECT_EQ(rows[1].repo_id, repo_id);
  EXPECT_EQ(rows[1].kind, "worktree");
  EXPECT_EQ(rows[1].branch_name, "feature");
  EXPECT_EQ(rows[1].parent_workspace_id, "ws-main");
  EXPECT_EQ(rows[1].root_path, "/worktrees/feature");

  // Without a row for the parent, the parent folder's remote finds or creates the repository.
  const std::string orphan = value_of(db::branches::ensure_worktree_branch(
      db_.path(), "ws-wt2", "/worktrees/other", "other", "ws-unknown", main_folder.string(), "Main", std::nullopt));
  EXPECT_EQ(value_of(db::branches::get_repo_id_by_branch_id(conn_, orphan)), repo_id);
}

TEST_F(RowsTest, WorktreeOnAnEarlierBranchNameTakesOverTheDeletedRow) {
  const std::string repo_id = open_main("ws-main", checkout("main"), "Main");
  // The parent's folder can be a path that does not exist, because the parent workspace has a row
  // and the repository is taken from there.
  const std::string old_id = value_of(db::branches::ensure_worktree_branch(
      db_.path(), "ws-old", "/wt/old", "feature", "ws-main", "/unused", "Main", std::nullopt));
  check(db::branches::mark_branch_deleted_for_workspace(db_.path(), "ws-old"));
  EXPECT_EQ(branch_rows(conn_)[1].is_deleted, 1);

  // The same branch name in the same repository finds the deleted row. It is given the new
  // workspace and folder and is live again, with no second row added.
  const std::string new_id = value_of(db::branches::ensure_worktree_branch(
      db_.path(), "ws-new", "/wt/new", "feature", "ws-main", "/unused", "Main", std::nullopt));
  // Keeping the id matters because other rows, such as the file changes of a branch, refer to it.
  EXPECT_EQ(new_id, old_id);
  const auto rows = branch_rows(conn_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].workspace_id, "ws-new");
  EXPECT_EQ(rows[1].root_path, "/wt/new");
  EXPECT_EQ(rows[1].is_deleted, 0);
  EXPECT_EQ(rows[1].repo_id, repo_id);
}

TEST_F(RowsTest, BlankBranchNameSkipsTheShortcutAndIsStoredAsGiven) {
  const std::string repo_id = open_main("ws-main", checkout("main"), "Main");
  // Calls the general function directly with a name of two blanks. It must not be used to look for
  // an earlier row, yet it is stored untrimmed.
  const std::string id = value_of(db::branches::ensure_branch_for_workspace(
      conn_, "ws-wt", "/wt/blank", "Main", std::string_view("  "), "worktree", std::string_view("ws-main"),
      std::nullopt));
  // A second blank-named worktree never matches the first by name.
  const std::string other = value_of(db::branches::ensure_branch_for_workspace(
      conn_, "ws-wt2", "/wt/blank2", "Main", std::string_view("  "), "worktree", std::string_view("ws-main"),
      std::nullopt));
  EXPECT_NE(id, other);
  const auto rows = branch_rows(conn_);
  // One main row and two worktrees, although both worktrees carry the same blank name.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].branch_name, "  ");
  EXPECT_EQ(rows[1].repo_id, repo_id);
  EXPECT_EQ(rows[1].kind, "worktree");
  // Both worktrees still found the repository through their parent workspace, so no second one was
  // created.
  EXPECT_EQ(repo_rows(conn_).size(), 1u);
}

TEST_F(RowsTest, MarkDeletedChangesOnlyLiveRows) {
  open_main("ws-main", checkout("main"), "Main");
  // Deleting an unknown workspace succeeds and leaves the other rows alone.
  check(db::branches::mark_branch_deleted_for_workspace(db_.path(), "ws-unknown"));
  EXPECT_EQ(branch_rows(conn_)[0].is_deleted, 0);
  check(db::branches::mark_branch_deleted_for_workspace(db_.path(), "ws-main"));
  // The marker shows whether the second delete writes: a row already deleted must keep its time.
  check(conn_.exec("UPDATE branches SET updated_at = 'after first delete'"));
  check(db::branches::mark_branch_deleted_for_workspace(db_.path(), "ws-main"));
  EXPECT_EQ(branch_rows(conn_)[0].updated_at, "after first delete");
  EXPECT_EQ(branch_rows(conn_)[0].is_deleted, 1);
  // A deleted row still answers lookups by workspace, and a later ensure revives it.
  EXPECT_TRUE(value_of(db::branches::find_branch_by_workspace(conn_, "ws-main")));
  // Opening the folder again clears the flag on the existing row.
  open_main("ws-main", folders_ / "main", "Main");
  EXPECT_EQ(branch_rows(conn_)[0].is_deleted, 0);
}

TEST_F(RowsTest, BackfillOnlyCreatesMissingRows) {
  const fs::path folder = checkout("main");
  check(db::branches::backfill_workspace_branch_link(conn_, "ws-main", folder.string(), "Main", "main", std::nullopt,
                                                     std::nullopt));
  ASSERT_EQ(branch_rows(conn_).size(), 1u);
  check(conn_.exec("UPDATE branches SET updated_at = 'untouched'"));
  // The folder, the name and the last argument all differ from the first call, so an update of the
  // existing branch row would show.
  check(db::branches::backfill_workspace_branch_link(conn_, "ws-main", "/elsewhere", "Renamed", "main", std::nullopt,
                                                     std::string_view("dev")));
  const auto rows = branch_rows(conn_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].updated_at, "untouched");
  EXPECT_EQ(rows[0].root_path, folder.string());
}

// Eight threads open the same new workspace at once through the database path. Whoever loses the
// race must find the winner's rows instead of failing or adding its own.
TEST_F(RowsTest, ConcurrentEnsuresOfOneWorkspaceMakeOneRow) {
  const fs::path folder = checkout("main");
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes to an element of its own and no lock is needed; the
  // texts are read after the joins.
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is taken by
    // reference, which holds because all threads are joined before those variables go.
    threads.emplace_back([&, i] {
      auto result = db::branches::ensure_repo_for_workspace(db_.path(), "ws-main", folder.string(), "Main", "main",
                                                            std::nullopt, std::nullopt, std::nullopt);
      if (!result) errors[i] = result.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(repo_rows(conn_).size(), 1u);
  EXPECT_EQ(branch_rows(conn_).size(), 1u);
}

TEST_F(RowsTest, PullRequestFields) {
  open_main("ws", checkout("main"), "Main");
  using db::branches::get_branch_pull_request_by_workspace;
  using db::branches::update_branch_pull_request;
  // Read by SQL because the pull request info has no description member. The query needs no
  // condition, as this test has a single branch row.
  auto description = [&] { return value_of(conn_.query_text("SELECT pr_description FROM branches")); };

  check(update_branch_pull_request(conn_, "ws", 7, "https://x/pull/7", "open", "Title", std::string_view("Body")));
  // No description means keep the stored one, so "Body" remains, whereas a missing status clears
  // the old one.
  check(update_branch_pull_request(conn_, "ws", 8, "https://x/pull/8", std::nullopt, "T8", std::nullopt));
  EXPECT_EQ(description(), "Body");
  EXPECT_EQ(value_of(get_branch_pull_request_by_workspace(conn_, "ws")),
            (BranchPullRequestInfo{8, "https://x/pull/8", std::nullopt, "T8"}));
  // Empty text, unlike no value, does replace the description. Without a number there is no pull
  // request, even though a status and a title are given.
  check(update_branch_pull_request(conn_, "ws", std::nullopt, " ", "open", "Title", std::string_view("")));
  EXPECT_EQ(description(), "");
  EXPECT_EQ(value_of(get_branch_pull_request_by_workspace(conn_, "ws")), std::nullopt);
  // A title of blanks reads back as none.
  check(update_branch_pull_request(conn_, "ws", 12, std::nullopt, std::nullopt, "  ", std::nullopt));
  EXPECT_EQ(value_of(get_branch_pull_request_by_workspace(conn_, "ws")),
            (BranchPullRequestInfo{12, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(value_of(get_branch_pull_request_by_workspace(conn_, "ws-unknown")), std::nullopt);
  // An update for an unknown workspace is no error.
  check(update_branch_pull_request(conn_, "ws-unknown", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt));

  // Missing fields are written as null, not left out, and the keys keep this order, which is not
  // alphabetical.
  EXPECT_EQ(db::branches::to_json(BranchPullRequestInfo{12, std::nullopt, std::nullopt, std::nullopt}).dump(),
            R"({"prNumber":12,"prUrl":null,"prStatus":null,"prTitle":null})");
}

// The lookups differ on purpose in these checks: an unknown branch id is an error, while an
// unknown workspace or repository answers with no value.
TEST_F(RowsTest, LookupsOfUnknownRows) {
  auto repo = db::branches::get_repo_id_by_branch_id(conn_, "br_unknown");
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error(), db::kNoRowsError);
  EXPECT_EQ(value_of(db::repos::get_repo_id_by_workspace_id(conn_, "ws")), std::nullopt);
  EXPECT_EQ(value_of(db::branches::find_branch_by_repo_and_name(conn_, "repo_x", std::nullopt)), std::nullopt);
}

TEST(PathTakingHelpers, FailuresCarryTheInitText) {
  testkit::TempDir dir;
  // A regular file stands where the database's folder would have to be, so creating that folder
  // fails.
  testkit::write_file(dir / "file", "x");
  const fs::path bad = dir / "file/korvanth.db";
  auto repo = db::branches::ensure_repo_for_workspace(bad, "ws", "/f", "n", "main", std::nullopt, std::nullopt,
                                                      std::nullopt);
  auto branch = db::branches::ensure_worktree_branch(bad, "ws", "/f", "b", "p", "/p", "P", std::nullopt);
  auto deleted = db::branches::mark_branch_deleted_for_workspace(bad, "ws");
  // All three functions must stop at opening the database and pass on that error with its prefix;
  // the system's own wording after it is not compared.
  for (const std::string& error : {repo.error(), branch.error(), deleted.error()}) {
    EXPECT_TRUE(error.starts_with("db: create_dir_all: ")) << error;
  }
}

}  // namespace
