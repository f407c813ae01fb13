/*
 * Builds real repositories file by file and checks the patches that the git diff functions report
 * for them. A test writes, stages, renames or commits through Repo, then reads working_tree_diffs
 * for everything that differs from the base, or commit_diffs for a single commit. The helper
 * by_path gives access to a patch by its file name, while paths_of keeps the order of the listing.
 * Two tests take the expected result first and change the repository's configuration afterwards,
 * so that order of steps must stay. The remaining tests cover shortening long text, error messages
 * and the joined text of a commit.
 */
#include <gtest/gtest.h>

#include <map>

#include "git/git_diff.h"
#include "git/git_status.h"
#include "core/git_libgit2.h"
#include "repo_fixture.h"
#include "core/text.h"
#include "support/scoped_env.h"

namespace {

using gittest::Repo;

// A path listed twice makes emplace return false, which fails the test but lets it go on with the
// first patch. The map sorts by path, so checks on order must use paths_of with the original list.
std::map<std::string, std::string> by_path(const std::vector<git::GitFileDiff>& files) {
  std::map<std::string, std::string> out;
  for (const auto& f : files) {
    EXPECT_TRUE(out.emplace(f.path, f.diff).second) << "listed twice: " << f.path;
  }
  return out;
}

std::vector<std::string> paths_of(const std::vector<git::GitFileDiff>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// With no commit there is nothing to diff against, so the base arguments go straight from "diff"
// to the options. In the other tests element 1 of the same list is the base commit.
TEST(WorkingTreeDiffs, ARepositoryWithoutCommitsListsUntrackedAndAddedFilesAsNewFiles) {
  Repo repo;
  repo.write("notes.txt", "one\ntwo\n");
  repo.write("dir/deep.txt", "x\n");
  repo.write("staged.txt", "s\n");
  repo.git({"add", "staged.txt"});
  EXPECT_EQ(git::git_diff_base_args(repo.path()),
            (std::vector<std::string>{"diff", "--patch", "--no-ext-diff", "-M"}));

  const auto files = by_path(git::working_tree_diffs(repo.path()));
  // This stops the test when a file is missing, because at() below would throw for an unknown
  // path.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("notes.txt").substr(0, 56),
            "diff --git a/notes.txt b/notes.txt\nnew file mode 100644\n");
  EXPECT_NE(files.at("notes.txt").find("--- /dev/null\n+++ b/notes.txt\n"), std::string::npos);
  EXPECT_NE(files.at("notes.txt").find("+one\n+two\n"), std::string::npos);
  EXPECT_NE(files.at("dir/deep.txt").find("+x"), std::string::npos);
  EXPECT_NE(files.at("staged.txt").find("+s"), std::string::npos);
}

// The changes are spread over two local commits, the index, the working tree and an untracked
// file. base.txt is touched by a commit and again by an unstaged edit, yet must be listed once.
TEST(WorkingTreeDiffs, AgainstTheUpstreamEachChangedFileOnce) {
  Repo repo;
  repo.add_bare_remote("origin");
  repo.write("base.txt", "base\n");
  repo.write("gone.txt", "bye\n");
  repo.write("old name.txt", "same\nsame\nsame\nsame\n");
  repo.commit_all("base");
  // Only the first commit is pushed, so the merge base stays there while the two later commits
  // remain local.
  repo.git({"push", "-q", "--set-upstream", "origin", "HEAD"});
  repo.write("c1.txt", "first\n");
  repo.commit_all("local one");
  repo.write("c2.txt", "second\n");
  repo.write("base.txt", "base\nmore\n");
  repo.commit_all("local two");
  repo.write("staged.txt", "in index\n");
  repo.git({"add", "staged.txt"});
  repo.write("base.txt", "base\nmore\nunstaged\n");
  repo.remove("gone.txt");
  repo.git({"mv", "old name.txt", "new name.txt"});
  repo.write("untracked.txt", "u\n");

  // The base is where the branch left its upstream, named by its id.
  EXPECT_EQ(git::git_diff_base_args(repo.path())[1], repo.git({"merge-base", "HEAD", "@{upstream}"}));
  const auto list = git::working_tree_diffs(repo.path());
  const auto files = by_path(list);
  // c1.txt and c2.txt are unchanged since their commits and appear only because the base is the
  // merge base and not HEAD. The rename takes one entry, under the new name.
  EXPECT_EQ(paths_of(list), (std::vector<std::string>{"base.txt", "c1.txt", "c2.txt", "gone.txt", "new name.txt",
                                                      "staged.txt", "untracked.txt"}));
  // One patch against the upstream holds both commits and the unstaged edit.
  EXPECT_NE(files.at("base.txt").find("@@ -1 +1,3 @@\n base\n+more\n+unstaged"), std::string::npos)
      << files.at("base.txt");
  EXPECT_NE(files.at("gone.txt").find("deleted file mode"), std::string::npos);
  EXPECT_NE(files.at("new name.txt").find("rename from old name.txt\nrename to new name.txt"), std::string::npos);
}

// HEAD holds "2" and the working tree "3", so the patch must go from 2 to 3. The "1" of the first
// commit plays no part.
TEST(WorkingTreeDiffs, WithoutUpstreamThePatchesAreAgainstHead) {
  Repo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  repo.write("a.txt", "2\n");
  repo.commit_all("second");
  repo.write("a.txt", "3\n");
  EXPECT_EQ(git::git_diff_base_args(repo.path())[1], "HEAD");
  const auto files = by_path(git::working_tree_diffs(repo.path()));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files.at("a.txt").find("-2\n+3"), std::string::npos) << files.at("a.txt");
}

// Git by default writes a name with bytes above 0x7F in quotes with octal escapes, so these paths
// must come back as plain UTF-8. A directory called b is easily mistaken for the "b/" prefix of a
// patch header.
TEST(WorkingTreeDiffs, NamesThatGitQuotesOrThatLookLikePrefixes) {
  Repo repo;
  repo.write("\xC3\xA4pfel.txt", "a\n");
  repo.write("b/x.txt", "b\n");
  repo.write("with space.txt", "c\n");
  repo.write("crlf.txt", "one\r\ntwo\r\n");
  repo.commit_all("first");
  repo.write("\xC3\xA4pfel.txt", "a2\n");
  repo.write("b/x.txt", "b2\n");
  repo.write("with space.txt", "c2\n");
  repo.write("crlf.txt", "one\r\nzwei\r\n");
  repo.write("\xC3\xBC new.txt", "untracked\n");

  const auto list = git::working_tree_diffs(repo.path());
  const auto files = by_path(list);
  // Paths are ordered by their bytes, which puts names that start with 0xC3 after the ASCII ones.
  EXPECT_EQ(paths_of(list), (std::vector<std::string>{"b/x.txt", "crlf.txt", "with space.txt", "\xC3\xA4pfel.txt",
                                                      "\xC3\xBC new.txt"}));
  // The file has CRLF line ends, but the patch text carries no carriage return, so "-two" is
  // followed directly by "\n". The patch also ends without a final line break.
  EXPECT_EQ(files.at("crlf.txt").find('\r'), std::string::npos);
  EXPECT_NE(files.at("crlf.txt").find("-two\n+zwei"), std::string::npos);
  EXPECT_NE(files.at("crlf.txt").back(), '\n');
  EXPECT_TRUE(files.at("b/x.txt").starts_with("diff --git a/b/x.txt b/b/x.txt\n"));
}

TEST(WorkingTreeDiffs, AnUntrackedBinaryFileKeepsLibgit2sOwnPatch) {
  Repo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  // The explicit length of 10, four control bytes and six letters, is needed because the first
  // byte is NUL and would otherwise end the string at once.
  repo.write("blob.bin", std::string("\0\1\2\3binary", 10));
  const auto files = by_path(git::working_tree_diffs(repo.path()));
  ASSERT_EQ(files.count("blob.bin"), 1u);
  EXPECT_TRUE(files.at("blob.bin").starts_with("diff --git a/blob.bin b/blob.bin\n"));
  EXPECT_NE(files.at("blob.bin").find("Binary files"), std::string::npos);
}

// theirs.txt exists only on the upstream side. Comparing with the tip of the upstream would show
// it as deleted, whereas comparing with the merge base leaves it out and shows only "+mine" in
// shared.txt.
TEST(WorkingTreeDiffs, ABranchBehindItsUpstreamShowsOnlyItsOwnChanges) {
  Repo repo;
  repo.fall_behind_upstream({{"theirs.txt", "t\n"}, {"shared.txt", "s\ntheirs\n"}});
  repo.write("mine.txt", "m\n");
  repo.commit_all("mine");
  repo.write("shared.txt", "s\nmine\n");
  // The fetch moves the local copy of the upstream branch forward, so that the two sides have
  // really parted before the diff is taken.
  repo.git({"fetch", "-q"});
  const auto list = git::working_tree_diffs(repo.path());
  EXPECT_EQ(paths_of(list), (std::vector<std::string>{"mine.txt", "shared.txt"}));
  EXPECT_NE(by_path(list).at("shared.txt").find(" s\n+mine"), std::string::npos);
}

// A working tree with the kinds of paths and changes a diff parser can trip on.
void make_tricky_changes(Repo& repo) {
  repo.write("with space.txt", "c\nd\n");
  repo.write("\xC3\xA4pfel.txt", "a\n");
  repo.write("old name.txt", "same\nsame\nsame\nsame\n");
  repo.write("b/x.txt", "b\n");
  repo.commit_all("first");
  // From here on nothing is committed: three edits, a staged rename, an untracked file and a
  // staged new one are left for the diff to find.
  repo.write("with space.txt", "c\nD\n");
  repo.write("\xC3\xA4pfel.txt", "a2\n");
  repo.git({"mv", "old name.txt", "new name.txt"});
  repo.write("b/x.txt", "b2\n");
  repo.write("new file.txt", "untracked\n");
  repo.write("staged new.txt", "staged\n");
  repo.git({"add", "staged new.txt"});
}

TEST(WorkingTreeDiffs, TheUsersGitSettingsChangeNothing) {
  Repo repo;
  make_tricky_changes(repo);
  // Both expected results are taken before any setting is changed, and each case below is compared
  // with these same values.
  const auto expected = git::working_tree_diffs(repo.path());
  // The untracked file comes after the tracked ones although "new file.txt" would sort earlier, so
  // the listing is not ordered by path as a whole.
  ASSERT_EQ(paths_of(expected), (std::vector<std::string>{"b/x.txt", "new name.txt", "staged new.txt",
                                                          "with space.txt", "\xC3\xA4pfel.txt", "new file.txt"}));
  auto expected_commit = git::commit_diffs(repo.path(), repo.head());
  ASSERT_TRUE(expected_commit.has_value());

  // Helper files go below .git, where git does not look for untracked files. In the working tree
  // they would add entries to the listing and break the comparison.
  testkit::write_file(repo / ".git/external.sh", "#!/bin/sh\necho EXTERNAL\n");
  std::filesystem::permissions(repo / ".git/external.sh", std::filesystem::perms::owner_all);
  // The attribute gives every path a text conversion to upper case. It stays active through all
  // the cases, in addition to the setting each of them tries.
  testkit::write_file(repo / ".git/info/attributes", "* diff=shout\n");
  repo.git({"config", "diff.shout.textconv", "tr a-z A-Z"});
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
  };
  // Each case changes something a parser of git's output might rely on: colour codes, the a/ and
  // b/ prefixes, an outside diff program, rename detection, quoting of names and the space on
  // blank context lines.
  for (const auto& [settings] : std::initializer_list<Case>{
           {{{"color.ui", "always"}, {"color.diff", "always"}}},
           {{{"diff.mnemonicPrefix", "true"}}},
           {{{"diff.noprefix", "true"}}},
           {{{"diff.external", (repo / ".git/external.sh").string()}}},
           {{{"diff.renames", "false"}, {"core.quotePath", "false"}, {"diff.suppressBlankEmpty", "true"}}},
       }) {
    for (const auto& [key, value] : settings) repo.git({"config", key, value});
    EXPECT_EQ(git::working_tree_diffs(repo.path()), expected) << settings.front().first;
    EXPECT_EQ(git::commit_diffs(repo.path(), repo.head()), expected_commit) << settings.front().first;
    // Settings are removed again so that each case is tested alone and a failure points to the key
    // named in its message.
    for (const auto& [key, value] : settings) repo.git({"config", "--unset", key});
  }
}

// A repository whose own configuration names commands (an fsmonitor hook, a clean filter, also under a name
// with "=" and dots) shows the same diff as without them, and runs none of them; plain git in the same
// repository does run them, so the fixture is armed.
TEST(WorkingTreeDiffs, RunNothingTheRepositorysConfigurationNames) {
  Repo repo;
  repo.write("notes.txt", "one\n");
  repo.write("data.bin.txt", "raw\n");
  repo.commit_all("base");
  repo.write("notes.txt", "one\ntwo, longer\n");
  repo.write("data.bin.txt", "raw and more\n");
  const auto expected = git::working_tree_diffs(repo.path());
  ASSERT_EQ(paths_of(expected), (std::vector<std::string>{"data.bin.txt", "notes.txt"}));

  const auto marker = repo / ".git/ran";
  // The hook leaves its name in the marker file and exits with 1, so git gets no answer from it
  // and has to check the files itself.
  testkit::write_file(repo / ".git/fsmonitor.sh", "#!/bin/sh\necho fsmonitor >> '" + marker.string() + "'\nexit 1\n");
  std::filesystem::permissions(repo / ".git/fsmonitor.sh", std::filesystem::perms::owner_all);
  repo.git({"config", "core.fsmonitor", (repo / ".git/fsmonitor.sh").string()});
  testkit::write_file(repo / ".git/info/attributes", "notes.txt filter=evil\ndata.bin.txt filter=a=b.c\n");
  // A name with "=" is a case of its own because "git -c name=value" splits at the first "=", so a
  // filter called "a=b.c" cannot be overridden that way.
  for (const std::string driver : {"evil", "a=b.c"}) {
    // The filter ends in cat and passes the content through unchanged. The diff would look the
    // same if it ran, so only the marker can tell.
    repo.git({"config", "filter." + driver + ".clean", "echo " + driver + " >> '" + marker.string() + "'; cat"});
    repo.git({"config", "filter." + driver + ".required", "true"});
  }

  EXPECT_EQ(git::working_tree_diffs(repo.path()), expected);
  // This check has to come before the plain git diff below, which creates the marker.
  EXPECT_FALSE(std::filesystem::exists(marker)) << testkit::read_file(marker);

  repo.git({"diff"});
  const std::string ran = testkit::read_file(marker);
  for (const std::string name : {"fsmonitor", "evil", "a=b.c"}) EXPECT_NE(ran.find(name), std::string::npos) << name << ": " << ran;
}

// Two separate limits are tested: a file above kBigFileBytes gets no text patch at all, while a
// smaller file whose patch exceeds kDiffTextLimit keeps its beginning. The loops add whole lines
// until the size is just past each limit.
TEST(WorkingTreeDiffs, BigFilesAreBinaryAndLongTextsAreCut) {
  Repo repo;
  const std::string line = "a line of text that is repeated many times over\n";
  std::string big;
  while (big.size() <= git::kBigFileBytes) big += line;
  repo.write("big.txt", big);
  repo.commit_all("first");
  repo.write("big.txt", big + "one more\n");
  repo.write("big untracked.log", big);
  std::string long_text;
  while (long_text.size() <= git::kDiffTextLimit) long_text += line;
  repo.write("long.txt", long_text);

  const auto files = by_path(git::working_tree_diffs(repo.path()));
  EXPECT_NE(files.at("big.txt").find("Binary files a/big.txt and b/big.txt differ"), std::string::npos);
  EXPECT_NE(files.at("big untracked.log").find("Binary files /dev/null and b/big untracked.log differ"),
            std::string::npos) << files.at("big untracked.log").substr(0, 300);
  const std::string& cut = files.at("long.txt");
  // The 100 extra bytes leave room for the marker and the closing sentence, which are added after
  // the cut.
  EXPECT_LE(cut.size(), git::kDiffTextLimit + 100);
  // A complete line must stand directly before the marker, which shows that the cut fell on a line
  // end and not inside the 47 characters of a line.
  EXPECT_NE(cut.find("\n+" + line.substr(0, line.size() - 1) + "\n" + std::string(git::kDiffCutMarker)),
            std::string::npos);
  EXPECT_TRUE(cut.ends_with("more bytes of this diff are not shown."));

  // The status counts neither big file's lines.
  auto opened = libgit2::open_repository(repo.path());
  ASSERT_TRUE(opened.has_value());
  auto status = git::direct_status_listing(opened->get());
  ASSERT_TRUE(status.has_value()) << status.error();
  // long.txt is counted in full, since the cut applies to the patch and not to the status. The
  // division is exact because the text consists of whole 48-byte lines. "big untracked.log" comes
  // first because a space sorts before a dot.
  EXPECT_EQ(status->unstaged_files,
            (std::vector<git::GitFileStatus>{{"big untracked.log", "A", 0, 0},
                                             {"big.txt", "M", 0, 0},
                                             {"long.txt", "A", static_cast<int64_t>(long_text.size() / line.size()), 0}}));
}

TEST(CutDiffText, KeepsWholeLinesAndWholeCharacters) {
  const size_t limit = git::kDiffTextLimit;
  EXPECT_EQ(git::cut_diff_text("short\n"), "short\n");
  // A text of exactly the limit is returned whole; cutting starts with the first byte beyond it.
  EXPECT_EQ(git::cut_diff_text(std::string(limit, 'x')), std::string(limit, 'x'));
  const std::string lines = std::string(limit - 3, 'x') + "\nyyyyyy\n";
  // The limit falls among the y's, so the cut moves back to the end of the x's. The 8 hidden bytes
  // are the line break there, the six y's and the last line break; the "\n" before the marker is a
  // new one.
  EXPECT_EQ(git::cut_diff_text(lines),
            std::string(limit - 3, 'x') + "\n" + std::string(git::kDiffCutMarker) + "8 more bytes of this diff are not shown.");
  // One line longer than the limit, of two-byte characters: cut between characters.
  std::string umlauts;
  while (umlauts.size() <= limit + 1) umlauts += "\xC3\xA4";
  // The leading x puts the start of each two-byte character at an odd offset, so an even limit
  // would fall in the middle of one. With no line break to go back to, the cut must still leave
  // valid UTF-8.
  const std::string cut = git::cut_diff_text("x" + umlauts);
  const std::string kept = cut.substr(0, cut.find('\n'));
  EXPECT_TRUE(text::is_valid_utf8(kept));
  EXPECT_LE(kept.size(), limit);
}

// Outside a repository the command line route returns an error, while working_tree_diffs answers
// with an empty list.
TEST(CollectGitDiffsViaCli, Errors) {
  Repo repo;
  testkit::TempDir not_a_repo;
  auto outside = git::collect_git_diffs_via_cli(not_a_repo.path());
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().starts_with("warning: Not a git repository")) << outside.error();
  EXPECT_TRUE(git::working_tree_diffs(not_a_repo.path()).empty());

  testkit::TempDir empty_bin;
  // PATH now names an empty directory, so git cannot be found and the message ends with the
  // system's text for ENOENT.
  testkit::ScopedEnv path("PATH", empty_bin.path().string());
  auto missing = git::collect_git_diffs_via_cli(repo.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to run git diff: No such file or directory");
}

// A root commit has no parent, so all of its files count as added. A rename is reported here as a
// deletion and an addition, unlike in the working tree diffs, which join the two.
TEST(CommitDiffs, LettersPerFileAgainstTheFirstParent) {
  Repo repo;
  repo.write("one.txt", "1\n");
  repo.write("two.txt", "2\n2\n");
  repo.commit_all("root");
  auto root = git::commit_diffs(repo.path(), repo.head());
  ASSERT_TRUE(root.has_value()) << root.error();
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].path, "one.txt");
  EXPECT_EQ((*root)[0].status, "A");
  EXPECT_EQ((*root)[1].status, "A");

  repo.git({"mv", "one.txt", "renamed.txt"});
  repo.write("two.txt", "2\n3\n");
  repo.commit_all("rename and edit");
  auto next = git::commit_diffs(repo.path(), repo.head());
  ASSERT_TRUE(next.has_value()) << next.error();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : *next) got.emplace_back(d.path, d.status);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"one.txt", "D"}, {"renamed.txt", "A"}, {"two.txt", "M"}}));
  EXPECT_TRUE((*next)[2].diff.starts_with("diff --git a/two.txt b/two.txt\n"));
}

// The first value fails while being parsed as an id. Forty times "a" is a well-formed id, so it
// gets as far as the lookup and fails there.
TEST(CommitDiffs, ABadShaAnswersTheLibgit2ErrorText) {
  Repo repo;
  repo.write("one.txt", "1\n");
  repo.commit_all("root");
  struct Case {
    std::string sha;
    std::string error_start;
  };
  for (const auto& c : std::vector<Case>{
           {"not-hex", "unable to parse OID - contains invalid characters; class=Invalid (3)"},
           {std::string(40, 'a'), "object not found"},
       }) {
    auto diffs = git::commit_diffs(repo.path(), c.sha);
    ASSERT_FALSE(diffs.has_value()) << c.sha;
    EXPECT_TRUE(diffs.error().starts_with(c.error_start)) << diffs.error();
  }
}

// The joined text must hold the same patches that commit_diffs returns one by one, each under a
// line with its path. Two line breaks separate the files and nothing follows the last.
TEST(BuildCombinedDiff, JoinsFilesWithTheirNames) {
  Repo repo;
  repo.write("one.txt", "1\n");
  repo.write("two.txt", "2\n");
  repo.commit_all("root");
  auto opened = libgit2::open_repository(repo.path());
  ASSERT_TRUE(opened.has_value());
  git_oid oid;
  ASSERT_EQ(git_reference_name_to_id(&oid, opened->get(), "HEAD"), 0);
  git_commit* raw = nullptr;
  ASSERT_EQ(git_commit_lookup(&raw, opened->get(), &oid), 0);
  libgit2::Commit commit(raw);
  auto diff = libgit2::diff_against_first_parent(opened->get(), commit.get());
  ASSERT_TRUE(diff.has_value());
  auto files = git::commit_diffs(repo.path(), repo.head());
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(git::build_combined_diff(diff->get()),
            "=== one.txt ===\n" + (*files)[0].diff + "\n\n=== two.txt ===\n" + (*files)[1].diff);
}

}  // namespace
