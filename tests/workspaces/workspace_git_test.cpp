/*
 * Runs the git helpers against real repositories made by a shell script in a temporary folder, so
 * exit codes and messages come from git itself. The tests separate two outcomes: a question
 * answered with false, which is a value, and a command that could not answer, which is an error.
 */
#include "workspaces/workspace_git.h"

#include <gtest/gtest.h>

#include "git/git.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// A repository with one commit on "main" and a remote "origin" that is a bare repository.
struct RepoWithRemote {
  // Must stay the first member: `repo` and `remote` are built from it, and the constructor's
  // script runs inside it.
  testkit::TempDir dir;
  std::filesystem::path repo = dir / "repo";
  std::filesystem::path remote = dir / "remote.git";

  RepoWithRemote() {
    sh("git init -q -b main repo && git init -q --bare remote.git && cd repo && "
       "git -c user.name=t -c user.email=t@e commit -q --allow-empty -m init && "
       "git remote add origin ../remote.git && git push -q origin main 2>/dev/null");
  }
  // Returns void because ASSERT_TRUE needs that. A failed script marks the test failed but leaves
  // only this function, so the caller carries on.
  void sh(const std::string& script) {
    process::Options o;
    o.program = "sh";
    o.args = {"-c", script};
    o.cwd = dir.path();
    auto r = process::run(o);
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
  }
};

}  // namespace

TEST(WorkspaceGit, OutputIsTrimmedOrRaw) {
  RepoWithRemote f;
  EXPECT_EQ(*git::run_git_text(f.repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  EXPECT_EQ(*git::run_git_bytes(f.repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  f.sh("printf 'a\\xff\\n' > repo/bin.txt");
  // `--no-index` implies exit code 1 when the files differ, so this passes only if that code
  // counts as success.
  auto diff = workspaces::run_git_diff(f.repo, {"diff", "--no-index", "/dev/null", "bin.txt"});
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE(diff->find("+++ b/bin.txt"), std::string::npos);
  auto bad = workspaces::run_git_diff(f.repo, {"diff", "--no-such-option"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("no-such-option"), std::string::npos) << bad.error();
}

TEST(WorkspaceGit, FailureDetailPrefersStderrThenStdout) {
  struct Case { std::string out, err, detail; };
  // Whitespace alone counts as empty: in the second case stderr " \n\t" trims to nothing, so the
  // trimmed stdout is used.
  for (const auto& [out, err, detail] : std::initializer_list<Case>{
           {"", "  fatal: boom\n", "fatal: boom"},
           {"from stdout\n", " \n\t", "from stdout"},
           {"", "", "Git command failed."},
           {"x", "y", "y"},
       }) {
    EXPECT_EQ(git::git_failure_detail(out, err), detail);
  }
}

TEST(WorkspaceGit, BranchAndRemoteQuestions) {
  RepoWithRemote f;
  // Leaves `only-remote` on origin without a local branch of that name.
  f.sh("cd repo && git fetch -q origin && git push -q origin main:only-remote 2>/dev/null && git fetch -q");
  EXPECT_TRUE(*workspaces::git_branch_exists(f.repo, "main"));
  EXPECT_FALSE(*workspaces::git_branch_exists(f.repo, "only-remote"));
  EXPECT_FALSE(*workspaces::git_branch_exists(f.repo, ""));
  EXPECT_TRUE(*workspaces::git_remote_exists(f.repo, "origin"));
  EXPECT_FALSE(*workspaces::git_remote_exists(f.repo, "upstream"));
  EXPECT_TRUE(*workspaces::git_remote_branch_exists(f.repo, "origin", "only-remote"));
  EXPECT_FALSE(*workspaces::git_remote_branch_exists(f.repo, "origin", "nope"));
  // No dereference here: an unknown remote gives an error, not false.
  EXPECT_FALSE(workspaces::git_remote_branch_exists(f.repo, "nowhere", "main"));
}

TEST(WorkspaceGit, MissingGitOrFolderFailsToRun) {
  testkit::TempDir dir;
  auto missing_folder = workspaces::git_remote_exists(dir / "missing", "origin");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "Failed to run git: No such file or directory");
  // The folder holds no programs, so git cannot be found. Set after the first check, which needs
  // the usual PATH to blame the missing folder.
  testkit::ScopedEnv env("PATH", dir.path().string());
  auto no_git = workspaces::git_remote_exists(dir.path(), "origin");
  ASSERT_FALSE(no_git);
  EXPECT_EQ(no_git.error(), "Failed to run git: No such file or directory");
}
