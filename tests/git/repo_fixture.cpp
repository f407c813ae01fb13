/*
 * Creates git repositories in temporary folders and runs the git program in them. The constructor
 * sets the environment, then makes the folder, then runs init; git needs both the settings and an
 * existing working directory. A git command that fails is reported as a test failure and still
 * returns a string, so the caller carries on.
 */
#include "repo_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"

namespace gittest {

void isolate_git_environment() {
  static testkit::TempDir* home = new testkit::TempDir();  // lives until the test program ends
  setenv("HOME", home->path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home->path() / ".config").c_str(), 1);
  setenv("GIT_CONFIG_GLOBAL", (home->path() / ".gitconfig").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_AUTHOR_NAME", "Test", 1);
  setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
  setenv("GIT_COMMITTER_NAME", "Test", 1);
  setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
  // Fixed names and dates give equal commit ids for equal content and history.
  setenv("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z", 1);
  setenv("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z", 1);
  setenv("LC_ALL", "C", 1);
}

std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  process::Options options;
  options.program = "git";
  options.args = args;
  options.cwd = dir;
  auto out = process::run(options);
  if (!out) {
    ADD_FAILURE() << "git did not start: " << out.error();
    return {};
  }
  if (!out->success()) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    ADD_FAILURE() << "git " << joined << "failed: " << out->err << out->out;
  }
  return out->out;
}

Repo::Repo() : path_(dir_.path() / "repo") {
  isolate_git_environment();
  std::filesystem::create_directories(path_);
  git({"init", "-q", "-b", "main"});
}

void Repo::write(const std::string& rel, const std::string& text) const { testkit::write_file(path_ / rel, text); }

void Repo::remove(const std::string& rel) const { std::filesystem::remove(path_ / rel); }

void Repo::commit(const std::string& message) const {
  // Stages deletions and untracked files too, so the commit takes the whole tree.
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

std::filesystem::path Repo::add_bare_remote(const std::string& name) {
  const auto bare = dir_.path() / (name + ".git");
  // The qualified name picks the free function, which runs in the parent folder; the bare folder
  // does not exist yet.
  gittest::git(dir_.path(), {"init", "-q", "--bare", bare.string()});
  git({"remote", "add", name, bare.string()});
  return bare;
}

}  // namespace gittest
