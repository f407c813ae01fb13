#include "git/git.h"

#include "core/git_libgit2.h"
#include "core/text.h"

namespace git {

Result<process::Output> run_git(const std::filesystem::path& repo_path, const std::vector<std::string>& args,
                                std::optional<std::string> input) {
  process::Options options;
  options.program = "git";
  options.args = args;
  options.cwd = repo_path;
  return process::run(options, std::move(input));
}

std::string git_failure_detail(const std::string& out, const std::string& err) {
  for (const auto* stream : {&err, &out}) {
    std::string detail(text::trim(text::to_utf8_lossy(*stream)));
    if (!detail.empty()) return detail;
  }
  return "Git command failed.";
}

Result<std::string> run_git_bytes(const std::filesystem::path& repo_path, const std::vector<std::string>& args) {
  auto run = run_git(repo_path, args);
  if (!run) return fail("Failed to run git: " + run.error());
  if (!run->success()) return fail(git_failure_detail(run->out, run->err));
  return std::move(run->out);
}

Result<void> run_git_command(const std::filesystem::path& repo_path, const std::vector<std::string>& args) {
  auto output = run_git_bytes(repo_path, args);
  if (!output) return fail(output.error());
  return {};
}

std::optional<UpstreamPair> parse_upstream_ref(std::string_view name) {
  constexpr std::string_view kRemotes = "refs/remotes/";
  if (name.starts_with(kRemotes)) name.remove_prefix(kRemotes.size());
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size()) return std::nullopt;
  return UpstreamPair{std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

namespace {

Result<std::optional<UpstreamPair>> upstream_of_head(git_repository* repo) {
  auto upstream = head_upstream(repo);
  if (!upstream) return fail(upstream.error());
  if (!*upstream) return std::nullopt;
  git_reference* ref = upstream->value().get();
  const char* full = git_reference_name(ref);
  if (full == nullptr || !text::is_valid_utf8(full)) full = git_reference_shorthand(ref);
  if (full == nullptr) return std::nullopt;
  return parse_upstream_ref(full);
}

// default_remote_name on an open repository.
Result<std::string> default_remote_of(git_repository* repo) {
  auto chosen = chosen_remote_name(repo);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return fail("No git remote configured.");
  return std::move(**chosen);
}

// The arguments of the push: "push", remote, "HEAD:<branch>" to the upstream of HEAD's branch, else
// "push", "--set-upstream", remote, "HEAD" to the chosen remote.
Result<std::vector<std::string>> push_args(git_repository* repo) {
  auto upstream = upstream_of_head(repo);
  if (!upstream) return fail(upstream.error());
  if (*upstream) {
    auto& [remote, branch] = **upstream;
    return std::vector<std::string>{"push", std::move(remote), "HEAD:" + branch};
  }
  auto remote = default_remote_of(repo);
  if (!remote) return fail(remote.error());
  return std::vector<std::string>{"push", "--set-upstream", std::move(*remote), "HEAD"};
}

}  // namespace

Result<std::optional<UpstreamPair>> upstream_remote_and_branch(const std::filesystem::path& repo_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  return upstream_of_head(repo->get());
}

std::optional<std::string> choose_remote_name(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name == "origin") return name;
  }
  for (const auto& name : names) {
    if (!text::is_valid_utf8(name)) continue;
    if (name.empty()) break;
    return name;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> chosen_remote_name(git_repository* repo) {
  auto names = remote_names(repo);
  if (!names) return fail(names.error());
  return choose_remote_name(*names);
}

Result<std::string> default_remote_name(const std::filesystem::path& repo_path) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  return default_remote_of(repo->get());
}

Result<void> push_with_upstream(const std::filesystem::path& repo_path) {
  // One handle answers the upstream and, without one, the remote; it is freed before git pushes.
  auto args = [&]() -> Result<std::vector<std::string>> {
    auto repo = open_repository(repo_path);
    if (!repo) return fail(repo.error());
    return push_args(repo->get());
  }();
  if (!args) return fail(args.error());
  return run_git_command(repo_path, *args);
}

}  // namespace git
