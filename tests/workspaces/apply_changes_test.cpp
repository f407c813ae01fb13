/*
 * Runs apply_worktree_changes on real git repositories and checks the files that reach the parent
 * as well as the exact error texts. The fixture commits a base, adds a worktree on its own branch
 * and registers both; a test then edits the worktree, calls apply() and reads the parent. The two
 * folders share one repository configuration, so a setting made in the parent also holds in the
 * worktree. The last test needs no repository and feeds git output straight to the function that
 * words failures.
 */
#include "workspaces/apply_changes.h"

#include <gtest/gtest.h>

#include "services_fixture.h"
#include "support/git_repo.h"

namespace {

namespace fs = std::filesystem;

// The same text is expected for edited files, untracked files and untracked files that git status
// is set to hide.
constexpr const char* kDirtyParent =
    "Your current branch has uncommitted changes. Please commit, stash, or discard them before applying worktree "
    "changes.";

// A main repository with a committed base and a git worktree of it on branch "feature", registered as a
// main workspace and its worktree workspace.
struct ApplyFixture : ::testing::Test {
  // The commit has to come before the worktree is added, so that the new branch starts from the
  // base files and both sides begin identical.
  ApplyFixture() : parent(fixture.data / "parent") {
    parent.write("readme.md", "one\ntwo\nthree\n");
    parent.write("both.txt", "base\n");
    parent.write(".gitignore", "*.log\n");
    // The length is given because the literal contains a NUL byte, where a plain C string would
    // end. That byte also makes git treat the file as binary.
    parent.write("image.bin", std::string("\x89PNG\0\x01\x02", 7));
    parent.commit_all("base");
    parent.git({"worktree", "add", "-q", "-b", "feature", (fixture.data / "wt").string()});
    fixture.add_main("main", parent.path());
    fixture.add_worktree("wt", "main", fixture.data / "wt", "feature");
  }

  void write_wt(const std::string& relative, const std::string& text) const {
    testkit::write_file(fixture.data / "wt" / relative, text);
  }
  std::string wt_git(const std::vector<std::string>& args) const { return testkit::run_git(fixture.data / "wt", args); }
  Result<void> apply(const std::string& id = "wt") { return apply_changes::apply_worktree_changes(*fixture.state, id); }

  // Declared before parent, whose folder is built from fixture.data.
  services_test::StateFixture fixture;
  testkit::GitRepo parent;
};

TEST_F(ApplyFixture, StagedUnstagedUntrackedAndBinaryChangesReachACleanParent) {
  write_wt("readme.md", "one\nTWO\nthree\n");
  wt_git({"add", "readme.md"});                      // staged
  write_wt("both.txt", "base\nmore\n");             // unstaged
  write_wt("new/file.txt", "brand new\n");          // untracked
  write_wt("debug.log", "ignored\n");               // ignored: stays behind
  write_wt("image.bin", std::string("\x89PNG\0\xff\xfe\x00", 8));  // binary change
  write_wt("pic.dat", std::string("\0\x01\x02", 3));                 // untracked binary
  // Taken before applying, so that the last check would notice if collecting the untracked files
  // had left them staged in the worktree's index.
  const std::string worktree_status = wt_git({"status", "--porcelain"});

  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(parent.read("readme.md"), "one\nTWO\nthree\n");
  EXPECT_EQ(parent.read("both.txt"), "base\nmore\n");
  EXPECT_EQ(parent.read("new/file.txt"), "brand new\n");
  EXPECT_EQ(parent.read("image.bin"), std::string("\x89PNG\0\xff\xfe\x00", 8));
  EXPECT_EQ(parent.read("pic.dat"), std::string("\0\x01\x02", 3));
  EXPECT_FALSE(fs::exists(parent / "debug.log"));
  EXPECT_EQ(wt_git({"status", "--porcelain"}), worktree_status);  // the worktree is left as it was
}

TEST_F(ApplyFixture, StagedAndUnstagedChangesOfOneFileBothTravel) {
  write_wt("readme.md", "one\nTWO\nthree\n");
  wt_git({"add", "readme.md"});
  // The index now holds the TWO edit, while the file on disk also has "four". Taking only the
  // staged state would lose the last line, so the result must be the file as it stands on disk.
  write_wt("readme.md", "one\nTWO\nthree\nfour\n");
  ASSERT_TRUE(apply());
  EXPECT_EQ(parent.read("readme.md"), "one\nTWO\nthree\nfour\n");
}

// The repository's own configuration names commands (an fsmonitor hook, a clean filter): applying reads both
// repositories without running them, whether it then applies or refuses.
TEST_F(ApplyFixture, RunsNothingTheRepositorysConfigurationNames) {
  // The hook and the filter each append their name to this file, so its mere existence shows that
  // one of them ran, and its content shows which.
  const fs::path marker = fixture.data / "ran";
  const fs::path hook = fixture.data / "fsmonitor.sh";
  testkit::write_file(hook, "#!/bin/sh\necho fsmonitor >> '" + marker.string() + "'\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  // The attribute is committed so that the worktree receives it through the merge below; without
  // it the filter would not apply to both.txt there.
  parent.write(".gitattributes", "*.txt filter=mark\n");
  parent.commit_all("attributes");
  parent.git({"config", "filter.mark.clean", "sh -c \"echo clean >> '" + marker.string() + "'; cat\""});
  parent.git({"config", "core.fsmonitor", hook.string()});
  // Both are live: git's own merge runs them.
  wt_git({"merge", "-q", "--ff-only", "main"});
  // fs::remove returns false for a file that does not exist. This therefore proves that the
  // commands can run, and clears the marker for the checks that follow.
  ASSERT_TRUE(fs::remove(marker));

  write_wt("both.txt", "base\nchanged in the worktree\n");
  // An untracked file makes the parent dirty, which covers the refusing path first. Removing it
  // below lets the same worktree change go through on the applying path.
  parent.write("stray.txt", "the parent's own change\n");
  auto refused = apply();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDirtyParent);
  EXPECT_FALSE(fs::exists(marker)) << testkit::read_file(marker);

  fs::remove(parent / "stray.txt");
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(parent.read("both.txt"), "base\nchanged in the worktree\n");
  EXPECT_FALSE(fs::exists(marker)) << testkit::read_file(marker);
}

TEST_F(ApplyFixture, ParentWithItsOwnChangesIsRefusedBeforeAnythingIsApplied) {
  write_wt("readme.md", "changed\n");
  for (const auto& [file, text] : std::initializer_list<std::pair<std::string, std::string>>{
           {"untracked.txt", "x\n"}, {"both.txt", "edited in parent\n"}}) {
    parent.write(file, text);
    auto applied = apply();
    ASSERT_FALSE(applied) << file;
    EXPECT_EQ(applied.error(), kDirtyParent);
    // The worktree's edit of readme.md is absent, so the refusal came before any file was touched.
    EXPECT_EQ(parent.read("readme.md"), "one\ntwo\nthree\n");
    // -u also stashes untracked files. The parent is clean again for the next round, so the second
    // refusal is due to both.txt alone.
    parent.git({"stash", "-u"});
  }
}

TEST_F(ApplyFixture, NothingToApply) {
  EXPECT_EQ(apply().error(), "No changes to apply.");
  // The base commit ignores *.log, so a worktree holding only such a file counts as unchanged.
  write_wt("ignored.log", "x\n");
  EXPECT_EQ(apply().error(), "No changes to apply.");
}

TEST_F(ApplyFixture, ConflictingChangeLeavesMarkersInTheParent) {
  parent.write("readme.md", "one\nparent\nthree\n");
  parent.commit_all("parent edit");
  // Both sides now change line two of the same base in different ways, which a three-way merge
  // cannot settle by itself.
  write_wt("readme.md", "one\nworktree\nthree\n");
  // Reported as an error even though the parent was changed: the markers are left there to be
  // resolved by hand.
  EXPECT_EQ(apply().error(), "Applied with conflicts. Resolve conflicts in the parent repo before retrying.");
  EXPECT_NE(parent.read("readme.md").find("<<<<<<<"), std::string::npos);
}

TEST_F(ApplyFixture, AFailureThatAppliedNothingSaysWhatGitSaid) {
  // The parent has deleted both.txt; the worktree edits it and readme.md. git refuses the whole patch.
  parent.git({"rm", "-q", "both.txt"});
  parent.commit_all("drop both");
  write_wt("readme.md", "one\nTWO\nthree\n");
  write_wt("both.txt", "base\nmore\n");
  EXPECT_EQ(apply().error(), "error: both.txt: does not exist in index");
  // The readme.md edit would have fitted by itself; one file that cannot be applied holds back the
  // whole patch.
  EXPECT_EQ(parent.read("readme.md"), "one\ntwo\nthree\n") << "nothing was applied";
  EXPECT_EQ(parent.git({"status", "--porcelain"}), "");
}

TEST_F(ApplyFixture, TheUsersGitSettingsChangeNothing) {
  // As diff.external, this script's output would take the place of the patch text.
  testkit::write_file(fixture.data / "external.sh", "#!/bin/sh\necho EXTERNAL\n");
  fs::permissions(fixture.data / "external.sh", fs::perms::owner_all);
  // Ties every path to the "shout" diff driver configured below, whose textconv would put
  // upper-case text into the patch.
  testkit::write_file(parent / ".git/info/attributes", "* diff=shout\n");
  // The worktree shares the parent's configuration.
  for (const auto& [key, value] : std::initializer_list<std::pair<std::string, std::string>>{
           {"diff.noprefix", "true"},
           {"color.ui", "always"},
           {"diff.external", (fixture.data / "external.sh").string()},
           {"diff.shout.textconv", "tr a-z A-Z"},
           {"core.quotePath", "false"},
           {"status.showUntrackedFiles", "no"},
       }) {
    // Each setting alters output that applying may read: noprefix drops the a/ and b/ in front of
    // paths, color.ui adds escape codes, quotePath changes how non-ASCII names are printed, and
    // showUntrackedFiles leaves new files out of the status.
    parent.git({"config", key, value});
  }
  write_wt("with space.txt", "spaced\n");
  wt_git({"add", "with space.txt"});
  write_wt("both.txt", "base\nmore\n");
  // The two escaped bytes are one non-ASCII letter in UTF-8, so this name has both a space and a
  // character that git may quote.
  write_wt("new \xC3\xA4.txt", "untracked\n");
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(parent.read("with space.txt"), "spaced\n");
  EXPECT_EQ(parent.read("both.txt"), "base\nmore\n");
  EXPECT_EQ(parent.read("new \xC3\xA4.txt"), "untracked\n");

  // Hidden from `git status` by the setting, an untracked file of the parent still counts as a change.
  parent.git({"reset", "-q", "--hard"});
  // The reset undoes tracked and staged changes and the clean deletes untracked files, so
  // stray.txt is the only change left in the parent.
  parent.git({"clean", "-q", "-f"});
  parent.write("stray.txt", "x\n");
  EXPECT_EQ(apply().error(), kDirtyParent);
}

TEST_F(ApplyFixture, WorkspaceLookupFailures) {
  // Three entries over the same folder, each broken in one way: no parent id, a parent id that is
  // not registered, and a git root that does not exist. The first two give the same error.
  fixture.add_worktree("orphan", std::nullopt, fixture.data / "wt", "feature");
  fixture.add_worktree("lost-parent", "gone", fixture.data / "wt", "feature");
  fixture.add_worktree("bad-root", "main", fixture.data / "wt", "feature").settings.git_root = "no/such/dir";
  struct Case {
    std::string id, error;
  };
  for (const auto& [id, error] : std::initializer_list<Case>{
           {"missing", "workspace not found"},
           {"main", "Not a worktree workspace."},
           {"orphan", "worktree parent not found"},
           {"lost-parent", "worktree parent not found"},
           {"bad-root", "Git root not found: no/such/dir"},
       }) {
    auto applied = apply(id);
    ASSERT_FALSE(applied) << id;
    EXPECT_EQ(applied.error(), error) << id;
  }
}

TEST_F(ApplyFixture, PrimaryWorktreeSharesTheParentFolder) {
  // Worktree and parent are one folder here, so any edit to apply is already an uncommitted change
  // of the parent. Only two outcomes are tested: nothing to apply while it is clean, and a refusal
  // once it is edited.
  auto& primary = fixture.add_worktree("primary", "main", parent.path(), "main");
  primary.worktree->is_primary = true;
  EXPECT_EQ(apply("primary").error(), "No changes to apply.");
  parent.write("readme.md", "changed\n");
  EXPECT_EQ(apply("primary").error(), kDirtyParent);
}

TEST(ApplyFailureText, ClassifiesGitOutput) {
  struct Case {
    std::string detail, text;
  };
  // Empty output gets the general text. An error line outranks a conflict note, and a conflict
  // counts on any line: with 'a' clean and 'b' in conflict the conflict text is chosen.
  for (const auto& [detail, text] : std::initializer_list<Case>{
           {"", "Git apply failed."},
           {"Applied patch to 'a' with conflicts.", "Applied with conflicts. Resolve conflicts in the parent repo before retrying."},
           // An error means git applied nothing: its reasons, without its notes on the files it checked.
           {"error: b: does not exist in index\nApplied patch to 'a' cleanly.", "error: b: does not exist in index"},
           {"error: b: does not exist in index\nApplied patch to 'a' with conflicts.",
            "error: b: does not exist in index"},
           {"Applied patch to 'a' cleanly.\nApplied patch to 'b' with conflicts.",
            "Applied with conflicts. Resolve conflicts in the parent repo before retrying."},
           {"error: corrupt patch at line 3", "error: corrupt patch at line 3"},
       }) {
    EXPECT_EQ(apply_changes::apply_failure_text(detail), text) << detail;
  }
}

}  // namespace
