/*
 * Runs the real git command line on temporary repositories. Each run passes through one helper,
 * which first isolates the process environment and then starts git with a time limit. One path
 * hands back the raw outcome, the other throws on a failing exit and strips the final newline.
 * Commits get their dates from a counter kept per object, so the same steps give the same hashes.
 */
#include "support/git_repo.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/temp_dir.h"

namespace testkit {

namespace fs = std::filesystem;

namespace {

process::Output run_git_unchecked(const fs::path& cwd, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env_add) {
  // Has to come before the spawn: git takes its home and configuration from the environment it
  // inherits.
  isolate_git_environment();
  process::Options options{.program = "git", .args = args, .cwd = cwd, .env_add = env_add};
  options.time_limit = std::chrono::seconds(60);
  auto output = process::run(options);
  // Throws only when there is no outcome at all; a failing exit status is left to the caller to
  // judge.
  if (!output) throw std::runtime_error("cannot run git: " + output.error());
  return std::move(*output);
}

std::string without_final_newline(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace

void isolate_git_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives until the process ends; removed with its contents then.
    static TempDir home;
    write_file(home / ".gitconfig",
               "[user]\n\tname = Test User\n\temail = test@example.com\n"
               "[init]\n\tdefaultBranch = main\n"
               "[commit]\n\tgpgsign = false\n"
               "[advice]\n\tdetachedHead = false\n");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("GIT_CONFIG_GLOBAL", (home / ".gitconfig").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // With prompts off, git fails when it needs credentials instead of waiting for input.
    setenv("GIT_TERMINAL_PROMPT", "0", 1);
    setenv("LC_ALL", "C", 1);
  });
}

std::string run_git(const fs::path& cwd, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env_add) {
  process::Output output = run_git_unchecked(cwd, args, env_add);
  if (!output.success()) {
    throw std::runtime_error(fmt::format("git {} failed in {} ({}): {}", fmt::join(args, " "), cwd.string(),
                                         output.exit_code, output.err));
  }
  return without_final_newline(std::move(output.out));
}

GitRepo::GitRepo(fs::path dir) : path_(std::move(dir)) {
  fs::create_directories(path_);
  run_git(path_, {"init", "--quiet", "--initial-branch=main"});
}

GitRepo::GitRepo(fs::path dir, Bare) : path_(std::move(dir)) {
  fs::create_directories(path_);
  run_git(path_, {"init", "--quiet", "--bare", "--initial-branch=main"});
}

GitRepo GitRepo::bare(fs::path dir) { return GitRepo(std::move(dir), Bare{}); }

GitRepo GitRepo::clone(const std::string& url, fs::path dir) {
  // Runs in the parent folder because `dir` is still to be made by the clone. The nullptr
  // constructor then just stores the path, so no `git init` follows.
  run_git(dir.parent_path(), {"clone", "--quiet", url, dir.string()});
  return GitRepo(std::move(dir), nullptr);
}

void GitRepo::write(const std::string& relative, const std::string& text) const {
  write_file(path_ / relative, text);
}

std::string GitRepo::read(const std::string& relative) const { return read_file(path_ / relative); }

void GitRepo::remove(const std::string& relative) const { fs::remove_all(path_ / relative); }

std::string GitRepo::git(const std::vector<std::string>& args) const { return run_git(path_, args); }

process::Output GitRepo::try_git(const std::vector<std::string>& args) const { return run_git_unchecked(path_, args, {}); }

// Author and committer date are both set because both go into the hash. The first commit gets
// @1704067200, the second @1704067260. The counter moves on before git runs, so a failed commit
// still uses up its minute, while a commit made through git() does not move it.
std::string GitRepo::commit(const std::string& message) {
  // 2024-01-01 00:00:00 UTC plus one minute per commit of this repository.
  const std::string date = fmt::format("@{} +0000", 1'704'067'200 + 60 * commits_++);
  run_git(path_, {"commit", "--quiet", "--allow-empty", "-m", message},
          {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
  return head();
}

std::string GitRepo::commit_all(const std::string& message) {
  git({"add", "--all"});
  return commit(message);
}

std::string GitRepo::head() const { return git({"rev-parse", "HEAD"}); }

}  // namespace testkit
