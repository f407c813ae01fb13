#include "github/gh_account.h"

#include "sync/gh.h"

JSON_READ_DEFINE_RECORD(git::GhCliGithubProfile, "GhCliGithubProfile",
                        json_read::required<&git::GhCliGithubProfile::login>("login"),
                        json_read::required<&git::GhCliGithubProfile::avatar_url>("avatar_url"),
                        json_read::field<&git::GhCliGithubProfile::name>("name"))

namespace git {

bool is_gh_cli_installed() {
  auto run = run_gh({.args = {"--version"}, .time_limit = kGhProbeTimeLimit});
  return run && run->success();
}

Result<std::string> get_user_name() {
  auto run = run_gh({.args = {"api", "user", "-q", ".login"}});
  if (!run) return fail(run.error());
  if (!run->success()) return fail(gh_stderr_failure_text(*run));
  std::string login = gh_trimmed_output(*run);
  if (login.empty()) return fail("No GitHub username found. Please authenticate with 'gh auth login'.");
  return login;
}

Result<std::optional<GhCliGithubProfile>> get_gh_cli_github_profile() {
  auto run = run_gh({.args = {"api", "user", "--jq", "{login: .login, avatar_url: .avatar_url, name: .name}"}},
                    "Failed to run GitHub CLI (gh): ");
  if (!run) return fail(run.error());
  if (!run->success()) return std::optional<GhCliGithubProfile>();
  return parse_gh_profile(gh_trimmed_output(*run));
}

Result<std::optional<GhCliGithubProfile>> parse_gh_profile(std::string_view trimmed_output) {
  if (trimmed_output.empty()) return std::optional<GhCliGithubProfile>();
  auto profile = json_read::read_text<GhCliGithubProfile>(trimmed_output);
  if (!profile) {
    return fail("Unexpected gh output (expected JSON object with login and avatar_url): " + profile.error());
  }
  if (profile->login.empty()) return std::optional<GhCliGithubProfile>();
  return std::optional<GhCliGithubProfile>(std::move(*profile));
}

}  // namespace git
