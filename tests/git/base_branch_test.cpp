// The base branch of a repository whose remote was added by hand (no <remote>/HEAD), against real bare remotes.
#include <gtest/gtest.h>

#include "git/base_branch.h"
#include "git/git_log.h"
#include "workspace_repo_fixture.h"

namespace {

using git2test::WorkspaceRepo;

TEST(BaseBranchListing, ReadsTheRemotesHeadOnlyWhenItsBranchExists) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<std::string> head;
    std::vector<std::string> branches;
  };
  const Case cases[] = {
      {"HEAD names a pushed branch", "ref: refs/heads/trunk\tHEAD\nabc\tHEAD\nabc\trefs/heads/main\n", "trunk", {"main"}},
      {"HEAD names a branch never pushed", "ref: refs/heads/master\tHEAD\nabc\trefs/heads/main\n", std::nullopt, {"main"}},
      {"a branch name with slashes", "ref: refs/heads/release/2\tHEAD\nabc\tHEAD\n", "release/2", {}},
      {"nothing", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto heads = git::parse_ls_remote_symref(c.output);
    EXPECT_EQ(heads.head, c.head) << c.name;
    EXPECT_EQ(heads.branches, c.branches) << c.name;
  }
}

class BaseBranch : public WorkspaceRepo {
 protected:
  BaseBranch() {
    repo_.write("a.txt", "a\n");
    repo_.commit_all("base");
  }
  git::BaseBranch base() { return git::find_base_branch(*state_, repo_.path()); }
  void push_only(const std::string& branch) {
    repo_.git({"branch", "-q", "-f", branch});
    repo_.git({"push", "-q", "origin", branch});
    repo_.git({"push", "-q", "origin", "--delete", "main"});
  }
};

TEST_F(BaseBranch, WithoutOriginHeadTheRemoteIsAsked) {
  add_origin_and_push();
  ASSERT_NE(repo_.try_git({"rev-parse", "--verify", "-q", "refs/remotes/origin/HEAD"}).exit_code, 0);
  EXPECT_EQ(base().tracking_name(), "origin/main");
  // The log of a branch never pushed counts what it has that main lacks, which a push would bring.
  repo_.git({"checkout", "-q", "-b", "feature"});
  const std::string one = repo_.commit("one");
  const std::string two = repo_.commit("two");
  auto log = git::get_git_log(*state_, "w1", std::nullopt);
  ASSERT_TRUE(log.has_value()) << log.error();
  EXPECT_EQ(log->upstream, std::nullopt);
  EXPECT_EQ(log->base, "origin/main");
  EXPECT_EQ(log->ahead, 2);
  ASSERT_EQ(log->ahead_entries.size(), 2u);
  EXPECT_EQ(log->ahead_entries[0].sha, two);
  EXPECT_EQ(log->no_base, std::nullopt);
}

TEST_F(BaseBranch, FallsBackOnTheUsualNamesThatExistOnTheRemote) {
  struct Case {
    const char* name;
    std::string pushed;        // the remote's only branch
    std::string init_default;  // init.defaultBranch, "" for none
    std::string expected;      // "" for none
  };
  const Case cases[] = {
      {"the remote's HEAD names a branch it lacks, master exists", "master", "", "master"},
      {"init.defaultBranch names it", "trunk", "trunk", "trunk"},
      {"no usual name", "dev", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gittest::Repo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    repo.add_bare_remote("origin");
    repo.git({"push", "-q", "origin", "main:" + c.pushed});
    if (!c.init_default.empty()) repo.git({"config", "init.defaultBranch", c.init_default});
    const auto found = git::find_base_branch(*state_, repo.path());
    EXPECT_EQ(found.remote, "origin");
    EXPECT_EQ(found.branch, c.expected);
    if (c.expected.empty()) {
      EXPECT_NE(git::no_base_branch_text(found).find("git remote set-head origin --auto"), std::string::npos);
    }
  }
}

TEST_F(BaseBranch, AnUnreachableRemoteFallsBackOnWhatWasFetched) {
  add_origin_and_push();
  repo_.git({"remote", "set-url", "origin", (data_.path() / "gone.git").string()});
  EXPECT_EQ(base().tracking_name(), "origin/main");
}

TEST_F(BaseBranch, ANoRemoteRepositoryHasNone) {
  const auto found = base();
  EXPECT_FALSE(found.found());
  EXPECT_EQ(found.remote, "");
}

}  // namespace
