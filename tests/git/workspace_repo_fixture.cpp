/*
 * Builds an application state around a real repository and runs the git commands by name against
 * it. The state has two workspaces on the same path, "w1" and "lost", the second with "sub" as its
 * git root. register_branch must come before ledger_rows, which looks up the branch of "w1", and
 * add_origin_and_push before other_clone, which clones from origin_.
 */
#include "workspace_repo_fixture.h"

#include "db/branches.h"
#include "db/db.h"
#include "db/schema.h"
#include "git/git_commands.h"
#include "support/fake_app_server.h"

namespace git2test {

types::WorkspaceEntry workspace(const std::string& id, const std::filesystem::path& path,
                                std::optional<std::string> git_root) {
  auto entry = testkit::workspace_entry(id, path);
  entry.settings.git_root = std::move(git_root);
  return entry;
}

types::WorkspaceEntry worktree_workspace(const std::string& id, const std::filesystem::path& path,
                                         const std::string& parent_id, const std::string& branch) {
  auto entry = workspace(id, path);
  entry.kind = types::WorkspaceKind::Worktree;
  entry.parent_id = parent_id;
  entry.worktree = types::WorktreeInfo{branch, false};
  return entry;
}

// Reads data_ and repo_, so the class must keep declaring state_ after them.
WorkspaceRepo::WorkspaceRepo()
    : state_(std::make_shared<AppState>(
          data_.path(),
          storage::WorkspaceMap{{"w1", workspace("w1", repo_.path())}, {"lost", workspace("lost", repo_.path(), "sub")}},
          types::AppSettings{}, types::AppKeys{})) {}

// A failed ASSERT leaves this function but not the test that called it.
void WorkspaceRepo::register_branch() {
  ASSERT_TRUE(db::schema::init_file(state_->db_path));
  auto conn = db::Connection::open(state_->db_path);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(db::branches::ensure_branch_for_workspace(*conn, "w1", repo_.path().string(), "repo", "main", "main",
                                                        std::nullopt, std::nullopt));
}

Rows WorkspaceRepo::ledger_rows() {
  auto conn = db::Connection::open(state_->db_path);
  auto branch = db::branches::find_branch_by_workspace(*conn, "w1");
  return db::file_changes::list_branch_file_changes(*conn, branch->value()).value();
}

Rows WorkspaceRepo::section(const std::string& name) {
  Rows kept;
  for (auto& row : ledger_rows()) {
    // ledger_rows returns a fresh vector each time, so its rows can be moved out.
    if (row.section == name) kept.push_back(std::move(row));
  }
  return kept;
}

void WorkspaceRepo::add_origin_and_push() {
  origin_ = repo_.add_bare_remote("origin");
  repo_.git({"push", "--quiet", "-u", "origin", "main"});
}

testkit::GitRepo WorkspaceRepo::other_clone() {
  // Counts across all tests of the program, giving clone1, clone2 and so on, so no two clones
  // share a folder.
  static int count = 0;
  return testkit::GitRepo::clone(origin_.string(), data_.path() / ("clone" + std::to_string(++count)));
}

std::string WorkspaceRepo::call(const std::string& name, json_read::json args) {
  // A registry of its own for each call; what carries over between calls is state_.
  commands::Registry registry;
  git::register_commands(registry);
  EXPECT_TRUE(registry.problems().empty());
  commands::Call c{api::AppHandle{state_, nullptr}, "main", commands::Args(name, std::move(args))};
  auto answer = (*registry.find(name))(c);
  return answer ? commands::answer_text(*answer) : answer.error();
}

}  // namespace git2test
