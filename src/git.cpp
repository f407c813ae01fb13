#include "git.h"

#include <span>

#include "git_libgit2.h"
#include "git_text.h"
#include "platform/process.h"

namespace git {

Result<void> run_git_command(const std::filesystem::path& repo_path, const std::vector<std::string>& args) {
  process::Options options;
  options.program = "git";
  options.args = args;
  options.cwd = repo_path;
  auto output = process::run(options);
  if (!output) return fail("Failed to run git: " + output.error());
  if (output->success()) return {};
  std::string text(trim(utf8_lossy(output->err)));
  if (text.empty()) text = std::string(trim(utf8_lossy(output->out)));
  if (text.empty()) return fail("Git command failed.");
  return fail(std::move(text));
}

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
  const auto branch_name = head_branch_name(repo->get());
  if (!branch_name) return std::nullopt;
  git_reference* branch_raw = nullptr;
  if (int rc = git_branch_lookup(&branch_raw, repo->get(), branch_name->c_str(), GIT_BRANCH_LOCAL); rc != 0) {
    return fail(libgit2_error_text(rc));
  }
  Reference branch(branch_raw);
  git_reference* upstream_raw = nullptr;
  if (git_branch_upstream(&upstream_raw, branch.get()) != 0) return std::nullopt;
  Reference upstream(upstream_raw);
  const char* full = git_reference_name(upstream.get());
  if (full == nullptr || !is_valid_utf8(full)) full = git_reference_shorthand(upstream.get());
  if (full == nullptr) return std::nullopt;
  return parse_upstream_ref(full);
}

Result<std::string> default_remote_name(const std::filesystem::path& repo_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  StrArray remotes;
  if (int rc = git_remote_list(&remotes.value, repo->get()); rc != 0) return fail(libgit2_error_text(rc));
  const std::span names(remotes.value.strings, remotes.value.count);
  for (const char* name : names) {
    if (std::string_view(name) == "origin") return std::string("origin");
  }
  for (const char* name : names) {
    if (!is_valid_utf8(name)) continue;
    if (*name == '\0') break;
    return std::string(name);
  }
  return fail("No git remote configured.");
}

Result<void> push_with_upstream(const std::filesystem::path& repo_path) {
  auto upstream = upstream_remote_and_branch(repo_path);
  if (!upstream) return fail(upstream.error());
  if (*upstream) {
    const auto& [remote, branch] = **upstream;
    return run_git_command(repo_path, {"push", remote, "HEAD:" + branch});
  }
  auto remote = default_remote_name(repo_path);
  if (!remote) return fail(remote.error());
  return run_git_command(repo_path, {"push", "--set-upstream", *remote, "HEAD"});
}

}  // namespace git
