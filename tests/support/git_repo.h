// Temporary git repositories made with the real git command line, for tests.
// Every git run here and by the code under test sees an isolated home: HOME, XDG_CONFIG_HOME and
// GIT_CONFIG_GLOBAL point into a temporary folder (with user name, e-mail and "main" as the initial
// branch configured), the system configuration is skipped and LC_ALL=C keeps messages in English.
// Commit dates are fixed, one minute apart, so hashes and logs are the same on every run.
//
//   testkit::TempDir dir;
//   testkit::GitRepo repo(dir / "repo");
//   repo.write("a.txt", "x\n");
//   repo.git({"add", "."});
//   std::string sha = repo.commit("first");
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testkit {

// Points HOME, XDG_CONFIG_HOME and git's configuration of this test process at a temporary
// folder, once per process; later calls do nothing. GitRepo calls it; call it directly before
// running code that starts git without a GitRepo.
void isolate_git_environment();

class GitRepo {
 public:
  // `git init` in `dir` (created when missing), on branch "main".
  explicit GitRepo(std::filesystem::path dir);
  // `git init --bare` in `dir`: a remote to push to and fetch from.
  static GitRepo bare(std::filesystem::path dir);
  // `git clone <url> <dir>`.
  static GitRepo clone(const std::string& url, std::filesystem::path dir);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  // Writes `text` to a file of the working tree, creating folders on the way.
  void write(const std::string& relative, const std::string& text) const;
  std::string read(const std::string& relative) const;
  void remove(const std::string& relative) const;

  // Runs git in the repository and answers its standard output with the final newline removed.
  // Throws, failing the test, when git fails.
  std::string git(const std::vector<std::string>& args) const;
  // Runs git and answers the whole outcome, whatever the exit status.
  process::Output try_git(const std::vector<std::string>& args) const;

  // Commits what is staged (empty commits allowed) and answers the new commit's hash.
  std::string commit(const std::string& message);
  // Stages everything and commits it.
  std::string commit_all(const std::string& message);
  std::string head() const;

 private:
  struct Bare {};
  GitRepo(std::filesystem::path dir, Bare);
  GitRepo(std::filesystem::path dir, std::nullptr_t) : path_(std::move(dir)) {}

  std::filesystem::path path_;
  int commits_ = 0;  // sets each commit's date
};

// Runs git with `args` in `cwd` under the isolated environment; throws when git fails.
std::string run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env_add = {});

}  // namespace testkit
