// Which GitHub repository a local repository is, and which branch it has checked out: the two facts
// every pull-request and list command names gh's target with.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/types.h"

struct git_repository;

namespace github {

// The "owner/repo" of the repository at exactly `repo_path` (parent folders are not searched), taken
// from the URL of its "origin" remote, else of its first remote in byte order. Errors: the libgit2
// error text, "No git remote configured.", "Remote has no URL configured.", "Remote is not a GitHub
// repository.".
Result<std::string> github_repo_from_path(const std::filesystem::path& repo_path);

// The short name of the local branch HEAD is on ("feature/x"). Errors: the libgit2 error text when
// HEAD cannot be read (a branch without commits), "Checkout a branch before creating a pull
// request." for a detached HEAD, "Could not resolve the current branch name." for an empty name or
// one that is not UTF-8.
Result<std::string> current_branch_name(git_repository* repo);

// The answer to a pull-request number below 1, given before gh starts.
inline constexpr std::string_view kBadPullRequestNumber = "Pull request number must be a positive integer.";

// Where gh works for a workspace and what it names: the repository root and its "owner/repo".
struct GitHubTarget {
  std::filesystem::path root;
  std::string repo;
};

// The workspace's repository root (git_utils::resolve_git_root) and its GitHub repository
// (github_repo_from_path); the first error is answered unchanged.
Result<GitHubTarget> github_target(const types::WorkspaceEntry& entry);

// The same, but nothing (not an error) for a repository whose remote is missing or not on GitHub.
Result<std::optional<GitHubTarget>> github_target_if_any(const types::WorkspaceEntry& entry);

}  // namespace github
