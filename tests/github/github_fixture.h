// A workspace "w1" whose folder is a git repository with a GitHub remote, in an application state
// over a temporary data folder, for the GitHub command tests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "db/branches.h"
#include "api/state.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ghtest {

inline constexpr const char* kRemote = "https://github.com/octo/hello.git";
inline constexpr const char* kRepo = "octo/hello";

types::WorkspaceEntry workspace_entry(const std::string& id, const std::filesystem::path& folder);

class GitHubWorkspace {
 public:
  // The repository has one commit on "main" and the remote "origin" at kRemote.
  GitHubWorkspace();

  // Creates the database and the branch row of "w1".
  void register_branch();
  // Writes the pull-request fields of "w1"'s row.
  void store_pr(std::optional<std::int64_t> number, std::optional<std::string> url, std::optional<std::string> state,
                std::optional<std::string> title, std::optional<std::string> description = std::nullopt);
  // The pull-request fields of "w1"'s row as stored.
  std::optional<db::branches::BranchPullRequestInfo> stored_pr();
  // The stored description of "w1"'s row.
  std::optional<std::string> stored_description();

  testkit::TempDir folder;
  testkit::GitRepo repo;
  testkit::TempDir data;
  AppState state;
};

}  // namespace ghtest
