// A git repository in a temporary folder of its own, for the tests of the git module.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace gittest {

struct TempFolder {
  testkit::TempDir folder;
};

class Repo : private TempFolder, public testkit::GitRepo {
 public:
  Repo() : testkit::GitRepo(folder.path() / "repo") {}

  // A bare repository beside this one, added as remote `name`.
  std::filesystem::path add_bare_remote(const std::string& name) {
    const auto bare = folder.path() / (name + ".git");
    testkit::GitRepo::bare(bare);
    git({"remote", "add", name, bare.string()});
    return bare;
  }

  // Makes this repository's branch track "origin" (shared.txt committed and pushed), then has someone else
  // push a commit writing `theirs` from another clone: after a fetch the branch is behind its upstream.
  void fall_behind_upstream(std::initializer_list<std::pair<std::string, std::string>> theirs) {
    const auto origin = add_bare_remote("origin");
    write("shared.txt", "s\n");
    commit_all("base");
    git({"push", "-q", "--set-upstream", "origin", "HEAD"});
    auto other = testkit::GitRepo::clone(origin.string(), folder.path() / "other");
    for (const auto& [name, content] : theirs) other.write(name, content);
    other.commit_all("theirs");
    other.git({"push", "-q"});
  }
};

}  // namespace gittest
