/*
 * Asks gh about its presence and the signed-in account, with a different tolerance in each
 * question. The presence check folds all failures into false, the login lookup reports them, and
 * the profile lookup treats a non-zero exit as no profile but still reports a gh that could not be
 * run.
 */
#include "github/gh_account.h"

#include "sync/gh.h"

JSON_READ_DEFINE_RECORD(github::GhCliGithubProfile, "GhCliGithubProfile",
                        json_read::required<&github::GhCliGithubProfile::login>("login"),
                        json_read::required<&github::GhCliGithubProfile::avatar_url>("avatar_url"),
                        json_read::field<&github::GhCliGithubProfile::name>("name"))

namespace github {

bool is_gh_cli_installed() {
  auto run = gh::run({.args = {"--version"}, .time_limit = gh::kProbeTimeLimit});
  return run && run->success();
}

Result<std::string> get_user_name() {
  // The filter makes gh print the bare login without JSON quotes, so trimming is enough and no
  // parsing is needed.
  auto run = gh::run({.args = {"api", "user", "-q", ".login"}});
  if (!run) return fail(run.error());
  if (!run->success()) return fail(gh::stderr_failure_text(*run));
  std::string login = gh::trimmed_output(*run);
  if (login.empty()) return fail("No GitHub username found. Please authenticate with 'gh auth login'.");
  return login;
}

Result<std::optional<GhCliGithubProfile>> get_gh_cli_github_profile() {
  // The keys built by this filter must match those in the record definition above, since
  // parse_gh_profile reads the object through it.
  auto run = gh::run({.args = {"api", "user", "--jq", "{login: .login, avatar_url: .avatar_url, name: .name}"}},
                    "Failed to run GitHub CLI (gh): ");
  if (!run) return fail(run.error());
  if (!run->success()) return std::optional<GhCliGithubProfile>();
  return parse_gh_profile(gh::trimmed_output(*run));
}

Result<std::optional<GhCliGithubProfile>> parse_gh_profile(std::string_view trimmed_output) {
  // Empty text is not valid JSON, so it has to be caught before the reader would report it as an
  // error.
  if (trimmed_output.empty()) return std::optional<GhCliGithubProfile>();
  auto profile = json_read::read_text<GhCliGithubProfile>(trimmed_output);
  if (!profile) {
    return fail("Unexpected gh output (expected JSON object with login and avatar_url): " + profile.error());
  }
  if (profile->login.empty()) return std::optional<GhCliGithubProfile>();
  return std::optional<GhCliGithubProfile>(std::move(*profile));
}

}  // namespace github
