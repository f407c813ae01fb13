// The GitHub repository of a local repository, from its remotes, and the branch it has checked out.
#include <gtest/gtest.h>

#include "print_result.h"

#include "core/git_libgit2.h"
#include "github/github_repo.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

TEST(GitHubRepoFromPath, ChoosesTheRemoteAndReadsItsUrl) {
  struct Case {
    std::string what;
    std::vector<std::vector<std::string>> setup;  // git commands after `git init`
    Result<std::string> identity;
  };
  const std::vector<Case> cases = {
      {"origin wins over upstream",
       {{"remote", "add", "upstream", "https://github.com/up/stream.git"},
        {"remote", "add", "origin", "git@github.com:octo/hello.git"}},
       "octo/hello"},
      {"without origin, the first remote in byte order",
       {{"remote", "add", "upstream", "https://github.com/up/stream"},
        {"remote", "add", "fork", "ssh://git@github.com/me/fork/"}},
       "me/fork"},
      {"https with a user part", {{"remote", "add", "origin", "https://me@github.com/octo/hello.git"}}, "octo/hello"},
      {"no remote", {}, fail("No git remote configured.")},
      {"another host", {{"remote", "add", "origin", "https://gitlab.com/octo/hello.git"}},
       fail("Remote is not a GitHub repository.")},
      {"a push URL only", {{"config", "remote.origin.pushurl", "https://github.com/octo/hello.git"}},
       fail("Remote has no URL configured.")},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::GitRepo repo(dir / "repo");
    for (const auto& args : c.setup) repo.git(args);
    EXPECT_EQ(github::github_repo_from_path(repo.path()), c.identity) << c.what;
  }
}

// The parent folder has a valid GitHub remote, so a search upwards would find "octo/hello"; the
// error shows that only the given folder is tried.
TEST(GitHubRepoFromPath, ASubfolderIsNotARepository) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  repo.git({"remote", "add", "origin", "https://github.com/octo/hello.git"});
  repo.write("sub/a.txt", "a\n");
  auto identity = github::github_repo_from_path(repo / "sub");
  ASSERT_FALSE(identity.has_value());
  EXPECT_NE(identity.error().find("could not find repository"), std::string::npos) << identity.error();
}

TEST(CurrentBranchName, NamesTheLocalBranchOrSaysWhy) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir / "repo");
  // Opens the repository again on each call, so every check reads HEAD as the git commands before
  // it left it.
  auto branch = [&]() -> Result<std::string> {
    auto opened = libgit2::open_repository(repo.path());
    if (!opened) return fail(opened.error());
    return github::current_branch_name(opened->get());
  };
  auto unborn = branch();
  ASSERT_FALSE(unborn.has_value()) << "a branch without commits has no HEAD to read";
  EXPECT_NE(unborn.error().find("UnbornBranch"), std::string::npos) << unborn.error();

  const std::string first = repo.commit("first");
  repo.git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(branch(), Result<std::string>("feature/x"));
  // Detaching at the same commit that feature/x points to shows that the name is read from HEAD
  // and not worked out from the branches at that commit.
  repo.git({"checkout", "-q", "--detach", first});
  EXPECT_EQ(branch(), Result<std::string>(fail("Checkout a branch before creating a pull request.")));
}

}  // namespace
