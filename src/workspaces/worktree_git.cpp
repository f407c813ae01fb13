/*
 * Does the git work behind worktree workspaces: creating, removing and renaming checkouts,
 * counting what a removal would lose, and carrying a branch rename over to a remote. Entries and
 * paths come in as arguments and results go back as values, so saving the workspace map is left to
 * the caller. For a rename, find_worktree_and_parent supplies the pair, rename_worktree_checkout
 * changes git, and apply_renamed_checkout copies the outcome into the entry. push_renamed_branch
 * comes after that, because it compares the new name with the branch recorded in the entry. Most
 * steps stop at the first git error and return it.
 */
#include "workspaces/worktree_git.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/git_utils.h"
#include "core/id.h"
#include "core/text.h"
#include "git/git.h"
#include "git/git_branches.h"
#include "workspaces/primary_worktree.h"
#include "workspaces/workspace_git.h"
#include "workspaces/worktree_paths.h"

namespace workspaces {

namespace {

// The highest number unique_branch_name appends: for "feat" it tries "feat", then "feat-2" up to
// "feat-999".
constexpr int kLastBranchSuffix = 999;

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// The lines of `output`, each trimmed, blank ones dropped.
std::vector<std::string> non_blank_lines(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    if (auto line = text::trim(output.substr(0, end)); !line.empty()) lines.emplace_back(line);
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

// Answers the folder that holds the worktrees of one parent, creating it when needed. A folder
// that already exists is no error, so creating and renaming can both call this each time.
Result<std::filesystem::path> ensure_repo_dir(const std::string& parent_name) {
  auto repo_dir = worktree_paths::worktree_repo_dir(parent_name);
  if (!repo_dir) return fail(repo_dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*repo_dir, ec);
  if (ec) return fail(fmt::format("Failed to create worktree directory: {}", ec.message()));
  return *repo_dir;
}

// True when git's log of `branch` records a rename away from `old_branch` (a rename moves the log along, so
// every earlier name of the branch is there).
Result<bool> branch_was_renamed_from(const std::filesystem::path& repo, const std::string& branch,
                                     const std::string& old_branch) {
  auto log = git::run_git_text(repo, {"reflog", "show", "--format=%gs", "refs/heads/" + branch});
  if (!log) return fail(log.error());
  // The text after the old name makes the match cover the whole name: looking for "feat" does not
  // accept a rename away from "feat-2". The new name is left open, so earlier renames in a chain
  // match too.
  const std::string wanted = "Branch: renamed refs/heads/" + old_branch + " to refs/heads/";
  return std::ranges::any_of(non_blank_lines(*log), [&](const std::string& line) { return line.starts_with(wanted); });
}

}  // namespace

// An entry without worktree details counts as not primary.
bool is_primary_worktree(const types::WorkspaceEntry& entry) { return entry.worktree && entry.worktree->is_primary; }

// Searches just the map it is given and takes no lock itself. A worktree without a parent id and
// one whose parent has left the map give the same error.
Result<WorktreeAndParent> find_worktree_and_parent(const storage::WorkspaceMap& workspaces, const std::string& id) {
  auto it = workspaces.find(id);
  if (it == workspaces.end()) return fail("workspace not found");
  if (it->second.kind == types::WorkspaceKind::Main) return fail("Not a worktree workspace.");
  if (!it->second.parent_id) return fail("worktree parent not found");
  auto parent = workspaces.find(*it->second.parent_id);
  if (parent == workspaces.end()) return fail("worktree parent not found");
  return WorktreeAndParent{it->second, parent->second};
}

// Derives the directory name from the branch and then has it made unique inside the repository's
// worktree folder.
Result<std::filesystem::path> default_worktree_folder(const std::filesystem::path& repo_dir, std::string_view branch) {
  return unique_worktree_path(repo_dir, worktree_dir_name_from_branch(branch));
}

// Checks out `branch` in a new worktree of the parent and answers its folder. The name is checked
// before any directory is made, and `folder_of` chooses the place once the parent's worktree
// folder exists. No entry is made here; build_worktree_entry does that from the returned folder.
Result<std::filesystem::path> create_worktree_checkout(const types::WorkspaceEntry& parent, const std::string& branch,
                                                       WorktreeFolderOf folder_of, NewBranchStart start) {
  if (auto valid = git::check_branch_name(branch); !valid) return fail(valid.error());
  auto repo_dir = ensure_repo_dir(parent.name);
  if (!repo_dir) return fail(repo_dir.error());
  auto folder = folder_of(*repo_dir, branch);
  if (!folder) return fail(folder.error());
  const std::string folder_text = text::path_text(*folder);

  auto exists = git_branch_exists(parent.path, branch);
  if (!exists) return fail(exists.error());
  // This form checks out an existing branch; git refuses it when another worktree already has that
  // branch checked out.
  std::vector<std::string> args{"worktree", "add", folder_text, branch};
  if (!*exists) {
    // Without a start point git creates the new branch at the parent checkout's HEAD.
    args = {"worktree", "add", "-b", branch, folder_text};
    // With "feat" known only as origin/feat, the command ends as "worktree add -b feat <folder>
    // origin/feat". When no remote has the branch, no start point is added and HEAD is used as
    // above.
    if (start == NewBranchStart::RemoteTracking) {
      auto start_point = git_find_remote_tracking_branch(parent.path, branch);
      if (!start_point) return fail(start_point.error());
      if (*start_point) args.push_back(**start_point);
    }
  }
  if (auto added = git::run_git_text(parent.path, args); !added) return fail(added.error());
  return *folder;
}

// Fills a new entry with a fresh id but stores it nowhere. The GitHub id, Codex executable and
// agent provider are taken from the parent; the other settings stay at their defaults. The branch
// serves as both display name and recorded branch.
types::WorkspaceEntry build_worktree_entry(const types::WorkspaceEntry& parent, const std::string& branch,
                                           const std::filesystem::path& folder) {
  types::WorkspaceEntry entry;
  entry.id = id::new_uuid();
  entry.github_id = parent.github_id;
  entry.name = branch;
  entry.path = text::path_text(folder);
  entry.codex_bin = parent.codex_bin;
  entry.kind = types::WorkspaceKind::Worktree;
  entry.parent_id = parent.id;
  entry.worktree = types::WorktreeInfo{.branch = branch, .is_primary = false};
  entry.settings.agent_provider = parent.settings.agent_provider;
  return entry;
}

// Git runs in the parent's folder, because the worktree's own folder may be gone already or is
// about to go.
Result<void> remove_worktree_folder(const std::filesystem::path& folder, const std::filesystem::path& parent_folder) {
  std::error_code ec;
  // A folder deleted by hand leaves git's record of the worktree behind (and its branch held): prune it.
  if (!std::filesystem::exists(folder, ec)) {
    // Prune works on the whole repository, so it can also drop the records of other worktrees
    // whose folders are missing.
    if (auto pruned = git::run_git_text(parent_folder, {"worktree", "prune", "--expire", "now"}); !pruned) {
      return fail(pruned.error());
    }
    return {};
  }
  // Without --force git refuses a worktree with modified or untracked files. Those files are
  // deleted with the folder, so worktree_losses has to be asked beforehand if the user is to be
  // told.
  auto removed = git::run_git_text(parent_folder, {"worktree", "remove", "--force", text::path_text(folder)});
  if (!removed) return fail(removed.error());
  return {};
}

namespace {

// Caps the paths listed by name, not the count: with 12 changed files, changed_files is 12 and
// changed_paths holds 5.
constexpr std::size_t kListedChangedPaths = 5;

// Entries of `git status --porcelain -z`: "XY path", with a second (original) path after renames and copies.
std::vector<std::string> porcelain_paths(std::string_view output) {
  std::vector<std::string> paths;
  while (!output.empty()) {
    const auto end = output.find('\0');
    std::string_view entry = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // Two status letters, a space and at least one path character make four; anything shorter
    // holds no path.
    if (entry.size() < 4) continue;
    // For "R  new.txt", NUL, "old.txt", the second field is skipped here. Otherwise it would be
    // read as an entry of its own, counted as another file and cut to ".txt".
    if (entry[0] == 'R' || entry[0] == 'C') {
      const auto original = output.find('\0');
      output = original == std::string_view::npos ? std::string_view() : output.substr(original + 1);
    }
    paths.emplace_back(entry.substr(3));
  }
  return paths;
}

// Runs a git command that prints one number and builds it digit by digit: "12" gives 1, then 1 *
// 10 + 2 = 12. Any other character turns the answer into an error instead of a wrong count.
Result<std::size_t> commit_count(const std::filesystem::path& folder, std::vector<std::string> args) {
  auto counted = git::run_git_text(folder, args);
  if (!counted) return fail(counted.error());
  const std::string text = trimmed(*counted);
  std::size_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("git rev-list answered " + text);
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  return count;
}

}  // namespace

// Counts what removing the worktree would lose, without changing it. A missing folder answers the
// empty result. Failures are returned as errors, so a failed status or count is not mistaken for
// nothing to lose.
Result<WorktreeLosses> worktree_losses(const std::filesystem::path& folder) {
  WorktreeLosses losses;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return losses;
  auto status = git::run_git_reading(folder, {"status", "--porcelain", "-z", "--untracked-files=all"});
  // Two failures are told apart: git could not be run at all, or it ran and reported an error.
  if (!status) return fail("Failed to run git: " + status.error());
  if (!status->success()) return fail(git::git_failure_detail(status->out, status->err));
  const auto paths = porcelain_paths(status->out);
  losses.changed_files = paths.size();
  for (std::size_t i = 0; i < paths.size() && i < kListedChangedPaths; ++i) losses.changed_paths.push_back(paths[i]);
  // A worktree whose branch has no commit yet holds no commit to lose.
  if (auto head = git::run_git_text(folder, {"rev-parse", "--verify", "--quiet", "HEAD"}); !head) return losses;
  // While HEAD is on a branch, that branch reaches all its commits and the count is 0. It grows
  // with commits made on a detached HEAD that no branch, tag or remote branch holds.
  auto unreachable = commit_count(folder, {"rev-list", "--count", "HEAD", "--not", "--branches", "--tags", "--remotes"});
  if (!unreachable) return fail(unreachable.error());
  losses.unreachable_commits = *unreachable;
  // Without any remote branch every commit would count as unpushed, which says nothing.
  auto remote_refs = git::run_git_text(folder, {"for-each-ref", "--count=1", "refs/remotes"});
  if (!remote_refs) return fail(remote_refs.error());
  if (remote_refs->empty()) return losses;
  auto unpushed = commit_count(folder, {"rev-list", "--count", "HEAD", "--not", "--remotes"});
  if (!unpushed) return fail(unpushed.error());
  // Commits on no ref are also missing from the remotes, so they are taken out to avoid counting
  // them twice: 5 not on a remote, 2 of them unreachable, leaves 3. The minimum keeps the unsigned
  // subtraction from wrapping if refs change between the two counts.
  losses.unpushed_commits = *unpushed - std::min(*unpushed, losses.unreachable_commits);
  return losses;
}

// One changed file and two unreachable commits give "1 uncommitted file and 2 commits on no
// branch". Unpushed commits are left out of the text, so an empty answer does not mean there are
// none.
std::string describe_losses(const WorktreeLosses& losses) {
  std::vector<std::string> parts;
  if (losses.changed_files > 0) {
    parts.push_back(fmt::format("{} uncommitted file{}", losses.changed_files, losses.changed_files == 1 ? "" : "s"));
  }
  if (losses.unreachable_commits > 0) {
    parts.push_back(fmt::format("{} commit{} on no branch", losses.unreachable_commits,
                                losses.unreachable_commits == 1 ? "" : "s"));
  }
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " and ") + part;
  return text;
}

// Answers the first free name, starting with the requested one. The name is not reserved: it is
// free only at the time of the check, and the later git command can still fail.
Result<std::string> unique_branch_name(const std::filesystem::path& repo, const std::string& requested) {
  for (int n = 1; n <= kLastBranchSuffix; ++n) {
    std::string candidate = n == 1 ? requested : fmt::format("{}-{}", requested, n);
    auto exists = git_branch_exists(repo, candidate);
    if (!exists) return fail(exists.error());
    if (!*exists) return candidate;
  }
  return fail("Unable to find an available branch name.");
}

// Name, path and branch change together so that the entry keeps matching the checkout. An existing
// worktree record keeps its primary flag.
void apply_renamed_checkout(types::WorkspaceEntry& entry, const RenamedCheckout& renamed) {
  entry.name = renamed.branch;
  entry.path = renamed.path;
  if (entry.worktree) {
    entry.worktree->branch = renamed.branch;
  } else {
    entry.worktree = types::WorktreeInfo{.branch = renamed.branch, .is_primary = false};
  }
}

// Renames the branch checked out in the worktree and moves its folder to match. The name actually
// used may carry a number, so callers must take branch and path from the answer, not from
// `new_branch`.
Result<RenamedCheckout> rename_worktree_checkout(const WorktreeAndParent& worktree, const std::string& new_branch,
                                                 FolderNameOf folder_name) {
  if (auto valid = git::check_branch_name(new_branch); !valid) return fail(valid.error());
  const auto& entry = worktree.entry;
  if (is_primary_worktree(entry)) return fail("Cannot rename the primary branch.");
  if (!entry.worktree) return fail("worktree metadata missing");
  // The branch the worktree's folder holds now: a checkout made since (in the app or outside it) may have
  // left the entry's record behind, and renaming that stale name would rename some other branch.
  const std::string old_branch =
      primary_worktree::git_text_or_none(entry.path, "symbolic-ref", "--short", "HEAD").value_or(trimmed(entry.worktree->branch));
  if (new_branch == old_branch) return fail("Branch name is unchanged.");

  auto root = git_utils::resolve_git_root(worktree.parent);
  if (!root) return fail(root.error());
  // The worktree's own branch counts as taken too: on "feat-2", asking for "feat" while "feat"
  // exists skips both and gives "feat-3".
  auto taken = unique_branch_name(*root, new_branch);
  if (!taken) return fail(taken.error());
  if (*taken == old_branch) return fail("Branch name is unchanged.");

  // The destination folder is settled before git changes anything, so a folder problem leaves the branch
  // and the entry as they were.
  auto repo_dir = ensure_repo_dir(worktree.parent.name);
  if (!repo_dir) return fail(repo_dir.error());
  auto destination = unique_worktree_path_for_rename(*repo_dir, folder_name(*taken), entry.path);
  if (!destination) return fail(destination.error());
  const std::string destination_text = text::path_text(*destination);

  // "--" keeps a name that starts with "-" from being read as an option; git then refuses it as a name.
  if (auto renamed = git::run_git_text(*root, {"branch", "-m", "--", old_branch, *taken}); !renamed) {
    return fail(renamed.error());
  }
  // When the chosen destination is the folder it already has, only the branch changes.
  if (destination_text != entry.path) {
    auto moved = git::run_git_text(*root, {"worktree", "move", entry.path, destination_text});
    // The branch is already renamed at this point, so it is named back to keep branch and folder
    // in step. The result of that is ignored, and the caller gets the error of the move.
    if (!moved) {
      (void)git::run_git_text(*root, {"branch", "-m", "--", *taken, old_branch});
      return fail(moved.error());
    }
  }
  return RenamedCheckout{.branch = *taken, .path = destination_text};
}

Result<std::vector<std::string>> git_list_remotes(const std::filesystem::path& repo) {
  auto listed = git::run_git_text(repo, {"remote"});
  if (!listed) return fail(listed.error());
  return non_blank_lines(*listed);
}

// Answers the name of a remote that has the branch, trying "origin" first and then the others in
// git's listed order. An empty optional means that no remote has it, which is different from a
// failed lookup.
Result<std::optional<std::string>> git_find_remote_for_branch(const std::filesystem::path& repo,
                                                              const std::string& branch) {
  auto has_origin = git_remote_exists(repo, "origin");
  if (!has_origin) return fail(has_origin.error());
  if (*has_origin) {
    auto on_origin = git_remote_branch_exists(repo, "origin", branch);
    if (!on_origin) return fail(on_origin.error());
    if (*on_origin) return std::optional<std::string>("origin");
  }
  auto remotes = git_list_remotes(repo);
  if (!remotes) return fail(remotes.error());
  for (const auto& remote : *remotes) {
    if (remote == "origin") continue;
    auto there = git_remote_branch_exists(repo, remote, branch);
    if (!there) return fail(there.error());
    if (*there) return std::optional<std::string>(remote);
  }
  return std::optional<std::string>();
}

// Looks at the refs under refs/remotes in the repository and answers a start point such as
// "origin/feat", not just the remote's name. "origin" wins when several remotes have the branch.
Result<std::optional<std::string>> git_find_remote_tracking_branch(const std::filesystem::path& repo,
                                                                   const std::string& branch) {
  auto tracking_ref = [&](const std::string& remote) { return "refs/remotes/" + remote + "/" + branch; };
  auto on_origin = git_ref_exists(repo, tracking_ref("origin"));
  if (!on_origin) return fail(on_origin.error());
  if (*on_origin) return std::optional<std::string>("origin/" + branch);
  auto remotes = git_list_remotes(repo);
  if (!remotes) return fail(remotes.error());
  for (const auto& remote : *remotes) {
    if (remote == "origin") continue;
    auto there = git_ref_exists(repo, tracking_ref(remote));
    if (!there) return fail(there.error());
    if (*there) return std::optional<std::string>(remote + "/" + branch);
  }
  return std::optional<std::string>();
}

// Publishes a rename already made locally. If a remote has the old branch, the new one is pushed
// there and the old one deleted; otherwise the new branch is simply pushed to "origin".
Result<void> push_renamed_branch(const WorktreeAndParent& worktree, const std::string& old_branch,
                                 const std::string& new_branch) {
  for (const std::string* name : {&old_branch, &new_branch}) {
    if (auto valid = git::check_branch_name(*name); !valid) return valid;
  }
  auto root = git_utils::resolve_git_root(worktree.parent);
  if (!root) return fail(root.error());
  auto local = git_branch_exists(*root, new_branch);
  if (!local) return fail(local.error());
  if (!*local) return fail("Local branch not found.");

  auto found = git_find_remote_for_branch(*root, old_branch);
  if (!found) return fail(found.error());
  std::string remote;
  if (*found) {
    remote = **found;
  } else {
    auto has_origin = git_remote_exists(*root, "origin");
    if (!has_origin) return fail(has_origin.error());
    if (!*has_origin) return fail("No git remote configured for this worktree.");
    remote = "origin";
  }
  // Checked before any push, so that an existing remote branch with the new name is not updated by
  // this rename.
  auto taken = git_remote_branch_exists(*root, remote, new_branch);
  if (!taken) return fail(taken.error());
  if (*taken) return fail("Remote branch already exists.");

  if (*found) {
    // The old name comes from the caller: the remote branch is deleted only when it is a former name of the
    // branch this worktree is on, never any other branch of the remote.
    const bool on_new_branch = worktree.entry.worktree && trimmed(worktree.entry.worktree->branch) == new_branch;
    auto renamed_from = branch_was_renamed_from(*root, new_branch, old_branch);
    if (!renamed_from) return fail(renamed_from.error());
    if (!on_new_branch || !*renamed_from) {
      return fail(fmt::format("Branch {} is not a former name of this worktree's branch {}.", old_branch, new_branch));
    }
    // The new name goes up before the old one is deleted, so a failed push leaves the remote's old
    // branch in place.
    if (auto pushed = git::run_git_network(*root, {"push", remote, new_branch + ":" + new_branch}); !pushed) {
      return fail(pushed.error());
    }
    // A refspec with nothing before the colon deletes the remote ref; the full refs/heads/ path
    // limits it to a branch, even if a tag has the same name.
    if (auto deleted = git::run_git_network(*root, {"push", remote, ":refs/heads/" + old_branch}); !deleted) {
      return fail(deleted.error());
    }
  } else {
    if (auto pushed = git::run_git_network(*root, {"push", remote, new_branch}); !pushed) return fail(pushed.error());
  }
  // Git keeps the upstream setting through a local rename, so it could still point to the old
  // name. This comes after the push because git needs the remote-tracking ref to exist.
  auto tracked = git::run_git_text(*root, {"branch", "--set-upstream-to", remote + "/" + new_branch, new_branch});
  if (!tracked) return fail(tracked.error());
  return {};
}

}  // namespace workspaces
