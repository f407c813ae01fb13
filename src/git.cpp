/*
 * Pushes the checked-out commit and works out which remote and branch it goes to. References and
 * remote names are read through libgit2, while the push itself runs as a git command.
 * push_with_upstream ties the two together: a configured upstream decides the destination, and
 * without one a remote is chosen and recorded as upstream.
 */
#include "git.h"

#include "git_libgit2.h"
#include "text.h"
#include "workspace_git.h"

namespace git {

Result<void> run_git_command(const std::filesystem::path& repo_path, const std::vector<std::string>& args) {
  auto output = workspaces::run_git_command_bytes(repo_path, args);
  if (!output) return fail(output.error());
  return {};
}

// Cuts at the first slash after the optional prefix, so "refs/remotes/origin/feature/x" gives
// "origin" and "feature/x". "origin", "/x" and "origin/" give none, as one side would be empty.
std::optional<UpstreamPair> parse_upstream_ref(std::string_view name) {
  constexpr std::string_view kRemotes = "refs/remotes/";
  if (name.substr(0, kRemotes.size()) == kRemotes) name.remove_prefix(kRemotes.size());
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size()) return std::nullopt;
  return UpstreamPair{std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

Result<std::optional<UpstreamPair>> upstream_remote_and_branch(const std::filesystem::path& repo_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  auto upstream = head_upstream(repo->get());
  if (!upstream) return fail(upstream.error());
  // Having no upstream is a success without a value, which push_with_upstream tells apart from an
  // error.
  if (!*upstream) return std::nullopt;
  git_reference* ref = upstream->value().get();
  const char* full = git_reference_name(ref);
  // The shorthand lacks "refs/remotes/", which parse_upstream_ref accepts as well.
  if (full == nullptr || !text::is_valid_utf8(full)) full = git_reference_shorthand(ref);
  if (full == nullptr) return std::nullopt;
  return parse_upstream_ref(full);
}

std::optional<std::string> choose_remote_name(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name == "origin") return name;
  }
  // Without "origin" the first name in valid UTF-8 wins; an empty name ends the search with none.
  for (const auto& name : names) {
    if (!text::is_valid_utf8(name)) continue;
    if (name.empty()) break;
    return name;
  }
  return std::nullopt;
}

Result<std::string> default_remote_name(const std::filesystem::path& repo_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  auto names = remote_names(repo->get());
  if (!names) return fail(names.error());
  auto chosen = choose_remote_name(*names);
  if (!chosen) return fail("No git remote configured.");
  return std::move(*chosen);
}

Result<void> push_with_upstream(const std::filesystem::path& repo_path) {
  auto upstream = upstream_remote_and_branch(repo_path);
  if (!upstream) return fail(upstream.error());
  if (*upstream) {
    const auto& [remote, branch] = **upstream;
    // The explicit "HEAD:" form reaches the upstream branch even when the local branch has another
    // name.
    return run_git_command(repo_path, {"push", remote, "HEAD:" + branch});
  }
  auto remote = default_remote_name(repo_path);
  if (!remote) return fail(remote.error());
  // After this push succeeds, the branch has an upstream and the next push takes the path above.
  return run_git_command(repo_path, {"push", "--set-upstream", *remote, "HEAD"});
}

}  // namespace git
