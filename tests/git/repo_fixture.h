// A git repository in a temporary folder of its own, for the tests of the git module.
#pragma once
#include <filesystem>
#include <string>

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
};

}  // namespace gittest
