#include <gtest/gtest.h>

#include <map>

#include "git/git_diff.h"
#include "core/git_libgit2.h"
#include "repo_fixture.h"
#include "support/scoped_env.h"

namespace {

using gittest::Repo;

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

TEST(WorkingTreeDiffs, ARepositoryWithoutCommitsListsUntrackedAndAddedFilesAsNewFiles) {
  Repo repo;
  repo.write("notes.txt", "one\ntwo\n");
  repo.write("dir/deep.txt", "x\n");
  repo.write("staged.txt", "s\n");
  repo.git({"add", "staged.txt"});
  EXPECT_EQ(git::git_diff_base_args(repo.path()),
            (std::vector<std::string>{"diff", "--patch", "--no-ext-diff", "-M"}));

  const auto files = by_path(git::working_tree_diffs(repo.path()));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("notes.txt").substr(0, 56),
            "diff --git a/notes.txt b/notes.txt\nnew file mode 100644\n");
  EXPECT_NE(files.at("notes.txt").find("--- /dev/null\n+++ b/notes.txt\n"), std::string::npos);
  EXPECT_NE(files.at("notes.txt").find("+one\n+two\n"), std::string::npos);
  EXPECT_NE(files.at("dir/deep.txt").find("+x"), std::string::npos);
  EXPECT_NE(files.at("staged.txt").find("+s"), std::string::npos);
}

TEST(WorkingTreeDiffs, AgainstTheUpstreamEachChangedFileOnce) {
  Repo repo;
  repo.add_bare_remote("origin");
  repo.write("base.txt", "base\n");
  repo.write("gone.txt", "bye\n");
  repo.write("old name.txt", "same\nsame\nsame\nsame\n");
  repo.commit_all("base");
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

  EXPECT_EQ(git::git_diff_base_args(repo.path())[1], "@{upstream}");
  const auto list = git::working_tree_diffs(repo.path());
  const auto files = by_path(list);
  EXPECT_EQ(paths_of(list), (std::vector<std::string>{"base.txt", "c1.txt", "c2.txt", "gone.txt", "new name.txt",
                                                      "staged.txt", "untracked.txt"}));
  // One patch against the upstream holds both commits and the unstaged edit.
  EXPECT_NE(files.at("base.txt").find("@@ -1 +1,3 @@\n base\n+more\n+unstaged"), std::string::npos)
      << files.at("base.txt");
  EXPECT_NE(files.at("gone.txt").find("deleted file mode"), std::string::npos);
  EXPECT_NE(files.at("new name.txt").find("rename from old name.txt\nrename to new name.txt"), std::string::npos);
}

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
  EXPECT_EQ(paths_of(list), (std::vector<std::string>{"b/x.txt", "crlf.txt", "with space.txt", "\xC3\xA4pfel.txt",
                                                      "\xC3\xBC new.txt"}));
  EXPECT_EQ(files.at("crlf.txt").find('\r'), std::string::npos);
  EXPECT_NE(files.at("crlf.txt").find("-two\n+zwei"), std::string::npos);
  EXPECT_NE(files.at("crlf.txt").back(), '\n');
  EXPECT_TRUE(files.at("b/x.txt").starts_with("diff --git a/b/x.txt b/b/x.txt\n"));
}

TEST(WorkingTreeDiffs, AnUntrackedBinaryFileKeepsLibgit2sOwnPatch) {
  Repo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  repo.write("blob.bin", std::string("\0\1\2\3binary", 10));
  const auto files = by_path(git::working_tree_diffs(repo.path()));
  ASSERT_EQ(files.count("blob.bin"), 1u);
  EXPECT_TRUE(files.at("blob.bin").starts_with("diff --git a/blob.bin b/blob.bin\n"));
  EXPECT_NE(files.at("blob.bin").find("Binary files"), std::string::npos);
}

TEST(CollectGitDiffsViaCli, Errors) {
  Repo repo;
  testkit::TempDir not_a_repo;
  auto outside = git::collect_git_diffs_via_cli(not_a_repo.path());
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().starts_with("warning: Not a git repository")) << outside.error();
  EXPECT_TRUE(git::working_tree_diffs(not_a_repo.path()).empty());

  testkit::TempDir empty_bin;
  testkit::ScopedEnv path("PATH", empty_bin.path().string());
  auto missing = git::collect_git_diffs_via_cli(repo.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to run git diff: No such file or directory");
}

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

TEST(BuildCombinedDiff, JoinsFilesWithTheirNames) {
  Repo repo;
  repo.write("one.txt", "1\n");
  repo.write("two.txt", "2\n");
  repo.commit_all("root");
  auto opened = git::open_repository(repo.path());
  ASSERT_TRUE(opened.has_value());
  git_oid oid;
  ASSERT_EQ(git_reference_name_to_id(&oid, opened->get(), "HEAD"), 0);
  git_commit* raw = nullptr;
  ASSERT_EQ(git_commit_lookup(&raw, opened->get(), &oid), 0);
  git::Commit commit(raw);
  auto diff = git::diff_against_first_parent(opened->get(), commit.get());
  ASSERT_TRUE(diff.has_value());
  auto files = git::commit_diffs(repo.path(), repo.head());
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(git::build_combined_diff(diff->get()),
            "=== one.txt ===\n" + (*files)[0].diff + "\n\n=== two.txt ===\n" + (*files)[1].diff);
}

}  // namespace
