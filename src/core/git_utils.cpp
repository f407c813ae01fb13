#include "core/git_utils.h"

#include <fmt/format.h>
#include <git2.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "core/git_libgit2.h"

namespace git_utils {

namespace {

using text::trim;

// Removes `prefix` from the front of `text` as often as it repeats; false when it is not there at all.
bool strip_repeated_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return true;
}

// The branch that <remote>/HEAD points at, as `git rev-parse --abbrev-ref <remote>/HEAD` names it without the
// remote; empty when the remote has no HEAD or it points nowhere.
std::string remote_head_branch(git_repository* repo, const std::string& remote) {
  const std::string remote_prefix = "refs/remotes/" + remote + "/";
  git_reference* head_raw = nullptr;
  if (git_reference_lookup(&head_raw, repo, (remote_prefix + "HEAD").c_str()) != 0) return {};
  git::Reference head(head_raw);
  git_reference* resolved_raw = nullptr;
  if (git_reference_resolve(&resolved_raw, head.get()) != 0) return {};
  git::Reference resolved(resolved_raw);
  const std::string name = text::to_utf8_lossy(git_reference_name(resolved.get()));
  if (!name.starts_with(remote_prefix) || name.size() == remote_prefix.size()) return {};
  return name.substr(remote_prefix.size());
}

}  // namespace

Result<std::filesystem::path> resolve_git_root(const types::WorkspaceEntry& entry) {
  const std::string_view git_root = entry.settings.git_root ? trim(*entry.settings.git_root) : std::string_view();
  if (git_root.empty()) return std::filesystem::path(entry.path);
  const std::filesystem::path relative_or_absolute(git_root);
  // Joining an absolute path replaces the workspace folder.
  const std::filesystem::path candidate = std::filesystem::path(entry.path) / relative_or_absolute;
  std::error_code ec;
  if (!std::filesystem::is_directory(candidate, ec)) return fail(fmt::format("Git root not found: {}", git_root));
  return candidate;
}

std::optional<std::string> parse_github_repo(std::string_view url) {
  std::string_view rest = trim(url);
  if (rest.empty()) return std::nullopt;
  const std::string scp_prefix = "git@" + std::string(kGitHubHost) + ":";
  const std::string ssh_prefix = "ssh://git@" + std::string(kGitHubHost) + "/";
  if (!strip_repeated_prefix(rest, scp_prefix) && !strip_repeated_prefix(rest, ssh_prefix)) {
    const std::string host_slash = std::string(kGitHubHost) + "/";
    const auto at = rest.find(host_slash);
    if (at == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(at + host_slash.size());
  }
  while (rest.ends_with(".git")) rest.remove_suffix(4);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::pair<std::string, std::string> git_repo_remote_url_and_default_branch(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return {};
  auto repo = git::open_repository(folder);
  if (!repo) return {};
  auto listed = git::remote_names(repo->get());
  if (!listed) return {};
  std::vector<std::string> names = std::move(*listed);
  std::string url;
  if (!names.empty()) {
    const auto origin = std::find(names.begin(), names.end(), "origin");
    if (origin != names.end()) std::rotate(names.begin(), origin, origin + 1);
    auto configured = git::remote_url(repo->get(), names.front());
    if (configured && *configured) url = **configured;
  }
  for (const std::string& name : names) {
    if (std::string branch = remote_head_branch(repo->get(), name); !branch.empty()) return {url, branch};
  }
  return {url, ""};
}

}  // namespace git_utils
