#include "core/git_utils.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using RemoteAndBranch = std::pair<std::string, std::string>;

TEST(ResolveGitRoot, Cases) {
  testkit::TempDir dir;
  const fs::path workspace = dir / "ws";
  fs::create_directories(workspace / "sub");
  fs::create_directories(dir / "elsewhere");
  testkit::write_file(workspace / "a-file", "x");
  fs::create_directory_symlink(dir / "elsewhere", workspace / "link");
  struct Case {
    std::optional<std::string> git_root;
    Result<fs::path> answer;
  };
  const std::vector<Case> cases = {
      {std::nullopt, workspace},
      {"", workspace},
      {" \t\u3000", workspace},
      {" sub ", workspace / "sub"},
      {"link", workspace / "link"},
      {(dir / "elsewhere").string(), dir / "elsewhere"},
      {" missing ", fail("Git root not found: missing")},
      {"a-file", fail("Git root not found: a-file")},
  };
  for (const Case& c : cases) {
    types::WorkspaceEntry entry;
    entry.path = workspace.string();
    entry.settings.git_root = c.git_root;
    EXPECT_EQ(git_utils::resolve_git_root(entry), c.answer) << c.git_root.value_or("(none)");
  }
  // Without gitRoot the workspace folder is answered as it is, even when it does not exist.
  types::WorkspaceEntry gone;
  gone.path = (dir / "gone").string();
  EXPECT_EQ(git_utils::resolve_git_root(gone), dir / "gone");
}

TEST(ParseGithubRepo, Cases) {
  struct Case {
    std::string url;
    std::optional<std::string> repo;
  };
  for (const auto& [url, repo] : std::initializer_list<Case>{
           {"https://github.com/owner/repo.git", "owner/repo"},
           {"https://github.com/owner/repo/", "owner/repo"},
           {"git@github.com:owner/repo.git", "owner/repo"},
           {"ssh://git@github.com/owner/repo.git", "owner/repo"},
           {"  http://user:token@github.com/owner/repo \n", "owner/repo"},
           {"git@github.com:git@github.com:owner/repo", "owner/repo"},
           {"https://github.com/owner/repo.git.git", "owner/repo"},
           {"https://github.com/owner/repo.git.git//", "owner/repo.git.git"},
           {"https://github.com/owner/repo.git/", "owner/repo.git"},
           {"HTTPS://GitHub.com/Owner-1/my_repo.v2", "Owner-1/my_repo.v2"},
           {"git://github.com/owner/repo.git", "owner/repo"},
           // Only an owner and a name of GitHub's characters, on GitHub's host itself, reach gh.
           {"https://github.com/evil.example/o/r", std::nullopt},
           {"https://github.com/owner/repo/tree/main", std::nullopt},
           {"https://evil.example/github.com/owner/repo", std::nullopt},
           {"https://github.com.evil.example/owner/repo", std::nullopt},
           {"https://evil.example/?github.com/owner/repo", std::nullopt},
           {"https://github.com:8443/owner/repo", std::nullopt},
           {"https://github.com@evil.example/owner/repo", std::nullopt},
           {"github.com/owner/repo", std::nullopt},
           {"git@github.com:-owner/repo", std::nullopt},
           {"git@github.com:owner/--repo=x", std::nullopt},
           {"git@github.com:owner/re po", std::nullopt},
           {"git@github.com:owner/..", std::nullopt},
           {"ssh://git@github.com/owner", std::nullopt},
           {"https://github.com/" + std::string(40, 'o') + "/repo", std::nullopt},
           {"https://gitlab.com/owner/repo.git", std::nullopt},
           {"git@gitlab.com:owner/repo.git", std::nullopt},
           {"git@github.com:", std::nullopt},
           {"https://github.com/", std::nullopt},
           {"https://github.com", std::nullopt},
           {"   ", std::nullopt},
       }) {
    EXPECT_EQ(git_utils::parse_github_repo(url), repo) << url;
  }
}

class RemoteLookupTest : public ::testing::Test {
 protected:
  // A bare repository with one commit on each of `branches`; its HEAD names the first.
  testkit::GitRepo remote_with(const std::string& name, const std::vector<std::string>& branches) {
    testkit::GitRepo seed(dir_ / (name + "-seed"));
    seed.commit("init");
    testkit::GitRepo bare = testkit::GitRepo::bare(dir_ / (name + ".git"));
    for (const std::string& branch : branches) {
      seed.git({"push", "--quiet", bare.path().string(), "HEAD:refs/heads/" + branch});
    }
    bare.git({"symbolic-ref", "HEAD", "refs/heads/" + branches.front()});
    return bare;
  }
  static RemoteAndBranch lookup(const fs::path& folder) {
    return git_utils::git_repo_remote_url_and_default_branch(folder);
  }

  testkit::TempDir dir_;
};

TEST_F(RemoteLookupTest, ClonedRepositoryAnswersOriginAndItsHead) {
  testkit::GitRepo remote = remote_with("r", {"develop", "main"});
  testkit::GitRepo clone = testkit::GitRepo::clone(remote.path().string(), dir_ / "clone");
  EXPECT_EQ(lookup(clone.path()), RemoteAndBranch(remote.path().string(), "develop"));
  // The git folder itself opens the same repository.
  EXPECT_EQ(lookup(clone / ".git"), RemoteAndBranch(remote.path().string(), "develop"));
}

TEST_F(RemoteLookupTest, NotARepositoryAtExactlyThisFolderAnswersNothing) {
  testkit::GitRepo remote = remote_with("r", {"main"});
  testkit::GitRepo clone = testkit::GitRepo::clone(remote.path().string(), dir_ / "clone");
  clone.write("sub/file.txt", "x");
  testkit::GitRepo lonely(dir_ / "lonely");
  testkit::write_file(dir_ / "plain-file", "x");
  for (const fs::path& folder : {clone / "sub", lonely.path(), dir_ / "plain-file", dir_ / "missing", dir_.path()}) {
    EXPECT_EQ(lookup(folder), RemoteAndBranch()) << folder;
  }
}

TEST_F(RemoteLookupTest, DefaultBranchComesFromTheFirstRemoteWithAHead) {
  testkit::GitRepo up = remote_with("up", {"trunk"});
  testkit::GitRepo repo(dir_ / "repo");
  repo.git({"remote", "add", "origin", "https://example.invalid/origin.git"});
  repo.git({"remote", "add", "upstream", up.path().string()});
  repo.git({"fetch", "--quiet", "upstream"});
  repo.git({"remote", "set-head", "upstream", "trunk"});
  // origin has no origin/HEAD: its URL is answered, the branch comes from upstream.
  EXPECT_EQ(lookup(repo.path()), RemoteAndBranch("https://example.invalid/origin.git", "trunk"));
}

TEST_F(RemoteLookupTest, OnlyRemoteNeedNotBeOrigin) {
  testkit::GitRepo up = remote_with("up", {"main"});
  testkit::GitRepo repo(dir_ / "repo");
  repo.git({"remote", "add", "upstream", up.path().string()});
  EXPECT_EQ(lookup(repo.path()), RemoteAndBranch(up.path().string(), ""));
  repo.git({"fetch", "--quiet", "upstream"});
  repo.git({"remote", "set-head", "upstream", "--auto"});
  EXPECT_EQ(lookup(repo.path()), RemoteAndBranch(up.path().string(), "main"));
}

TEST_F(RemoteLookupTest, RemoteNamesAreNeverReadAsOptions) {
  testkit::GitRepo up = remote_with("up", {"main"});
  testkit::GitRepo repo(dir_ / "repo");
  // A configuration may name a remote "--output=x". Passed as "--output=x/HEAD", git would echo the
  // unknown option back, and that echo would read as the branch "HEAD".
  repo.git({"config", "remote.--output=x.url", up.path().string()});
  repo.git({"config", "remote.--output=x.fetch", "+refs/heads/*:refs/remotes/--output=x/*"});
  EXPECT_EQ(lookup(repo.path()), RemoteAndBranch(up.path().string(), ""));
  EXPECT_FALSE(fs::exists(repo / "x"));
}

}  // namespace

namespace {

TEST(GitRepoFixture, CommitsAreReproducibleAndConfigurationIsIsolated) {
  testkit::TempDir dir;
  std::vector<std::string> heads;
  for (const std::string name : {"one", "two"}) {
    testkit::GitRepo repo(dir / name);
    repo.write("a.txt", "x\n");
    repo.git({"add", "."});
    repo.commit("first");
    repo.write("a.txt", "y\n");
    heads.push_back(repo.commit_all("second"));
    EXPECT_EQ(repo.git({"log", "--format=%an <%ae> %ad", "--date=iso-strict", "-1"}),
              "Test User <test@example.com> 2024-01-01T00:01:00+00:00");
    EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  }
  EXPECT_EQ(heads[0], heads[1]);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(testkit::run_git(dir.path(), {"config", "--global", "--show-origin", "user.name"}),
            "file:" + (fs::path(home) / ".gitconfig").string() + "\tTest User");
}

}  // namespace
