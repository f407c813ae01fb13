#include "github/github_repo.h"

#include "core/git_libgit2.h"
#include "core/git_utils.h"
#include "core/text.h"
#include "git/git.h"

namespace git {

Result<std::string> github_repo_from_path(const std::filesystem::path& repo_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  auto remote = chosen_remote_name(repo->get());
  if (!remote) return fail(remote.error());
  if (!*remote) return fail("No git remote configured.");
  auto url = remote_url(repo->get(), **remote);
  if (!url) return fail(url.error());
  if (!*url) return fail("Remote has no URL configured.");
  auto identity = git_utils::parse_github_repo(**url);
  if (!identity) return fail("Remote is not a GitHub repository.");
  return std::move(*identity);
}

Result<std::string> current_branch_name(git_repository* repo) {
  git_reference* raw = nullptr;
  if (int rc = git_repository_head(&raw, repo); rc != 0) return fail(libgit2_error_text(rc));
  Reference head(raw);
  if (!git_reference_is_branch(head.get())) return fail("Checkout a branch before creating a pull request.");
  const char* name = git_reference_shorthand(head.get());
  if (name == nullptr || *name == '\0' || !text::is_valid_utf8(name)) {
    return fail("Could not resolve the current branch name.");
  }
  return std::string(name);
}

Result<GitHubTarget> github_target(const types::WorkspaceEntry& entry) {
  auto root = git_utils::resolve_git_root(entry);
  if (!root) return fail(root.error());
  auto repo = github_repo_from_path(*root);
  if (!repo) return fail(repo.error());
  return GitHubTarget{std::move(*root), std::move(*repo)};
}

}  // namespace git
