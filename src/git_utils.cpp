#include "git_utils.h"

#include <fmt/format.h>
#include <git2.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "text.h"
#include "platform/process.h"

namespace git_utils {

namespace {

using text::trim;

// Removes `prefix` from the front of `text` as often as it repeats; false when it is not there at all.
bool strip_repeated_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return true;
}

struct RepoCloser {
  void operator()(git_repository* repo) const { git_repository_free(repo); }
};
using RepoHandle = std::unique_ptr<git_repository, RepoCloser>;

// Opens the repository whose working folder or git folder is exactly `folder`.
RepoHandle open_exact(const std::filesystem::path& folder) {
  static const int initialized = git_libgit2_init();
  (void)initialized;
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return nullptr;
  return RepoHandle(repo);
}

struct ConfigCloser {
  void operator()(git_config* config) const { git_config_free(config); }
};
using ConfigHandle = std::unique_ptr<git_config, ConfigCloser>;

// A snapshot of the repository's configuration; null when it cannot be read.
ConfigHandle config_snapshot(git_repository* repo) {
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repo) != 0) return nullptr;
  return ConfigHandle(config);
}

// Remote names sorted and unique, as git_remote_list gives them, keeping only valid UTF-8 names.
// Read from the configuration entries directly: libgit2 1.5's own listing (and its remote lookup)
// leak PCRE2 match data on every configuration entry that a regular expression does not match.
std::vector<std::string> remote_names(git_config* config) {
  std::vector<std::string> names;
  git_config_iterator* iterator = nullptr;
  if (git_config_iterator_new(&iterator, config) != 0) return names;
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, iterator) == 0) {
    // "remote.<name>.url" or "remote.<name>.pushurl"; the name itself may hold dots.
    std::string_view key(entry->name);
    if (!key.starts_with("remote.")) continue;
    key.remove_prefix(7);
    for (std::string_view suffix : {".url", ".pushurl"}) {
      if (key.size() > suffix.size() && key.ends_with(suffix)) {
        std::string_view name = key.substr(0, key.size() - suffix.size());
        if (text::is_valid_utf8(name)) names.emplace_back(name);
        break;
      }
    }
  }
  git_config_iterator_free(iterator);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The URL configured for remote `name`; empty when it has none or it is not valid UTF-8.
std::string remote_url(git_config* config, const std::string& name) {
  git_buf buf = GIT_BUF_INIT;
  std::string url;
  if (git_config_get_string_buf(&buf, config, ("remote." + name + ".url").c_str()) == 0) url.assign(buf.ptr, buf.size);
  git_buf_dispose(&buf);
  return text::is_valid_utf8(url) ? url : "";
}

// The branch that <remote>/HEAD points at, asked of the git command line; empty when it has none.
std::string remote_head_branch(const std::filesystem::path& folder, const std::string& remote) {
  // The full reference name keeps a remote name that starts with "-" from being read as an option.
  process::Options options{
      .program = "git",
      .args = {"rev-parse", "--abbrev-ref", "refs/remotes/" + remote + "/HEAD"},
      .cwd = folder,
  };
  auto output = process::run(options);
  if (!output || !output->success()) return {};
  const std::string printed = text::to_utf8_lossy(output->out);
  std::string_view answer = trim(printed);
  const std::string prefix = remote + "/";
  if (!answer.starts_with(prefix) || answer.size() == prefix.size()) return {};
  return std::string(answer.substr(prefix.size()));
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
  RepoHandle repo = open_exact(folder);
  if (!repo) return {};

  ConfigHandle config = config_snapshot(repo.get());
  if (!config) return {};
  std::vector<std::string> names = remote_names(config.get());
  std::string url;
  if (!names.empty()) {
    const auto origin = std::find(names.begin(), names.end(), "origin");
    if (origin != names.end()) std::rotate(names.begin(), origin, origin + 1);
    url = remote_url(config.get(), names.front());
  }
  config.reset();
  repo.reset();

  for (const std::string& name : names) {
    if (std::string branch = remote_head_branch(folder, name); !branch.empty()) return {url, branch};
  }
  return {url, ""};
}

}  // namespace git_utils
