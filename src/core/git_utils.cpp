/*
 * Finds the folder git works in for a workspace and reads from its repository the remote URL, the
 * default branch and the GitHub "owner/name". parse_github_repo works on text alone: it strips a
 * known address form, then accepts the rest only if it has the shape of an owner and a name. The
 * repository lookups go through the libgit2 adapter, and their failures end as empty strings, so
 * callers cannot tell an unreadable repository from one without remotes.
 */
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
  // On false `text` is unchanged, so the caller can go on to test another prefix on it.
  if (!text.starts_with(prefix)) return false;
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return true;
}

// The path after the host of a web URL ("https://", "http://" or "git://", optional user information) whose host is
// exactly the GitHub host, with no port; none for any other form.
std::optional<std::string_view> web_url_path(std::string_view url) {
  std::string_view rest = url;
  bool has_scheme = false;
  for (std::string_view scheme : {"https://", "http://", "git://"}) {
    if (rest.size() >= scheme.size() && text::ascii_lower(rest.substr(0, scheme.size())) == scheme) {
      rest.remove_prefix(scheme.size());
      has_scheme = true;
      break;
    }
  }
  if (!has_scheme) return std::nullopt;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  // User information ends at the last "@", so "github.com@other" has the host "other" and is
  // refused below.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A port is still part of the authority here: "github.com:443" differs from the bare host and
  // yields none.
  if (text::ascii_lower(authority) != kGitHubHost) return std::nullopt;
  return rest.substr(slash + 1);
}

// "owner/name" as GitHub allows them: an owner of letters, digits and inner hyphens (at most 39), a name of
// letters, digits, ".", "_" and "-" (at most 100, not "." or ".."). Nothing else can reach gh as a repository.
bool is_owner_and_name(std::string_view text) {
  // Splits at the first slash. A further one falls into the name, whose character test refuses it,
  // so "a/b/c" fails.
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Tests both ends apart from the middle, because a hyphen may stand only inside: "a-b" passes,
  // "-ab" and "ab-" do not. The empty test has to come first, as front and back need a character.
  if (owner.empty() || owner.size() > 39 || !alnum(owner.front()) || !alnum(owner.back())) return false;
  if (!std::ranges::all_of(owner, [&](char c) { return alnum(c) || c == '-'; })) return false;
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  return std::ranges::all_of(name, [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace

// A blank setting counts as none. With the workspace "/work/app", the setting " sub " gives
// "/work/app/sub" and "/srv/x" gives "/srv/x".
Result<std::filesystem::path> resolve_git_root(const types::WorkspaceEntry& entry) {
  const std::string_view git_root = entry.settings.git_root ? trim(*entry.settings.git_root) : std::string_view();
  if (git_root.empty()) return std::filesystem::path(entry.path);
  const std::filesystem::path relative_or_absolute(git_root);
  // Joining an absolute path replaces the workspace folder.
  const std::filesystem::path candidate = std::filesystem::path(entry.path) / relative_or_absolute;
  // With an error code a failed file system query does not throw; it makes the folder count as not
  // found.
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
    auto path = web_url_path(rest);
    if (!path) return std::nullopt;
    rest = *path;
  }
  while (rest.ends_with(".git")) rest.remove_suffix(4);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // The web form checks the host but not the path, and the other forms check just the prefix, so
  // this test covers what is left of all three.
  if (!is_owner_and_name(rest)) return std::nullopt;
  return std::string(rest);
}

// Follows the symbolic reference to its target and cuts the remote's prefix off the target's name.
// "refs/remotes/origin/feature/x" gives "feature/x", inner slash kept.
std::string remote_head_branch(git_repository* repo, const std::string& remote) {
  const std::string remote_prefix = "refs/remotes/" + remote + "/";
  git_reference* head_raw = nullptr;
  if (git_reference_lookup(&head_raw, repo, (remote_prefix + "HEAD").c_str()) != 0) return {};
  libgit2::Reference head(head_raw);
  git_reference* resolved_raw = nullptr;
  if (git_reference_resolve(&resolved_raw, head.get()) != 0) return {};
  libgit2::Reference resolved(resolved_raw);
  const std::string name = text::to_utf8_lossy(git_reference_name(resolved.get()));
  // A target outside this remote's references has no branch name to give.
  if (!name.starts_with(remote_prefix) || name.size() == remote_prefix.size()) return {};
  return name.substr(remote_prefix.size());
}


std::pair<std::string, std::string> git_repo_remote_url_and_default_branch(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return {};
  auto repo = libgit2::open_repository(folder);
  if (!repo) return {};
  auto listed = libgit2::remote_names(repo->get());
  if (!listed) return {};
  std::vector<std::string> names = std::move(*listed);
  std::string url;
  if (!names.empty()) {
    const auto origin = std::find(names.begin(), names.end(), "origin");
    // Moves origin to the front and keeps the order of the others: backup, origin, zeta becomes
    // origin, backup, zeta.
    if (origin != names.end()) std::rotate(names.begin(), origin, origin + 1);
    // The URL is taken from the first remote alone. If that one has just a pushurl, the URL stays
    // empty and the next remote is not asked.
    auto configured = libgit2::remote_url(repo->get(), names.front());
    if (configured && *configured) url = **configured;
  }
  // The branch may come from a later remote than the URL does, when the first one has no usable
  // HEAD reference.
  for (const std::string& name : names) {
    if (std::string branch = remote_head_branch(repo->get(), name); !branch.empty()) return {url, branch};
  }
  return {url, ""};
}

}  // namespace git_utils
