/*
 * Checks edits of a registered entry, its name and its codex_bin, and the lookup of its repository
 * setup key. The tests start from the same two-entry map in a new Registry. The edit tests then
 * compare the answer with the map in memory, with workspaces.json read back from disk, or with
 * both, while the key test first puts branch rows into the database.
 */
#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "workspaces/workspaces.h"

namespace fs = std::filesystem;
using types::WorkspaceEntry;

namespace {

// A main workspace "m" and its worktree "w" on branch "feature/y".
storage::WorkspaceMap main_and_worktree() {
  WorkspaceEntry main{.id = "m", .name = "Main", .path = "/repos/m"};
  // codex_bin starts out set, so storing an absent value later shows up as a change.
  WorkspaceEntry worktree{.id = "w", .name = "feature/y", .path = "/wt/y", .codex_bin = "codex",
                          .kind = types::WorkspaceKind::Worktree, .parent_id = "m",
                          .worktree = types::WorktreeInfo{.branch = "feature/y"}};
  return {{"m", main}, {"w", worktree}};
}

}  // namespace

TEST(RenameWorkspace, TrimsAndChecksTheNameBeforeTheId) {
  struct Case {
    std::string id, name;
    std::string error;  // empty: succeeds with the trimmed name
  };
  // The third row has both an empty name and an unknown id and expects the name error, which pins
  // the order of the two checks.
  for (const auto& [id, name, error] : std::initializer_list<Case>{
           {"w", "  New name \t", ""},
           {"w", " \t\n", "workspace name cannot be empty"},
           {"nope", "", "workspace name cannot be empty"},
           {"nope", "x", "workspace not found"},
       }) {
    testkit::Registry r(main_and_worktree());
    auto renamed = workspaces::rename_workspace(*r.state, id, name);
    if (!error.empty()) {
      ASSERT_FALSE(renamed) << name;
      EXPECT_EQ(renamed.error(), error);
      EXPECT_EQ(r.state->workspaces, main_and_worktree());
      continue;
    }
    ASSERT_TRUE(renamed) << renamed.error();
    WorkspaceEntry expected = main_and_worktree().at("w");
    expected.name = "New name";  // branch, folder and parent stay
    EXPECT_EQ(renamed->entry, expected);
    EXPECT_EQ(r.file().at("w"), expected);
  }
}

TEST(UpdateWorkspaceCodexBin, StoresTheValueAsGiven) {
  // No value, an empty string and a padded path stay three different values: unlike a name,
  // codex_bin is neither trimmed nor turned from empty into absent.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>(""),
                            std::optional<std::string>(" /opt/codex ")}) {
    testkit::Registry r(main_and_worktree());
    auto updated = workspaces::update_workspace_codex_bin(*r.state, "w", value);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->entry.codex_bin, value);
    EXPECT_EQ(r.file().at("w").codex_bin, value);
    EXPECT_EQ(r.file().at("m"), main_and_worktree().at("m"));
  }
  testkit::Registry r(main_and_worktree());
  EXPECT_EQ(workspaces::update_workspace_codex_bin(*r.state, "nope", "x").error(), "workspace not found");
}

TEST(WorkspaceEdits, AnswerConnectedAndAFailedWriteChangesNothing) {
  testkit::Registry r(main_and_worktree());
  // The session is stored under the workspace id, so "m" answers connected and "w", which has
  // none, does not.
  agents::runtime(*r.state).sessions["m"] = testkit::connected_session();
  auto renamed = workspaces::rename_workspace(*r.state, "m", "Renamed");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed->connected);
  EXPECT_EQ(agents::runtime(*r.state).sessions.size(), 1u) << "the session keeps running";
  auto updated = workspaces::update_workspace_codex_bin(*r.state, "w", "x");
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->connected);

  storage::testing::set_before_replace_hook([](const fs::path&, const fs::path&) -> Result<void> {
    return fail("disk full");
  });
  auto failed = workspaces::rename_workspace(*r.state, "m", "Again");
  // The hook outlives the test unless it is cleared, and a failing ASSERT returns at once, so it
  // is cleared before the first check.
  storage::testing::set_before_replace_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("disk full"), std::string::npos) << failed.error();
  // "Renamed" is the last name that was written; memory must not run ahead of the file when a
  // write fails.
  EXPECT_EQ(r.state->workspaces.at("m").name, "Renamed");
  EXPECT_EQ(r.file().at("m").name, "Renamed");
}

TEST(GetRepoSetupKeyForWorkspace, RepositoryIdOfALiveRowElseThePath) {
  testkit::Registry r(main_and_worktree());
  auto conn = r.db.connect();
  // Both workspaces get a row, but the one of "w" is marked deleted, so its key falls back to the
  // entry's path.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO branches (id, repo_id, workspace_id, root_path, is_deleted, created_at, updated_at) VALUES "
      "('b1', 'repo_main', 'm', '/repos/m', 0, 'now', 'now'),"
      "('b2', 'repo_old', 'w', '/wt/y', 1, 'now', 'now')"));
  EXPECT_EQ(workspaces::get_repo_setup_key_for_workspace(*r.state, "m"), "repo_main");
  EXPECT_EQ(workspaces::get_repo_setup_key_for_workspace(*r.state, "w"), "/wt/y") << "only a deleted row";
  EXPECT_EQ(workspaces::get_repo_setup_key_for_workspace(*r.state, "nope").error(), "workspace not found");
}
