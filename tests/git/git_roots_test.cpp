/*
 * Checks how repositories are found below a workspace folder, how ignore patterns are judged, and
 * which remote address a workspace reports. The search tests share one tree that mixes plain,
 * nested, hidden, ignored and linked folders, and each varies the depth, the limit or the ignore
 * rules. Results are relative paths in walk order, so the comparisons cover order as well as
 * content. The pattern table tests the matcher alone, without a disk.
 */
#include <gtest/gtest.h>

#include "git/git_roots.h"
#include "core/ignore_walk.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "workspace_repo_fixture.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// The repository stays on disk after the object is gone, which is all the search needs.
void make_repo(const fs::path& dir) { testkit::GitRepo repo(dir); }

// A workspace folder that is not a repository itself, holding repositories at several depths.
class RepositoryTree : public ::testing::Test {
 protected:
  RepositoryTree() {
    testkit::isolate_git_environment();
    make_repo(root() / "app");
    make_repo(root() / "lib/core");
    make_repo(root() / "lib/core/vendor/inner");  // nested, three levels below lib/core
    make_repo(root() / ".hidden/tool");
    make_repo(root() / "node_modules/pkg");
    make_repo(root() / "scratch/old");
    make_repo(root() / "app/generated/out");
    // This rule hides scratch/old, while the .gitignore in app hides app/generated/out. Neither
    // may appear at any depth.
    testkit::write_file(root() / ".ignore", "scratch/\n");
    testkit::write_file(root() / "app/.gitignore", "generated/\n");
    // Here .git is a file and not a folder, yet "linked" is expected among the roots, so both
    // forms have to count.
    testkit::write_file(root() / "linked/.git", "gitdir: /elsewhere\n");  // a linked worktree's .git file
    // No expected list has a path through this link. Following it would report lib/core twice.
    fs::create_directory_symlink(root() / "lib", root() / "link-to-lib");
  }
  // One level below the temporary folder, so that a test can put an ignore file above the root.
  fs::path root() const { return dir_.path() / "ws"; }

  testkit::TempDir dir_;
};

TEST_F(RepositoryTree, DepthBoundsTheSearchAndIgnoredOrPrunedFoldersAreSkipped) {
  struct Case {
    size_t depth;
    Paths roots;
  };
  // Depth counts path parts: "app" is at 1, "lib/core" at 2 and "lib/core/vendor/inner" at 4, so
  // the last shows up only in the third case. node_modules/pkg is missing there too, although no
  // ignore file in the tree names it.
  for (const auto& [depth, roots] : std::vector<Case>{
           {1, {"app", "linked"}},
           {2, {".hidden/tool", "app", "lib/core", "linked"}},
           {6, {".hidden/tool", "app", "lib/core", "lib/core/vendor/inner", "linked"}},
       }) {
    EXPECT_EQ(git::list_git_roots(root(), depth, git::kRootsLimit), roots) << depth;
  }
}

TEST_F(RepositoryTree, TheLimitKeepsTheFirstFoundAndAMissingRootFindsNothing) {
  // Walk order is by name: ".hidden/tool" and "app" come first.
  EXPECT_EQ(git::list_git_roots(root(), 6, 2), (Paths{".hidden/tool", "app"}));
  EXPECT_TRUE(git::list_git_roots(root() / "missing", 2, git::kRootsLimit).empty());
  // app is a repository, and the one inside it is ignored by app's own .gitignore, which leaves
  // nothing to list.
  EXPECT_TRUE(git::list_git_roots(root() / "app", 2, git::kRootsLimit).empty()) << "the root itself is never listed";
}

TEST_F(RepositoryTree, RulesOfTheRootsParentsAndOfTheGlobalExcludesApply) {
  // An ignore file above the root, and git's global excludes for a repository the root lies in.
  testkit::write_file(dir_.path() / ".ignore", "ws/lib/\n");
  // Its subfolder is searched below, not the repository itself, so git's global excludes have to
  // be applied from a repository above the search root.
  testkit::GitRepo outer(dir_.path() / "outer");
  make_repo(outer.path() / "sub/keep");
  make_repo(outer.path() / "sub/cache-x");
  testkit::write_file(fs::path(std::getenv("XDG_CONFIG_HOME")) / "git/ignore", "cache-*/\n");
  EXPECT_EQ(git::list_git_roots(root(), 2, git::kRootsLimit), (Paths{".hidden/tool", "app", "linked"}));
  EXPECT_EQ(git::list_git_roots(outer.path() / "sub", 2, git::kRootsLimit), (Paths{"keep"}));
  // The excludes file lies in the shared configuration folder and not in this test's own, so it
  // must go before another test searches.
  fs::remove(fs::path(std::getenv("XDG_CONFIG_HOME")) / "git/ignore");
}

TEST_F(RepositoryTree, TheCommandClampsTheDepthAndSearchesTheWorkspaceFolder) {
  testkit::TempDir data;
  auto entry = git2test::workspace("w", root(), "app");  // gitRoot plays no part
  AppState state(data.path(), {{"w", entry}}, {}, {});
  struct Case {
    std::optional<int64_t> depth;
    size_t count;
  };
  // No depth gives the four roots of depth 2, and 0 is raised to 1, which finds "app" and
  // "linked". With 9 all five are found; the deepest lies at 4, so the count does not show where
  // the upper bound is.
  for (const auto& [depth, count] : std::vector<Case>{{std::nullopt, 4}, {0, 2}, {9, 5}}) {
    auto roots = git::list_git_roots(state, "w", depth);
    ASSERT_TRUE(roots.has_value());
    EXPECT_EQ(roots->size(), count) << depth.value_or(-1);
  }
  EXPECT_EQ(git::list_git_roots(state, "nope", std::nullopt).error(), "workspace not found");
}

TEST(IgnorePatterns, GitSyntax) {
  using V = ignore_walk::PatternList::Verdict;
  // The last matching pattern decides, so "!keep.log" must follow "*.log" to win. A slash at the
  // start or in the middle ties a pattern to the top, while "build/" matches at any level but only
  // folders.
  const ignore_walk::PatternList list(
      "# comment\n"
      "*.log\n"
      "!keep.log\n"
      "/top-only\n"
      "build/\n"
      "docs/**/tmp\n"
      "vendor/**\n"
      "trailing   \n"
      "\\#hash\n");
  struct Case {
    std::string path;
    bool is_dir;
    // Keep means that a negated pattern matched, None that no pattern did. Callers can tell the
    // two apart.
    V verdict;
  };
  for (const auto& [path, is_dir, verdict] : std::vector<Case>{
           {"a/b/x.log", false, V::Ignore},
           {"a/keep.log", false, V::Keep},
           {"top-only", true, V::Ignore},
           {"a/top-only", true, V::None},
           {"a/build", true, V::Ignore},
           {"a/build", false, V::None},
           {"docs/tmp", true, V::Ignore},
           {"docs/x/y/tmp", true, V::Ignore},
           {"other/docs/tmp", true, V::None},
           {"vendor", true, V::None},
           {"vendor/x", true, V::Ignore},
           {"trailing", false, V::Ignore},
           {"#hash", false, V::Ignore},
           {"comment", false, V::None},
       }) {
    EXPECT_EQ(list.match(path, is_dir), verdict) << path;
  }
}

class GitRemote : public git2test::WorkspaceRepo {};

TEST_F(GitRemote, OriginElseTheFirstRemoteElseNull) {
  EXPECT_EQ(call("get_git_remote", {{"workspaceId", "w1"}}), "null");
  repo_.git({"remote", "add", "upstream", "https://example.com/u.git"});
  repo_.git({"remote", "add", "fork", "git@example.com:me/f.git"});
  // "upstream" was added first, but "fork" sorts before it, so the order of adding does not
  // matter.
  EXPECT_EQ(call("get_git_remote", {{"workspaceId", "w1"}}), "\"git@example.com:me/f.git\"");
  repo_.git({"remote", "add", "origin", "https://example.com/o.git"});
  repo_.git({"config", "url.https://mirror.example.net/.insteadOf", "https://example.com/"});  // not applied
  EXPECT_EQ(call("get_git_remote", {{"workspaceId", "w1"}}), "\"https://example.com/o.git\"");
  EXPECT_EQ(call("get_git_remote", {{"workspaceId", "lost"}}), "Git root not found: sub");
  EXPECT_EQ(call("list_git_roots", {{"workspaceId", "w1"}, {"depth", "2"}}),
            "invalid args `depth` for command `list_git_roots`: invalid type: string \"2\", expected i64");
}

}  // namespace
