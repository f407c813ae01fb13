/*
 * Exercises the layer that starts the git program and the helpers that choose a remote and an
 * upstream for a push. Most tests set up a throwaway repository, run one helper and compare its
 * exact value or error text. The push tests also put a logging script in front of git, because the
 * arguments used matter as much as the outcome. Upstream lookups have two layers: the outer result
 * tells whether the repository could be read, the inner optional whether an upstream exists.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "git/git.h"
#include "repo_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using gittest::Repo;

using testkit::ScopedEnv;

TEST(RunGitCommand, TurnsTheOutcomeIntoAnErrorText) {
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  // Leaves a.txt changed but uncommitted. This makes `diff --quiet` exit with a failure and no
  // output, the case that needs the general error text.
  repo.write("a.txt", "two\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> error;  // none: success
  };
  for (const auto& c : std::vector<Case>{
           {"success", {"status", "--short"}, std::nullopt},
           {"a failure with a reason on standard error", {"checkout", "no-such-branch"},
            "error: pathspec 'no-such-branch' did not match any file(s) known to git"},
           {"a failure that prints nothing", {"diff", "--quiet"}, "Git command failed."},
       }) {
    SCOPED_TRACE(c.name);
    auto result = git::run_git_checked(repo.path(), c.args);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

TEST(RunGitCommand, AFailureWithItsReasonOnlyOnStandardOutputAnswersThatOutput) {
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  // With nothing staged git explains itself on standard output and leaves standard error empty.
  // The expected text has no final newline, so the output is trimmed.
  auto result = git::run_git_checked(repo.path(), {"commit", "-m", "nothing"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "On branch main\nnothing to commit, working tree clean");
}

TEST(RunGitCommand, AGitThatCannotStartAnswersTheSystemError) {
  Repo repo;
  testkit::TempDir empty_bin;
  {
    // With only an empty folder on PATH no git can be found. The block ends the override before
    // the next check, which needs a git that could start.
    ScopedEnv path("PATH", empty_bin.path().string());
    auto result = git::run_git_checked(repo.path(), {"status"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to run git: No such file or directory");
  }
  // A working folder that does not exist also stops the start, and gives the same system error as
  // a missing program.
  auto missing_dir = git::run_git_checked(repo.path() / "missing", {"status"});
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error(), "Failed to run git: No such file or directory");
}

TEST(ParseUpstreamRef, Cases) {
  using Pair = git::UpstreamPair;
  struct Case {
    std::string_view name;
    std::optional<Pair> pair;
  };
  // After an optional "refs/remotes/", the first slash ends the remote name and the rest is the
  // branch, so "origin/feature/x" splits into "origin" and "feature/x". If either half is empty,
  // or there is no slash, there is no pair.
  for (const auto& [name, pair] : std::initializer_list<Case>{
           {"refs/remotes/origin/feature/x", Pair{"origin", "feature/x"}},
           {"origin/main", Pair{"origin", "main"}},
           {"refs/remotes/origin/", std::nullopt},
           {"main", std::nullopt},
           {"/main", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(git::parse_upstream_ref(name), pair) << name;
  }
}

TEST(DefaultRemoteName, PrefersOriginElseTheFirstInByteOrder) {
  struct Case {
    std::vector<std::string> remotes;
    std::string answer;
  };
  // The second case adds "upstream" before "fork" and still expects "fork", so the choice follows
  // the names and not the order of adding.
  for (const auto& c : std::vector<Case>{
           {{"fork", "origin"}, "origin"},
           {{"upstream", "fork"}, "fork"},
           {{}, "No git remote configured."},
       }) {
    Repo repo;
    for (const auto& r : c.remotes) repo.git({"remote", "add", r, "https://example.invalid/" + r});
    auto name = git::default_remote_name(repo.path());
    // Folds value and error into one string, so the case without remotes fits in the same table.
    EXPECT_EQ(name.has_value() ? *name : name.error(), c.answer);
  }
}

// A git on PATH that writes each argument list to a log before running the real git.
class LoggingGit {
 public:
  // The script's folder goes in front of the old PATH, so it is found before the real git while
  // other programs stay reachable.
  LoggingGit() : path_env_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")) {
    // Calls the real git by its full path, since a search through PATH would find this script
    // again without end. "$*" puts the arguments on one log line, and "$@" hands them on
    // unchanged, spaces included.
    testkit::write_file(dir_.path() / "bin" / "git",
                        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log().string() + "'\nexec /usr/bin/git \"$@\"\n");
    // A newly written file is not executable by default, and the script could not be started
    // without this.
    std::filesystem::permissions(dir_.path() / "bin" / "git", std::filesystem::perms::owner_all);
  }
  std::filesystem::path log() const { return dir_.path() / "log"; }
  // The logged "push" runs, one per line.
  std::string pushes() const {
    std::string out;
    std::istringstream lines(testkit::read_file(log()));
    for (std::string line; std::getline(lines, line);) {
      // Other git runs land in the same log. Only the pushes are compared, so extra lookups by a
      // helper do not break a test.
      if (line.starts_with("push")) out += line + "\n";
    }
    return out;
  }

 private:
  // Must stay declared before path_env_, whose initializer uses this folder's path. Destruction
  // goes the other way round, so path_env_ ends while the folder still exists.
  testkit::TempDir dir_;
  ScopedEnv path_env_;
};

TEST(PushWithUpstream, SetsTheUpstreamOnTheFirstPushOnly) {
  Repo repo;
  repo.add_bare_remote("origin");
  repo.git({"checkout", "-q", "-b", "feature/x"});
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  // Created after the setup, so the log starts with the first push under test.
  LoggingGit logged;

  ASSERT_TRUE(git::push_with_upstream(repo.path()).has_value());
  auto upstream = git::upstream_remote_and_branch(repo.path());
  ASSERT_TRUE(upstream.has_value());
  EXPECT_EQ(*upstream, (git::UpstreamPair{"origin", "feature/x"}));

  // The upstream set by the first push is known by now, so the second names its target in full:
  // the pair origin and feature/x becomes `origin HEAD:feature/x`.
  repo.write("a.txt", "two\n");
  repo.commit_all("second");
  ASSERT_TRUE(git::push_with_upstream(repo.path()).has_value());
  // git is asked for its progress, so that a slow push is told from a stalled one.
  EXPECT_EQ(logged.pushes(), "push --progress --set-upstream origin HEAD\npush --progress origin HEAD:feature/x\n");
  // The tracking reference has followed the second commit, so the push did arrive under the
  // upstream's name.
  EXPECT_EQ(repo.git({"rev-parse", "origin/feature/x"}), repo.git({"rev-parse", "HEAD"}));
}

TEST(PushWithUpstream, ADetachedHeadTakesTheSetUpstreamFormAndAnswersGitsRefusal) {
  Repo repo;
  repo.add_bare_remote("origin");
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  repo.git({"checkout", "-q", "--detach"});
  auto upstream = git::upstream_remote_and_branch(repo.path());
  ASSERT_TRUE(upstream.has_value());
  // A detached HEAD is an answer without an upstream, not an error, and the push below therefore
  // treats it like a first push.
  EXPECT_FALSE(upstream->has_value());
  LoggingGit logged;
  auto pushed = git::push_with_upstream(repo.path());
  ASSERT_FALSE(pushed.has_value());
  // Git cannot tell which remote branch a bare HEAD means when no branch is checked out. The log
  // then shows that the refusal came from git and not from a check before it.
  EXPECT_NE(pushed.error().find("HEAD"), std::string::npos) << pushed.error();
  EXPECT_EQ(logged.pushes(), "push --progress --set-upstream origin HEAD\n");
}

TEST(PushWithUpstream, NoRemoteEndsThePushBeforeGitRuns) {
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  LoggingGit logged;
  auto pushed = git::push_with_upstream(repo.path());
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error(), "No git remote configured.");
  // An empty log proves that the missing remote was noticed before any push was started.
  EXPECT_EQ(logged.pushes(), "");
}

TEST(UpstreamRemoteAndBranch, ASubfolderIsNoRepositoryForLibgit2) {
  Repo repo;
  repo.write("sub/a.txt", "one\n");
  repo.commit_all("first");
  // libgit2 opens exactly the folder it is given and does not look further up, so callers must
  // pass the repository's top folder.
  auto upstream = git::upstream_remote_and_branch(repo.path() / "sub");
  ASSERT_FALSE(upstream.has_value());
  EXPECT_EQ(upstream.error(),
            "could not find repository from '" + (repo.path() / "sub").string() +
                "'; class=Repository (6); code=NotFound (-3)");
  // The git program finds the repository above the folder.
  EXPECT_TRUE(git::run_git_checked(repo.path() / "sub", {"status"}).has_value());
}

}  // namespace

namespace {

TEST(UpstreamRemoteAndBranch, AgreesWithGitsOwnUpstream) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> setup;  // git runs after a first commit on main
    std::optional<git::UpstreamPair> pair;
  };
  // The pair comes from the tracking reference, not from the configured remote name: when origin
  // is fetched into refs/remotes/mirror, the answer is "mirror" and "main". If the configuration
  // names a branch that was never fetched, that reference does not exist and there is no pair.
  const std::vector<Case> cases = {
      {"no upstream", {}, std::nullopt},
      {"pushed with --set-upstream", {{"push", "-q", "--set-upstream", "origin", "HEAD"}},
       git::UpstreamPair{"origin", "main"}},
      {"tracking another remote branch",
       {{"push", "-q", "origin", "HEAD:refs/heads/release/1"}, {"fetch", "-q", "origin"},
        {"branch", "-u", "origin/release/1"}},
       git::UpstreamPair{"origin", "release/1"}},
      {"a fetch refspec into another folder",
       {{"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/mirror/*"},
        {"push", "-q", "--set-upstream", "origin", "HEAD"}, {"fetch", "-q", "origin"}},
       git::UpstreamPair{"mirror", "main"}},
      {"configured but never fetched",
       {{"config", "branch.main.remote", "origin"}, {"config", "branch.main.merge", "refs/heads/gone"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each case, since the setups change configuration and references that
    // would carry over.
    Repo repo;
    repo.add_bare_remote("origin");
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    for (const auto& args : c.setup) repo.git(args);
    auto upstream = git::upstream_remote_and_branch(repo.path());
    ASSERT_TRUE(upstream.has_value()) << upstream.error();
    EXPECT_EQ(*upstream, c.pair);
  }
}

}  // namespace
