/*
 * Builds a temporary repository with one commit and a GitHub remote, enters it as workspace "w1"
 * in an application state, and lets tests write and read that workspace's branch row directly.
 * register_branch has to come before the other database helpers, since it creates the schema and
 * the row they work on. Each helper opens its own connection and turns a failed Result into a
 * std::runtime_error, so a broken setup ends the test at once.
 */
#include "github_fixture.h"

#include <stdexcept>

#include "db/db.h"
#include "db/schema.h"

namespace ghtest {

types::WorkspaceEntry workspace_entry(const std::string& id, const std::filesystem::path& folder) {
  types::WorkspaceEntry entry;
  entry.id = id;
  entry.name = id;
  entry.path = folder.string();
  return entry;
}

// The initializers rely on the declaration order in the header: folder and data must exist before
// state is built from their paths.
GitHubWorkspace::GitHubWorkspace()
    : repo(folder / "repo"), state(data.path(), {{"w1", workspace_entry("w1", folder / "repo")}}, {}, {}) {
  repo.write("README.md", "hello\n");
  repo.commit_all("first");
  repo.git({"remote", "add", "origin", kRemote});
}

namespace {

db::Connection open(const std::filesystem::path& path) {
  auto conn = db::Connection::open(path);
  if (!conn) throw std::runtime_error(conn.error());
  return std::move(*conn);
}

}  // namespace

void GitHubWorkspace::register_branch() {
  if (auto init = db::schema::init_file(state.db_path); !init) throw std::runtime_error(init.error());
  auto conn = open(state.db_path);
  auto branch = db::branches::ensure_branch_for_workspace(conn, "w1", repo.path().string(), "hello", "main", "main",
                                                          std::nullopt, std::nullopt);
  if (!branch) throw std::runtime_error(branch.error());
}

void GitHubWorkspace::store_pr(std::optional<std::int64_t> number, std::optional<std::string> url,
                               std::optional<std::string> pr_state, std::optional<std::string> title,
                               std::optional<std::string> description) {
  auto conn = open(state.db_path);
  auto updated = db::branches::update_branch_pull_request(conn, "w1", number, url, pr_state, title, description);
  if (!updated) throw std::runtime_error(updated.error());
}

std::optional<db::branches::BranchPullRequestInfo> GitHubWorkspace::stored_pr() {
  auto conn = open(state.db_path);
  auto stored = db::branches::get_branch_pull_request_by_workspace(conn, "w1");
  if (!stored) throw std::runtime_error(stored.error());
  // Only a failed query throws; an empty optional is handed to the test as it is.
  return *stored;
}

std::optional<std::string> GitHubWorkspace::stored_description() {
  auto conn = open(state.db_path);
  // Reads the column with plain SQL, so the check does not go through db::branches, which wrote
  // it.
  auto text = conn.query_text("SELECT pr_description FROM branches WHERE workspace_id = 'w1'");
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

}  // namespace ghtest
