// Where a workspace's git repository is and what it is connected to.
// Plain blocking functions without state; callable from any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/types.h"

struct git_repository;

namespace git_utils {

// The folder in which git works for a workspace: its settings' gitRoot (trimmed; relative to the
// workspace folder unless absolute) when one is set, which must then be an existing folder, else
// the workspace folder itself, unchecked. Fails with "Git root not found: <gitRoot>".
Result<std::filesystem::path> resolve_git_root(const types::WorkspaceEntry& entry);

// The host whose remotes parse_github_repo accepts.
inline constexpr std::string_view kGitHubHost = "github.com";

// The owner-and-repository part ("owner/repo") of a GitHub remote URL in web ("https://", "http://", "git://",
// with or without user information), scp-like ("git@github.com:") or ssh ("ssh://git@github.com/") form, without a
// trailing ".git" or "/". None ("not a GitHub repository") for any other host (a look-alike or a port
// included) and for anything after the host but an owner and a name of GitHub's characters.
std::optional<std::string> parse_github_repo(std::string_view url);

// The remote URL ("origin", else the first remote) and the default branch (the first remote, origin
// first, whose <remote>/HEAD names a branch) of the repository at exactly `folder`; parent folders
// are not searched. Each is empty when not found; never fails.
std::pair<std::string, std::string> git_repo_remote_url_and_default_branch(const std::filesystem::path& folder);

// The branch that the reference <remote>/HEAD points at, without the remote ("main" for origin/main); empty
// when the remote has no HEAD reference or it points nowhere.
std::string remote_head_branch(git_repository* repo, const std::string& remote);

}  // namespace git_utils
