/*
 * Maps a workspace to the note file of its branch, and reads and writes such files. Resolving goes
 * from the workspace to a branch name, a repository id, a branch row and at last a path. Reading
 * and writing start from the branch id and do not open the database. The three command functions
 * check the setting before anything else, and all of them get their path from
 * scratchpad_path_for_branch, the one place where an id becomes a file name.
 */
#include "workspaces/scratchpad.h"

#include <system_error>

#include "db/branches.h"
#include "db/repos.h"
#include "core/git_libgit2.h"
#include "core/git_utils.h"
#include "core/storage.h"
#include "core/text.h"
#include "core/utils.h"
#include "workspaces/worktree_paths.h"

namespace scratchpad {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBranchIdPrefix = "br_";

bool is_valid_branch_id(std::string_view id) {
  // The id becomes a file name, so both kinds of slash are refused to keep it a single name inside
  // the notes folder. "br_7" passes; "br_" alone, "br_a/b" and "br_a b" do not.
  return id.size() > kBranchIdPrefix.size() && id.starts_with(kBranchIdPrefix) &&
         id.find_first_of("/\\") == std::string_view::npos && !text::contains_white_space(id);
}

// The short name of the reference HEAD points to ("HEAD" when detached), read with libgit2.
Result<std::string> head_short_name(const fs::path& repo_folder) {
  auto repo = libgit2::open_repository(repo_folder);
  if (!repo) return fail(repo.error());
  auto name = libgit2::head_short_name(repo->get());
  // "unknown" is treated as a failure like an empty name, so it is never looked up as a branch.
  // "HEAD" does pass, so a detached checkout is turned down only later, when no branch row has
  // that name.
  if (!name || name->empty() || *name == "unknown") return fail("Unable to resolve branch name.");
  return *name;
}

Result<std::string> branch_name_of(const types::WorkspaceEntry& entry) {
  if (entry.worktree) {
    // The branch recorded in the entry wins and needs no repository access; a blank one falls
    // through to HEAD.
    std::string branch(text::trim(entry.worktree->branch));
    if (!branch.empty()) return branch;
  }
  auto root = git_utils::resolve_git_root(entry);
  if (!root) return fail(root.error());
  return head_short_name(*root);
}

}  // namespace

Result<void> require_scratchpad_enabled(AppState& state) {
  bool enabled = false;
  {
    // The lock covers just the copy of the flag, so it is not held during the file and database
    // work that follows. A call already past this check finishes even if the setting is then
    // switched off.
    std::lock_guard lock(state.settings_mutex);
    enabled = state.settings.scratchpad_enabled;
  }
  if (!enabled) return fail("Scratchpad beta feature is disabled.");
  return {};
}

Result<fs::path> scratchpad_path_for_branch(const std::string& branch_id) {
  const std::string_view id = text::trim(branch_id);
  // Checked before the folder is created, so a refused id leaves nothing on disk.
  if (!is_valid_branch_id(id)) return fail("Invalid branch id.");
  auto dir = worktree_paths::scratchpad_dir();
  if (!dir) return fail(dir.error());
  // Notes are the user's own: the folder is owner-only (0700), which also hides notes written before it was.
  if (auto made = storage::ensure_private_dir(*dir); !made) return fail(made.error());
  return *dir / (std::string(id) + ".md");
}

Result<ScratchpadBranchInfo> resolve_scratchpad_branch(db::Connection& conn, const types::WorkspaceEntry& entry) {
  auto branch_name = branch_name_of(entry);
  if (!branch_name) return fail(branch_name.error());
  auto repo_id = db::repos::get_repo_id_by_workspace_id(conn, entry.id);
  if (!repo_id) return fail(repo_id.error());
  // The outer result tells of a failed query, the inner empty value of a workspace without a
  // repository; the branch lookup below is split the same way.
  if (!*repo_id) return fail("Repository not found for workspace.");
  auto branch_id = db::branches::find_branch_by_repo_and_name(conn, **repo_id, text::trim(*branch_name));
  if (!branch_id) return fail(branch_id.error());
  if (!*branch_id) {
    return fail("Scratchpad is not available for branch \"" + *branch_name + "\". Start a thread on this branch first.");
  }
  // The path is returned whether or not a note exists there yet, but its folder has been created
  // by then.
  auto path = scratchpad_path_for_branch(**branch_id);
  if (!path) return fail(path.error());
  return ScratchpadBranchInfo{**branch_id, *branch_name, text::path_text(*path)};
}

Result<ScratchpadBranchInfo> scratchpad_resolve_branch(AppState& state, const std::string& workspace_id) {
  if (auto enabled = require_scratchpad_enabled(state); !enabled) return fail(enabled.error());
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  // Opened only once the workspace is known, and closed when this call returns.
  auto conn = db::Connection::open(state.db_path);
  if (!conn) return fail(conn.error());
  return resolve_scratchpad_branch(*conn, *entry);
}

Result<std::string> scratchpad_read(AppState& state, const std::string& branch_id) {
  if (auto enabled = require_scratchpad_enabled(state); !enabled) return fail(enabled.error());
  auto path = scratchpad_path_for_branch(branch_id);
  if (!path) return fail(path.error());
  std::error_code ec;
  // A branch without a note is normal and gives empty text, not an error. The error_code overload
  // keeps the check itself from throwing.
  if (!fs::exists(*path, ec)) return std::string();
  return storage::read_text_file(*path);
}

// The id is checked for its form only, not against the branch rows. Empty content gets no special
// treatment: it is written like any other text and does not delete the note.
Result<void> scratchpad_write(AppState& state, const std::string& branch_id, const std::string& content) {
  if (auto enabled = require_scratchpad_enabled(state); !enabled) return fail(enabled.error());
  auto path = scratchpad_path_for_branch(branch_id);
  if (!path) return fail(path.error());
  // A private temporary file per write, flushed and renamed over the note: overlapping writes of one
  // note cannot mix their texts, and a crash never leaves half a note.
  return storage::write_file_atomic(*path, content, 0600);
}

void register_commands(commands::Registry& registry) {
  using commands::Call;
  using commands::required;
  registry.add("scratchpad_resolve_branch",
               commands::body([](Call& call, const std::string& workspace_id) {
                 return scratchpad_resolve_branch(*call.app.state, workspace_id);
               }, required<std::string>("workspaceId")));
  registry.add("scratchpad_read", commands::body([](Call& call, const std::string& branch_id) {
                 return scratchpad_read(*call.app.state, branch_id);
               }, required<std::string>("branchId")));
  // The required list must follow the order of the lambda's parameters. Both are strings, so
  // swapping them would still compile and would take the note's text for the id.
  registry.add("scratchpad_write",
               commands::body([](Call& call, const std::string& branch_id, const std::string& content) {
                 return scratchpad_write(*call.app.state, branch_id, content);
               }, required<std::string>("branchId"), required<std::string>("content").free_text()));
}

}  // namespace scratchpad

// The quoted keys are what the page receives, so a member can be renamed freely but a key cannot.
JSON_READ_DEFINE_RECORD(scratchpad::ScratchpadBranchInfo, "ScratchpadBranchInfo",
                        json_read::field<&scratchpad::ScratchpadBranchInfo::branch_id>("branchId"),
                        json_read::field<&scratchpad::ScratchpadBranchInfo::branch_name>("branchName"),
                        json_read::field<&scratchpad::ScratchpadBranchInfo::path>("path"))
