// An application state over a temporary data directory for the workspace service tests, with git and
// HOME isolated (so notes and worktree folders land in a temporary home).
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "api/state.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "core/types.h"

namespace services_test {

struct StateFixture {
  explicit StateFixture(types::AppSettings settings = {}) {
    testkit::isolate_git_environment();
    state = std::make_shared<AppState>(data.path(), storage::WorkspaceMap{}, std::move(settings), types::AppKeys{});
  }

  types::WorkspaceEntry& add_main(const std::string& id, const std::filesystem::path& path) {
    types::WorkspaceEntry entry;
    entry.id = id;
    entry.name = path.filename().string();
    entry.path = path.string();
    return state->workspaces[id] = entry;
  }

  types::WorkspaceEntry& add_worktree(const std::string& id, const std::optional<std::string>& parent_id,
                                      const std::filesystem::path& path, const std::string& branch) {
    types::WorkspaceEntry& entry = add_main(id, path);
    entry.kind = types::WorkspaceKind::Worktree;
    entry.parent_id = parent_id;
    entry.worktree = types::WorktreeInfo{branch, false};
    return entry;
  }

  testkit::TempDir data;
  std::shared_ptr<AppState> state;
};

}  // namespace services_test
