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
  git::BaseBranch base() { return git::find_base_branch(*state_, repo_.path(), git::RemoteQuery::MayAskRemote); }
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
    const auto found = git::find_base_branch(*state_, repo.path(), git::RemoteQuery::MayAskRemote);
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

// A repository's own configuration can name commands for git's transports (`core.sshCommand`, an upload-pack
// command). Showing the repository (the page's polls of the log and of a pull request's readiness) asks no
// remote, so neither runs; a pull request, which talks to the remote anyway, may ask it.
TEST_F(BaseBranch, PollsNeverAskTheRemoteSoItsTransportCommandsNeverRun) {
  add_origin_and_push();
  repo_.git({"remote", "remove", "origin"});
  const auto marker = data_.path() / "transport-ran";
  const std::string touch = "touch '" + marker.string() + "'";
  repo_.git({"remote", "add", "origin", origin_.string()});
  repo_.git({"config", "remote.origin.uploadpack", "sh -c \"" + touch + "; exec git-upload-pack \\\"\\$@\\\"\" --"});
  repo_.git({"remote", "add", "mirror", "ssh://git.example.invalid/repo.git"});
  repo_.git({"config", "core.sshCommand", touch + "; false"});
  // The user's own fetch runs what git runs for it, the repository's upload-pack command among it.
  repo_.git({"fetch", "-q", "--no-tags", "origin", "main"});
  ASSERT_TRUE(std::filesystem::remove(marker));

  for (int poll = 0; poll < 3; ++poll) {
    auto log = git::get_git_log(*state_, "w1", std::nullopt);
    ASSERT_TRUE(log.has_value()) << log.error();
    EXPECT_EQ(log->base, "origin/main");
    EXPECT_EQ(git::find_base_branch(*state_, repo_.path(), git::RemoteQuery::LocalOnly).tracking_name(), "origin/main");
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a poll ran the repository's transport command";
  // A pull request's lookup asks the remote (origin has no HEAD reference here).
  EXPECT_EQ(base().tracking_name(), "origin/main");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(BaseBranch, ANoRemoteRepositoryHasNone) {
  const auto found = base();
  EXPECT_FALSE(found.found());
  EXPECT_EQ(found.remote, "");
}

}  // namespace
