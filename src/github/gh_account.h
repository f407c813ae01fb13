// Whether gh can run here and which GitHub account it is signed in to. These run gh in the program's
// own folder: they are about the user, not about a repository.
#pragma once
#include <optional>
#include <string>

#include "core/json_read.h"
#include "core/result.h"

namespace github {

// The signed-in account as `get_gh_cli_github_profile` answers it (snake_case keys).
struct GhCliGithubProfile {
  std::string login;
  std::string avatar_url;
  std::optional<std::string> name;
  bool operator==(const GhCliGithubProfile&) const = default;
};

// `is_gh_cli_installed`: true exactly when `gh --version` starts and exits 0; never an error.
bool is_gh_cli_installed();

// `get_user_name`: the login of the account gh is signed in to ("api user -q .login").
Result<std::string> get_user_name();

// `get_gh_cli_github_profile`: login, avatar address and display name of that account; none when gh
// fails (signed out, GitHub unreachable) or prints nothing, or the login is empty.
Result<std::optional<GhCliGithubProfile>> get_gh_cli_github_profile();

// Reads the profile lookup's trimmed output; the error names what was expected and the reader's message.
Result<std::optional<GhCliGithubProfile>> parse_gh_profile(std::string_view trimmed_output);

}  // namespace github

JSON_READ_TYPE(github::GhCliGithubProfile);
