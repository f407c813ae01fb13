// An application state whose workspace "w1" is a fresh git repository with a bare "origin" at hand,
// and the branch file-change ledger of that workspace, for the git command tests.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/commands.h"
#include "db/file_changes.h"
#include "repo_fixture.h"
#include "api/state.h"
#include "support/temp_dir.h"

namespace git2test {

using Rows = std::vector<db::file_changes::BranchFileChangeRow>;

types::WorkspaceEntry workspace(const std::string& id, const std::filesystem::path& path,
                                std::optional<std::string> git_root = std::nullopt);

// A worktree workspace of `parent_id` on `branch`.
types::WorkspaceEntry worktree_workspace(const std::string& id, const std::filesystem::path& path,
                                         const std::string& parent_id, const std::string& branch);

class WorkspaceRepo : public ::testing::Test {
 protected:
  WorkspaceRepo();

  // Makes the branch row of "w1", so that the commands keep a ledger for it.
  void register_branch();
  Rows ledger_rows();
  // The ledger rows of one section.
  Rows section(const std::string& name);
  // A clone of the bare "origin" (made by add_origin) in a folder of its own.
  testkit::GitRepo other_clone();
  // Adds the bare remote "origin" and pushes main to it with an upstream.
  void add_origin_and_push();
  // `git status --porcelain` with every untracked file listed.
  std::string status() { return repo_.git({"status", "--porcelain", "--untracked-files=all"}); }
  // Calls the registered body of `name` as the page would; the compact JSON answer or the error text.
  std::string call(const std::string& name, json_read::json args);

  gittest::Repo repo_;
  std::filesystem::path origin_;
  testkit::TempDir data_;
  std::shared_ptr<AppState> state_;
};

}  // namespace git2test
