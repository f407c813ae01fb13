/*
 * Checks the stored file changes of a branch, where each row holds line counts and a status letter
 * for one path in one section. Commits add to the committed rows, a push folds those into the
 * pushed ones, and a merge brings the stored rows in line with a live state. The fixture wraps
 * these calls for the branch br_1 and reads the table back after them, so tests state the rows
 * they expect. Further tests count the writes of a merge, sum up a workspace and make a call fail
 * halfway.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "db/branches.h"
#include "db/file_changes.h"
#include "support/test_db.h"

namespace db::file_changes {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the row
// type. A failed comparison then prints rows such as {a +3 -0 staged A} instead of raw bytes.
void PrintTo(const BranchFileChangeRow& row, std::ostream* out) {
  *out << "{" << row.path << " +" << row.additions << " -" << row.deletions << " " << row.section << " "
       << row.status << "}";
}
}  // namespace db::file_changes

namespace {

using db::file_changes::BranchFileChangeRow;
using Rows = std::vector<BranchFileChangeRow>;

BranchFileChangeRow row(std::string path, std::int64_t additions, std::int64_t deletions, std::string section,
                        std::string status = "M") {
  return {std::move(path), additions, deletions, std::move(section), std::move(status)};
}

// Each test gets a fresh database and one connection that stays open throughout.
class LedgerTest : public ::testing::Test {
 protected:
  // Throws instead of asserting, because ASSERT macros need a function that returns void.
  // GoogleTest reports the exception as a failure of the test.
  Rows list(std::string_view branch = "br_1") {
    auto rows = db::file_changes::list_branch_file_changes(conn_, branch);
    if (!rows) throw std::runtime_error(rows.error());
    return *rows;
  }
  // Merges and checks that the answer is what is stored now, in path and section order.
  void merge(const Rows& rows) {
    auto merged = db::file_changes::merge_live_branch_file_changes(conn_, "br_1", rows);
    ASSERT_TRUE(merged) << merged.error();
    // Only the stored side is sorted here; the merge's own answer is compared as it came, so its
    // order is tested too.
    EXPECT_EQ(*merged, sorted(list()));
  }
  // Rows of one path follow in the database's order; this puts them in a fixed one.
  static Rows sorted(Rows rows) {
    // The comparison goes by bytes, so capitals come first: for one path "Committed" stands before
    // "committed", as the expected rows below rely on.
    std::sort(rows.begin(), rows.end(),
              [](const auto& l, const auto& r) { return std::tie(l.path, l.section) < std::tie(r.path, r.section); });
    return rows;
  }
  void commit(const Rows& rows) { expect_ok(db::file_changes::upsert_committed_file_changes(conn_, "br_1", rows)); }
  void push() { expect_ok(db::file_changes::mark_committed_file_changes_pushed(conn_, "br_1")); }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  static void expect_ok(const Result<void>& result) { ASSERT_TRUE(result) << result.error(); }

  // Must stay declared before the connection, which is opened from it and has to be closed before
  // it goes.
  testkit::TestDb db_;
  db::Connection conn_ = db_.connect();
};

// For "a" the counts become 3 + 2 = 5 and 0 + 1 = 1. "b" comes twice in one call and adds up the
// same way, to 2 and 1. The status is the one given last, so M replaces both A and D.
TEST_F(LedgerTest, CommitsAddUpAndIgnoreTheGivenSection) {
  commit({row("a", 3, 0, "staged", "A")});
  commit({row("a", 2, 1, "unstaged", "M"), row("b", 1, 1, "committed", "D"), row("b", 1, 0, "committed", "M")});
  EXPECT_EQ(list(), (Rows{row("a", 5, 1, "committed", "M"), row("b", 2, 1, "committed", "M")}));
}

// "a" is pushed with 2 and 2, then committed again with 3 and 1, so the second push makes 5 and 3
// with the later letter. "c" has no pushed row to join and moves over as it is, and the staged row
// is left alone.
TEST_F(LedgerTest, PushFoldsCommittedIntoPushed) {
  commit({row("a", 2, 2, "committed", "A")});
  push();
  commit({row("a", 3, 1, "committed", "M"), row("c", 4, 0, "committed", "A")});
  merge({row("s", 1, 0, "staged")});
  push();
  EXPECT_EQ(list(), (Rows{row("a", 5, 3, "pushed", "M"), row("c", 4, 0, "pushed", "A"), row("s", 1, 0, "staged")}));
  // A second push with nothing committed changes nothing.
  push();
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(LedgerTest, MergeReplacesLiveRowsAndPrunesCommittedOnlyWhenTold) {
  commit({row("p", 9, 9, "committed")});
  push();
  commit({row("a", 3, 0, "committed"), row("b", 1, 0, "committed"), row("c", 1, 0, "committed")});
  // These two live rows exist to be replaced: in the first case "y" must go, and "x" must move
  // from staged to unstaged.
  merge({row("x", 1, 1, "staged", "A"), row("y", 2, 0, "unstaged")});

  struct Case {
    std::string name;
    Rows live;
    Rows expected;
  };
  // The cases build on each other, so their order matters: the "Committed" row stored by the
  // second is still expected in the third. It outlives a merge that does not name it, as the
  // pushed row does, because neither section is pruned.
  const std::vector<Case> cases = {
      {"only staged and unstaged rows keep every committed row",
       {row("x", 5, 0, "unstaged")},
       {row("a", 3, 0, "committed"), row("b", 1, 0, "committed"), row("c", 1, 0, "committed"),
        row("p", 9, 9, "pushed"), row("x", 5, 0, "unstaged")}},
      {"a capital C is no committed section, so nothing is pruned",
       {row("a", 1, 1, "Committed")},
       {row("a", 1, 1, "Committed"), row("a", 3, 0, "committed"), row("b", 1, 0, "committed"),
        row("c", 1, 0, "committed"), row("p", 9, 9, "pushed")}},
      {"one committed row replaces the counts of its path and drops the others",
       {row("a", 7, 7, "committed", "A"), row("z", 1, 0, "staged")},
       {row("a", 1, 1, "Committed"), row("a", 7, 7, "committed", "A"), row("p", 9, 9, "pushed"),
        row("z", 1, 0, "staged")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    merge(c.live);
    EXPECT_EQ(sorted(list()), c.expected);
  }
}

TEST_F(LedgerTest, MergeWritesOnlyTheRowsThatChange) {
  struct Case {
    std::string name;
    Rows before;
    Rows live;
    Rows after;
    int writes;  // rows inserted, updated or deleted
  };
  const Rows settled = {row("a", 1, 0, "staged", "A"), row("b", 2, 1, "unstaged"), row("c", 3, 0, "committed"),
                        row("p", 9, 9, "pushed")};
  // The write counts follow from the rows. In the second case the letter of "a" and the counts of
  // "b" change, which makes 2; in the third "a" is deleted and "n" inserted, again 2, while "b" is
  // not rewritten. A place given twice is written once, with its last values.
  const std::vector<Case> cases = {
      {"the same live state writes nothing",
       settled,
       {row("a", 1, 0, "staged", "A"), row("b", 2, 1, "unstaged"), row("c", 3, 0, "committed")},
       settled,
       0},
      {"changed counts or letters are updated",
       settled,
       {row("a", 1, 0, "staged", "M"), row("b", 4, 1, "unstaged"), row("c", 3, 0, "committed")},
       {row("a", 1, 0, "staged", "M"), row("b", 4, 1, "unstaged"), row("c", 3, 0, "committed"),
        row("p", 9, 9, "pushed")},
       2},
      {"new rows are added and gone ones deleted",
       settled,
       {row("b", 2, 1, "unstaged"), row("n", 5, 0, "unstaged", "A")},
       {row("b", 2, 1, "unstaged"), row("c", 3, 0, "committed"), row("n", 5, 0, "unstaged", "A"),
        row("p", 9, 9, "pushed")},
       2},
      {"without committed rows in the live state the committed ones stay",
       settled,
       {},
       {row("c", 3, 0, "committed"), row("p", 9, 9, "pushed")},
       2},
      {"committed rows the live state lacks are dropped when it names any",
       {row("c", 3, 0, "committed"), row("d", 1, 1, "committed"), row("p", 9, 9, "pushed")},
       {row("d", 1, 1, "committed")},
       {row("d", 1, 1, "committed"), row("p", 9, 9, "pushed")},
       1},
      {"the sides of one path are rows of their own",
       {row("a", 1, 0, "staged"), row("a", 1, 0, "unstaged")},
       {row("a", 1, 0, "unstaged")},
       {row("a", 1, 0, "unstaged")},
       1},
      {"of a place given twice the last row counts",
       {},
       {row("a", 1, 0, "unstaged"), row("a", 5, 2, "unstaged", "D")},
       {row("a", 5, 2, "unstaged", "D")},
       1},
      {"a live row of another section replaces the stored one and is never deleted",
       {row("p", 1, 1, "pushed"), row("q", 2, 2, "pushed")},
       {row("p", 3, 0, "pushed")},
       {row("p", 3, 0, "pushed"), row("q", 2, 2, "pushed")},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the test before, every case starts from an empty table.
    ASSERT_TRUE(conn_.exec("DELETE FROM branch_file_changes"));
    for (const auto& stored : c.before) {
      // The rows are inserted directly, so a case can start from any section, including pushed,
      // without going through the calls under test.
      ASSERT_TRUE(conn_.execute("INSERT INTO branch_file_changes (branch_id, path, additions, deletions, section, "
                                "status, updated_at) VALUES ('br_1', ?1, ?2, ?3, ?4, ?5, 'before')",
                                stored.path, stored.additions, stored.deletions, stored.section, stored.status));
    }
    // SQLite's counter runs from the opening of the connection, so it is read after the setup and
    // the difference is what the merge wrote. The listing inside the helper only reads and adds
    // nothing.
    const int changes_before = sqlite3_total_changes(conn_.handle());
    merge(c.live);
    EXPECT_EQ(sqlite3_total_changes(conn_.handle()) - changes_before, c.writes);
    EXPECT_EQ(sorted(list()), sorted(c.after));
  }
}

TEST_F(LedgerTest, MergeOfManyCommittedPathsPrunesAllOthers) {
  Rows stale;
  for (int i = 0; i < 500; ++i) stale.push_back(row("old/" + std::to_string(i), 1, 0, "committed"));
  commit(stale);
  Rows live;
  // The zero-padded numbers make text order equal to numeric order, so the first and last live
  // rows must also be the first and last stored ones. 40,000 paths are also more than SQLite binds
  // to one statement by default.
  for (int i = 0; i < 40'000; ++i) live.push_back(row(fmt::format("src/file{:05}.cpp", i), i, 1, "committed"));
  merge(live);
  const Rows rows = list();
  ASSERT_EQ(rows.size(), live.size());
  EXPECT_EQ(rows.front(), live.front());
  EXPECT_EQ(rows.back(), live.back());
}

TEST_F(LedgerTest, TotalsOfAWorkspaceCountEverySection) {
  auto totals = [&](std::string_view workspace) {
    auto sums = db::file_changes::get_change_totals_for_workspace(conn_, workspace);
    if (!sums) throw std::runtime_error(sums.error());
    return *sums;
  };
  EXPECT_EQ(totals("ws-none"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  // Links br_1 to the workspace; the totals are looked up through this row.
  ASSERT_TRUE(conn_.exec("INSERT INTO branches (id, repo_id, workspace_id, created_at, updated_at) "
                         "VALUES ('br_1', 'r', 'ws', 't', 't')"));
  // A branch without any changes sums up to zero, just like an unknown workspace.
  EXPECT_EQ(totals("ws"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  commit({row("a", 3, 1, "committed")});
  merge({row("a", 2, 2, "staged"), row("b", 1, 0, "unstaged")});
  // Every section counts, so "a" enters twice: 3 + 2 + 1 = 6 additions and 1 + 2 + 0 = 3
  // deletions.
  EXPECT_EQ(totals("ws"), std::make_pair(std::int64_t{6}, std::int64_t{3}));
}

TEST_F(LedgerTest, FailedCallLeavesNothingHalfDone) {
  commit({row("a", 1, 0, "committed")});
  // Any write of the path "boom" fails, after the rows before it were written.
  ASSERT_TRUE(conn_.exec(
      "CREATE TRIGGER boom BEFORE INSERT ON branch_file_changes WHEN NEW.path = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'boom refused'); END"));
  // The row for "a" comes first and can be written before "boom" is refused. Had it stayed, the
  // list would show 6 and 5 instead of 1 and 0.
  auto failed = db::file_changes::upsert_committed_file_changes(conn_, "br_1", {row("a", 5, 5, "c"), row("boom", 1, 1, "c")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "boom refused");
  EXPECT_EQ(list(), (Rows{row("a", 1, 0, "committed")}));
  // The connection stays usable and the repeated call, once possible, counts once.
  ASSERT_TRUE(conn_.exec("DROP TRIGGER boom"));
  commit({row("a", 5, 5, "committed")});
  // 1 + 5 and 0 + 5: the repeated commit counted once. With a leftover from the failed call it
  // would be 11 and 10.
  EXPECT_EQ(list(), (Rows{row("a", 6, 5, "committed")}));
}

}  // namespace
