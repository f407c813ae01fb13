// A temporary git repository for these tests, made with the real git program under a private HOME.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace gittest {

// Points HOME and git's global configuration at a private folder, fixes identities and dates.
void isolate_git_environment();

// Runs git in `dir`; aborts the test on failure and answers standard output.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);

class Repo {
 public:
  // A new repository on branch "main" in a folder of its own.
  Repo();
  const std::filesystem::path& path() const { return path_; }
  std::string git(const std::vector<std::string>& args) const { return gittest::git(path_, args); }
  void write(const std::string& rel, const std::string& text) const;
  void remove(const std::string& rel) const;
  void commit(const std::string& message) const;  // stages everything first
  // A bare repository added as remote `name`.
  std::filesystem::path add_bare_remote(const std::string& name);

 private:
  testkit::TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace gittest
