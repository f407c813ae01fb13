/*
 * Finds which GitHub repository a local repository belongs to by walking from libgit2 handle to
 * chosen remote to URL to parsed name. That walk, github_identity, has three outcomes: an error, a
 * name, or a success holding nothing with the reason in `why_not`. github_repo_from_path turns
 * that reason into an error, while github_target_if_any drops it and answers an empty success.
 * current_branch_name stands apart and works on a handle the caller already has open.
 */
#include "github/github_repo.h"

#include "core/git_libgit2.h"
#include "core/git_utils.h"
#include "core/text.h"
#include "git/git.h"

namespace github {

namespace {

// The GitHub repository of the chosen remote; `why_not` says why there is none (no remote, no URL, not GitHub).
Result<std::optional<std::string>> github_identity(const std::filesystem::path& repo_path, std::string& why_not) {
  auto repo = libgit2::open_repository(repo_path);
  if (!repo) return fail(repo.error());
  auto remote = git::chosen_remote_name(repo->get());
  if (!remote) return fail(remote.error());
  if (!*remote) {
    why_not = "No git remote configured.";
    return std::nullopt;
  }
  auto url = libgit2::remote_url(repo->get(), **remote);
  if (!url) return fail(url.error());
  if (!*url) {
    why_not = "Remote has no URL configured.";
    return std::nullopt;
  }
  auto identity = git_utils::parse_github_repo(**url);
  if (!identity) {
    why_not = "Remote is not a GitHub repository.";
    return std::nullopt;
  }
  return std::optional<std::string>(std::move(*identity));
}

}  // namespace

Result<std::string> github_repo_from_path(const std::filesystem::path& repo_path) {
  std::string why_not;
  auto identity = github_identity(repo_path, why_not);
  if (!identity) return fail(identity.error());
  if (!*identity) return fail(why_not);
  return std::move(**identity);
}

Result<std::optional<GitHubTarget>> github_target_if_any(const types::WorkspaceEntry& entry) {
  auto root = git_utils::resolve_git_root(entry);
  if (!root) return fail(root.error());
  std::string why_not;
  auto identity = github_identity(*root, why_not);
  if (!identity) return fail(identity.error());
  // Only the missing-repository case becomes an empty success; a failure to open the repository or
  // read its remotes was returned as an error above.
  if (!*identity) return std::optional<GitHubTarget>();
  return std::optional<GitHubTarget>(GitHubTarget{std::move(*root), std::move(**identity)});
}

Result<std::string> current_branch_name(git_repository* repo) {
  git_reference* raw = nullptr;
  // The call hands over a reference the caller must free, so `raw` goes straight into the owning
  // wrapper before any return that follows.
  if (int rc = git_repository_head(&raw, repo); rc != 0) return fail(libgit2::error_text(rc));
  libgit2::Reference head(raw);
  // The check must precede the shorthand, because a detached HEAD also has one, "HEAD", which
  // would pass as a branch name.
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

}  // namespace github
