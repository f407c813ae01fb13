/*
 * Asks git which branch a folder is on, and builds and recognises primary worktree entries. The
 * branch name comes from a chain of questions, each asked only when the earlier ones gave no
 * usable answer. Building an entry neither runs git nor stores anything: the caller passes the
 * branch in and keeps the result. The builder sets the same parent_id and is_primary that the
 * recognising functions test, so they must change together.
 */
#include "workspaces/primary_worktree.h"

#include <algorithm>
#include <system_error>

#include "core/id.h"
#include "git/git.h"
#include "core/text.h"

namespace primary_worktree {

std::optional<std::string> git_text_or_none(const std::filesystem::path& folder, std::string_view arg1,
                                            std::string_view arg2, std::string_view arg3) {
  auto run = git::run_git(folder, {std::string(arg1), std::string(arg2), std::string(arg3)});
  // Invalid UTF-8 is refused, not repaired, as a name with replacement characters would no longer
  // match the real branch.
  if (!run || run->exit_code != 0 || !text::is_valid_utf8(run->out)) return std::nullopt;
  std::string out(text::trim(run->out));
  if (out.empty()) return std::nullopt;
  return out;
}

std::string git_primary_branch_name(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return "main";
  auto head = git_text_or_none(folder, "rev-parse", "--abbrev-ref", "HEAD");
  // For a detached checkout git prints the word "HEAD" itself, which is no branch name. That case
  // skips the unborn-branch question and goes on to the remote.
  if (head && *head != "HEAD") return *head;
  // Before the first commit HEAD cannot be resolved, but it already names its branch.
  if (!head) {
    if (auto unborn = git_text_or_none(folder, "symbolic-ref", "--short", "HEAD")) return *unborn;
  }
  // Detached: the remote's default branch, "origin/main" giving "main".
  auto origin_head = git_text_or_none(folder, "rev-parse", "--abbrev-ref", "origin/HEAD");
  if (origin_head) {
    auto slash = origin_head->find('/');
    // Only the first slash separates the remote, so "origin/team/x" gives "team/x". The size test
    // rules out an empty name after the slash.
    if (slash != std::string::npos && slash + 1 < origin_head->size()) return origin_head->substr(slash + 1);
  }
  return "main";
}

types::WorkspaceEntry build_primary_worktree_entry(const types::WorkspaceEntry& main_entry, std::string_view branch) {
  types::WorkspaceEntry entry;
  // Each call makes a new id and does not look for an existing entry; has_primary_worktree answers
  // that.
  entry.id = id::new_uuid();
  entry.github_id = main_entry.github_id;
  entry.name = std::string(branch);
  entry.path = main_entry.path;
  entry.codex_bin = main_entry.codex_bin;
  entry.kind = types::WorkspaceKind::Worktree;
  entry.parent_id = main_entry.id;
  entry.worktree = types::WorktreeInfo{.branch = std::string(branch), .is_primary = true};
  // Of the settings only this one is carried over; the others keep their defaults.
  entry.settings.agent_provider = main_entry.settings.agent_provider;
  return entry;
}

bool is_primary_worktree_of(const types::WorkspaceEntry& entry, std::string_view main_id) {
  return entry.parent_id == main_id && entry.worktree && entry.worktree->is_primary;
}

bool has_primary_worktree(const storage::WorkspaceMap& workspaces, std::string_view main_id) {
  return std::ranges::any_of(workspaces,
                             [&](const auto& item) { return is_primary_worktree_of(item.second, main_id); });
}

}  // namespace primary_worktree
