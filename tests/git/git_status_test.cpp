/*
 * Compares the status lists of the git module with what the git program prints for the same
 * working tree. Repo builds the tree in a temporary folder, what_git_says turns porcelain and
 * numstat output into two sorted file lists, and listing or repository_status gives the module's
 * own lists to compare. The tree must be complete before either side is read, since both look at
 * the disk at that moment. Later tests write their expected values out: the limit on counted
 * untracked files, line counts of odd files, branch names, the JSON form and linked worktrees.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>

#include "db/branches.h"
#include "git/git_ledger.h"
#include "git/git_status.h"
#include "repo_fixture.h"
#include "support/test_db.h"

namespace {

using git::GitFileStatus;
using gittest::Repo;
using Files = std::vector<GitFileStatus>;

// Opens the repository anew on each call, so the result reflects the disk as it is now. EXPECT is
// used because the fatal ASSERT macros need a function that returns void; a failed listing is
// reported here and comes back as an empty status.
git::GitStatus listing(const Repo& repo) {
  auto opened = libgit2::open_repository(repo.path());
  EXPECT_TRUE(opened.has_value());
  auto status = git::direct_status_listing(opened->get());
  EXPECT_TRUE(status.has_value()) << status.error();
  return status.value_or(git::GitStatus{});
}

std::string branch_name(const Repo& repo) {
  auto opened = libgit2::open_repository(repo.path());
  return git::status_branch_name(opened->get());
}

// Splits output of git's -z form. A closing NUL ends the last field and adds no empty one, while
// an empty field in the middle is kept: "a\0\0b\0" gives "a", "" and "b".
std::vector<std::string> nul_fields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    // A last field without its NUL runs to the end of the text; start then becomes size + 1 and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// Lines by path from `git diff --numstat -z <args>` ("-" for a binary file counts 0).
std::map<std::string, std::pair<int64_t, int64_t>> numstat(const Repo& repo, std::vector<std::string> args) {
  // The subcommand goes in front of the caller's options, giving for example diff --numstat -z
  // --cached -M. With -z git leaves paths unquoted, so a path with a space compares equal to the
  // module's.
  args.insert(args.begin(), {"diff", "--numstat", "-z"});
  const auto fields = nul_fields(repo.git(args));
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& head = fields[i];
    // For "1\t2\tboth.txt" the tabs are at 1 and 3, so the counts are "1" and "2" and the path
    // starts at 4.
    const size_t tab1 = head.find('\t'), tab2 = head.find('\t', tab1 + 1);
    auto count = [](const std::string& n) -> int64_t { return n == "-" ? 0 : std::stoll(n); };
    std::string path = head.substr(tab2 + 1);
    // An empty path after the second tab marks a rename, whose two paths are fields of their own.
    // Moving i by two also keeps the loop from parsing those paths as counts.
    if (path.empty()) path = fields[i += 2];  // a rename: the old path, then the new one
    out[path] = {count(head.substr(0, tab1)), count(head.substr(tab1 + 1, tab2 - tab1 - 1))};
  }
  return out;
}

// What git itself says of the working tree: the staged and unstaged entries of
// `git status --porcelain=v2 -uall` with their letters (untracked files as "A"), lines from
// `git diff --cached -M --numstat` and `git diff --numstat`, and an untracked file's lines as
// `git diff --no-index --numstat /dev/null <file>` counts them.
struct GitSays {
  Files staged;
  Files unstaged;
};

// Takes letters from the porcelain output and line counts from numstat, joined by path. A changed
// path that numstat does not have makes at() throw, so a mismatch between the two outputs cannot
// pass as a zero count.
GitSays what_git_says(const Repo& repo) {
  GitSays says;
  const auto staged_lines = numstat(repo, {"--cached", "-M"});
  const auto unstaged_lines = numstat(repo, {});
  const auto fields = nul_fields(repo.git({"status", "--porcelain=v2", "-uall", "-z"}));
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& entry = fields[i];
    if (entry.starts_with("? ")) {
      const std::string path = entry.substr(2);
      // git diff --no-index exits with 1 when the files differ, which is the normal case here, so
      // the exit code is not treated as a failure.
      const auto counted = repo.try_git({"diff", "--no-index", "--numstat", "/dev/null", path}).out;
      // stoll stops at the first tab, so "3\t0\t..." gives 3. A leading "-" is a binary file and
      // no output at all is a file without a difference; both count as 0.
      const int64_t added = counted.empty() || counted[0] == '-' ? 0 : std::stoll(counted);
      says.unstaged.push_back({path, "A", added, 0});
      continue;
    }
    // "1 XY sub mH mI mW hH hI path" or "2 XY ... Xscore path" followed by the original path.
    const int spaces = entry[0] == '1' ? 8 : 9;
    size_t at = 0;
    for (int n = 0; n < spaces; ++n) at = entry.find(' ', at) + 1;
    const std::string path = entry.substr(at);
    // With -z the original path of a rename is the next field; without this step it would be read
    // as an entry of its own.
    if (entry[0] == '2') ++i;
    // The third character is the staged letter and the fourth the unstaged one, with "." for no
    // change. An entry "1 MM ..." therefore goes into both lists, each with its own counts.
    if (entry[2] != '.') {
      const auto [a, d] = staged_lines.at(path);
      says.staged.push_back({path, std::string(1, entry[2]), a, d});
    }
    if (entry[3] != '.') {
      const auto [a, d] = unstaged_lines.at(path);
      says.unstaged.push_back({path, std::string(1, entry[3]), a, d});
    }
  }
  for (Files* side : {&says.staged, &says.unstaged}) {
    // git prints untracked files after the tracked ones; sorting by path mixes them, which is the
    // order the module's lists are compared in.
    std::ranges::sort(*side, [](const auto& a, const auto& b) { return a.path < b.path; });
  }
  return says;
}

int64_t additions_of(const Files& files) {
  int64_t sum = 0;
  for (const auto& f : files) sum += f.additions;
  return sum;
}
int64_t deletions_of(const Files& files) {
  int64_t sum = 0;
  for (const auto& f : files) sum += f.deletions;
  return sum;
}

// A working tree with one of each kind of change the git panel meets.
void make_every_kind_of_change(Repo& repo) {
  repo.write("both.txt", "1\n2\n3\n4\n5\n6\n");
  repo.write("old name.txt", "a\nb\nc\nd\ne\nf\ng\nh\n");
  // The explicit length keeps the bytes from the NUL on, which a plain literal would lose. The NUL
  // is what makes git see the file as binary.
  repo.write("image.bin", std::string("\x89PNG\0\1\2", 7));
  repo.write("gone.txt", "x\ny\n");
  repo.write("unstaged gone.txt", "z\n");
  repo.write("run.sh", "echo\n");
  repo.write(".gitignore", "build/\n*.log\n");
  // Everything written above is the committed state, including the ignore rules; each step below
  // is a change against it.
  repo.commit_all("base");
  // A staged edit and a further unstaged edit of the same file.
  repo.write("both.txt", "one\n2\n3\n4\n5\n6\n");
  repo.git({"add", "both.txt"});
  // Against the index this replaces "6" with "six" and adds "seven", so the unstaged side is 2
  // added and 1 deleted while the staged side stays at 1 and 1.
  repo.write("both.txt", "one\n2\n3\n4\n5\nsix\nseven\n");
  // Renamed, then edited.
  repo.git({"mv", "old name.txt", "new name.txt"});
  // The index holds the pure rename, so the staged entry is "R" with no lines. Only the last line
  // differs on disk, which makes an unstaged "M" with 1 added and 1 deleted.
  repo.write("new name.txt", "a\nb\nc\nd\ne\nf\ng\nH\n");
  // Two binary changes: one edited, one added.
  repo.write("image.bin", std::string("\x89PNG\0\3\4", 7));
  repo.write("added.bin", std::string("\0\0\1", 3));
  repo.git({"add", "added.bin"});
  repo.git({"rm", "-q", "gone.txt"});
  // Deleted on disk only, so the index still has the file and the deletion is unstaged, with 1
  // line.
  repo.remove("unstaged gone.txt");
  // Changes the mode in the index without touching content: a staged "M" whose counts are both 0.
  repo.git({"update-index", "--chmod=+x", "run.sh"});
  // Untracked files, in a folder too, one of them empty.
  repo.write("notes.txt", "n1\nn2\nn3 without newline");
  // Must be listed by its full path, not as the folder "deep/", which is why git is asked with
  // -uall.
  repo.write("deep/er/new.txt", "d\n");
  repo.write("empty.txt", "");
  // Ignored files are not listed.
  repo.write("build/out.o", "o\n");
  // Lies in a folder that also holds an untracked file, so the ignore rule has to be applied to
  // the file and not just to whole folders.
  repo.write("deep/debug.log", "l\n");
}

TEST(LiveStatus, AgreesWithGitOnEveryKindOfChange) {
  Repo repo;
  make_every_kind_of_change(repo);
  const GitSays git = what_git_says(repo);
  // The table git's answer must hold, so that the comparison below is about something.
  EXPECT_EQ(git.staged, (Files{{"added.bin", "A", 0, 0},
                               {"both.txt", "M", 1, 1},
                               {"gone.txt", "D", 0, 2},
                               {"new name.txt", "R", 0, 0},
                               {"run.sh", "M", 0, 0}}));

  // Read after git's answer with nothing written in between, so both describe the same tree.
  const auto status = listing(repo);
  EXPECT_EQ(status.staged_files, git.staged);
  EXPECT_EQ(status.unstaged_files, git.unstaged);
  // Totals: git's staged and unstaged lines plus the untracked files' lines.
  EXPECT_EQ(status.total_additions, additions_of(git.staged) + additions_of(git.unstaged));
  EXPECT_EQ(status.total_deletions, deletions_of(git.staged) + deletions_of(git.unstaged));
  EXPECT_TRUE(status.committed_files.empty());
  EXPECT_TRUE(status.pushed_files.empty());
}

// Runs the same tree through repository_status, which takes the database and a workspace id, and
// expects the lists and totals that git gives.
TEST(LiveStatus, TheLedgerShowsTheSameSidesAndTotals) {
  Repo repo;
  testkit::TestDb db;
  {
    // The block ends this connection's lifetime before repository_status is given the same
    // database by its path.
    auto conn = db.connect();
    ASSERT_TRUE(db::branches::ensure_branch_for_workspace(conn, "w1", repo.path().string(), "repo", "main", "main",
                                                          std::nullopt, std::nullopt));
  }
  make_every_kind_of_change(repo);
  const GitSays git = what_git_says(repo);
  auto status = git::repository_status(repo.path(), db.path(), "w1");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->staged_files, git.staged);
  EXPECT_EQ(status->unstaged_files, git.unstaged);
  EXPECT_EQ(status->total_additions, additions_of(git.staged) + additions_of(git.unstaged));
  EXPECT_EQ(status->total_deletions, deletions_of(git.staged) + deletions_of(git.unstaged));
  // The route through the database and the direct listing must agree with each other too.
  EXPECT_EQ(status->unstaged_files, listing(repo).unstaged_files);
}

TEST(LiveStatus, ARepositoryWithoutCommitsListsItsFirstCommitToBe) {
  Repo repo;
  repo.write("staged.txt", "s1\ns2\n");
  repo.git({"add", "staged.txt"});
  // The index keeps two lines and the disk has three. With no commit to compare with, the staged
  // file is "A" with 2 lines, and the third line is an unstaged "M" with 1.
  repo.write("staged.txt", "s1\ns2\ns3\n");
  repo.write("untracked.txt", "u\n");
  const GitSays git = what_git_says(repo);
  EXPECT_EQ(git.staged, (Files{{"staged.txt", "A", 2, 0}}));
  EXPECT_EQ(git.unstaged, (Files{{"staged.txt", "M", 1, 0}, {"untracked.txt", "A", 1, 0}}));
  const auto status = listing(repo);
  EXPECT_EQ(status.staged_files, git.staged);
  EXPECT_EQ(status.unstaged_files, git.unstaged);
  EXPECT_EQ(branch_name(repo), "unknown");
}

// The committed list must start from the point where the branches parted. A plain comparison of
// the upstream tip with HEAD would also show theirs.txt as deleted.
TEST(LiveStatus, ABranchBehindItsUpstreamListsOnlyItsOwnCommits) {
  Repo repo;
  // Someone else pushes a change; ours is a commit of our own.
  repo.fall_behind_upstream({{"theirs.txt", "t1\nt2\n"}});
  repo.write("mine.txt", "m\n");
  repo.commit_all("mine");
  // Brings the other clone's commit into the local view of the upstream; without it the branch
  // would just be ahead and the case would not arise.
  repo.git({"fetch", "-q"});

  auto opened = libgit2::open_repository(repo.path());
  ASSERT_TRUE(opened.has_value());
  auto live = git::read_live_status(opened->get());
  ASSERT_TRUE(live.has_value()) << live.error();
  EXPECT_TRUE(live->has_upstream);
  EXPECT_EQ(live->committed, (Files{{"mine.txt", "A", 1, 0}}));
}

TEST(LiveStatus, UntrackedFilesCountAsOnTheirOwnWhenManyAreCountedAtOnce) {
  Repo repo;
  repo.write("base.txt", "x\n");
  repo.commit_all("base");
  // Enough files in several folders that they are counted on several threads.
  for (int folder = 0; folder < 5; ++folder) {
    // File number n holds n empty lines, from 0 to 29, so a count given to the wrong neighbour
    // shows up as a difference.
    for (int file = 0; file < 30; ++file) repo.write(fmt::format("many/d{}/f{:02}.txt", folder, file), std::string(file, '\n'));
  }
  struct Case {
    std::string path;
    int64_t lines;
  };
  const std::vector<Case> odd_ones = {
      {"many/partial.txt", 2}, {"many/blob.bin", 0}, {"many/link", 1}, {"many/big.log", 0}, {"top.txt", 1}};
  repo.write("many/partial.txt", "a\nb");
  repo.write("many/blob.bin", std::string("a\0b\n", 4));
  // git stores a link as the text of its target, here "../base.txt" without a newline, which
  // counts as one line.
  std::filesystem::create_symlink("../base.txt", repo / "many/link");
  repo.write("many/big.log", "");
  // Extends the empty file to one byte above the limit without writing any data.
  ASSERT_EQ(::truncate((repo / "many/big.log").c_str(), static_cast<off_t>(git::kBigFileBytes + 1)), 0);
  repo.write("top.txt", "t\n");

  auto opened = libgit2::open_repository(repo.path());
  ASSERT_TRUE(opened.has_value());
  auto live = git::read_live_status(opened->get());
  ASSERT_TRUE(live.has_value()) << live.error();
  // 5 folders of 30 files and the 5 odd ones make 155. base.txt is committed and unchanged, so it
  // is not among them.
  ASSERT_EQ(live->unstaged.size(), 5u * 30 + odd_ones.size());
  for (const auto& file : live->unstaged) {
    EXPECT_EQ(file.status, "A") << file.path;
    // Counts the same file alone and compares, which ties the result of the joint run to the right
    // path.
    EXPECT_EQ(file.additions, git::untracked_line_counts(repo / file.path).additions) << file.path;
  }
  for (const auto& [path, lines] : odd_ones) {
    auto it = std::ranges::find(live->unstaged, path, &GitFileStatus::path);
    ASSERT_NE(it, live->unstaged.end()) << path;
    EXPECT_EQ(it->additions, lines) << path;
  }
}

// Makes three untracked files more than the limit and checks which ones keep a count, what the
// totals include, and that a repeated call notices a new file.
TEST(LiveStatus, LinesOfTheFirstUntrackedFilesOnlyAreCountedTheRestMarkedUnknown) {
  Repo repo;
  testkit::TestDb db;
  {
    auto conn = db.connect();
    ASSERT_TRUE(db::branches::ensure_branch_for_workspace(conn, "w1", repo.path().string(), "repo", "main", "main",
                                                          std::nullopt, std::nullopt));
  }
  repo.write("base.txt", "x\n");
  repo.commit_all("base");
  repo.write("base.txt", "x\ny\n");
  const size_t extra = 3;
  // The zero-padded number makes path order equal to creation order, so the files past the limit
  // are exactly the three with the highest numbers.
  for (size_t i = 0; i < git::kUntrackedCountedAtMost + extra; ++i) repo.write(fmt::format("new/f{:04}.txt", i), "a\nb\n");
  auto status = git::repository_status(repo.path(), db.path(), "w1");
  ASSERT_TRUE(status.has_value()) << status.error();
  {
    const Files* list = &status->unstaged_files;
    // The extra one is base.txt, a tracked edit that does not use up the limit on untracked files.
    ASSERT_EQ(list->size(), git::kUntrackedCountedAtMost + extra + 1);
    size_t counted = 0, unknown = 0;
    for (const auto& file : *list) {
      if (file.path == "base.txt") {
        EXPECT_EQ(file.additions, 1);
        EXPECT_FALSE(file.lines_unknown);
      } else if (file.lines_unknown) {
        // In the order git lists them: the last ones are not counted.
        EXPECT_GE(file.path, fmt::format("new/f{:04}.txt", git::kUntrackedCountedAtMost)) << file.path;
        EXPECT_EQ(file.additions, 0) << file.path;
        ++unknown;
      } else {
        EXPECT_EQ(file.additions, 2) << file.path;
        ++counted;
      }
    }
    EXPECT_EQ(counted, git::kUntrackedCountedAtMost);
    EXPECT_EQ(unknown, extra);
  }
  // One line from base.txt and two from each counted file; the files marked unknown add nothing.
  EXPECT_EQ(status->total_additions, 1 + 2 * static_cast<int64_t>(git::kUntrackedCountedAtMost));
  // The page's next ask with nothing changed answers the same from the rows kept since; a file added then shows.
  auto again = git::repository_status(repo.path(), db.path(), "w1");
  ASSERT_TRUE(again.has_value()) << again.error();
  // Comparing the compact JSON covers the whole answer in one step: lists, totals, branch name and
  // marks.
  EXPECT_EQ(json_read::to_compact(*again), json_read::to_compact(*status));
  repo.write("new/g.txt", "1\n");
  auto changed = git::repository_status(repo.path(), db.path(), "w1");
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(changed->unstaged_files.size(), status->unstaged_files.size() + 1);
  EXPECT_TRUE(std::ranges::any_of(changed->unstaged_files, [](const auto& file) { return file.path == "new/g.txt"; }));
  // Written for the page only where it is set.
  for (const auto& file : json_read::to_json(status->unstaged_files)) {
    // "base.txt" sorts before "new/...", so it falls on the side without the key, as the counted
    // files do.
    EXPECT_EQ(file.contains("linesUnknown"), file.at("path") >= fmt::format("new/f{:04}.txt", git::kUntrackedCountedAtMost))
        << file.at("path");
  }
}

TEST(UntrackedLineCounts, CountAsGitCountsANewFile) {
  testkit::TempDir dir;
  struct Case {
    std::string name, content;
    int64_t lines;
  };
  // The binary contents are given with their lengths so that the NUL survives. In the last case
  // the NUL is at offset 9000, past the first 8000 bytes that git examines, so the file is still
  // text with one line.
  for (const auto& [name, content, lines] : std::initializer_list<Case>{
           {"empty", "", 0},
           {"one line", "a\n", 1},
           {"no final newline", "a\nb", 2},
           {"blank lines", "\n\n\n", 3},
           {"binary", std::string("text\0more\n", 10), 0},
           {"nul after the probe", std::string(9000, 'x') + std::string("\0\n", 2), 1},
       }) {
    testkit::write_file(dir / name, content);
    EXPECT_EQ(git::untracked_line_counts(dir / name).additions, lines) << name;
  }
  // Above the size limit a file counts as binary without being read: a sparse file shows it cheaply.
  const auto big = dir / "big.log";
  testkit::write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(git::kBigFileBytes + 1)), 0);
  EXPECT_EQ(git::untracked_line_counts(big).additions, 0);
  // A link is its target's text, one line; a fifo is never opened (it would block).
  std::filesystem::create_symlink("empty", dir / "link");
  // The target "empty" has 0 lines, so a count of 1 proves that the link was not followed.
  EXPECT_EQ(git::untracked_line_counts(dir / "link").additions, 1);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(git::untracked_line_counts(dir / "fifo").additions, 0);
  // A path that does not exist gives 0 instead of an error, so a file that vanishes after being
  // listed does not break the count.
  EXPECT_EQ(git::untracked_line_counts(dir / "missing").additions, 0);
}

// Covers the three states of HEAD: no commit yet gives "unknown", a branch gives its full name
// including the slash, and a detached one gives "HEAD".
TEST(DirectStatusListing, BranchNames) {
  Repo unborn;
  EXPECT_EQ(branch_name(unborn), "unknown");
  Repo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  repo.git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(branch_name(repo), "feature/x");
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(branch_name(repo), "HEAD");
}

TEST(StatusJson, KeysSortedAndEmptyListsPresent) {
  git::GitStatus status;
  status.branch_name = "main";
  // lines_unknown is left at its default, so the expected text has no "linesUnknown" key for this
  // file.
  status.staged_files = {{"a.txt", "A", 2, 1}};
  status.total_additions = 2;
  status.total_deletions = 1;
  EXPECT_EQ(json_read::to_compact(status),
            R"({"branchName":"main","committedFiles":[],"pushedFiles":[],"stagedFiles":[{"additions":2,)"
            R"("deletions":1,"path":"a.txt","status":"A"}],"totalAdditions":2,"totalDeletions":1,)"
            R"("unstagedFiles":[]})");
}

TEST(DirectStatusListing, ALinkedWorktreeAndAGitFolderPath) {
  Repo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("base");
  // Placed beside the repository, inside the same temporary folder; within the repository it would
  // be listed as untracked.
  const auto linked = repo.path().parent_path() / "linked";
  repo.git({"worktree", "add", "-q", "-b", "work", linked.string()});
  // Edits the linked checkout alone, so the two folders must give different answers.
  testkit::write_file(linked / "a.txt", "2\n");
  for (const auto& folder : {linked, repo.path() / ".git"}) {
    auto opened = libgit2::open_repository(folder);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto status = git::direct_status_listing(opened->get());
    ASSERT_TRUE(status.has_value()) << status.error();
    if (folder == linked) {
      EXPECT_EQ(status->unstaged_files, (Files{{"a.txt", "M", 1, 1}}));
      EXPECT_EQ(git::status_branch_name(opened->get()), "work");
    } else {
      // Opening by the .git folder must describe the main checkout, where the edit made in the
      // linked one does not appear.
      EXPECT_TRUE(status->unstaged_files.empty());
    }
  }
}

}  // namespace
