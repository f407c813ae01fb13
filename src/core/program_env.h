// The program's own settings that come from its environment or from the ".env" file of its configuration
// folder. Values taken from that file stay inside the program: they never enter the process environment, so no
// child (git, a shell, an agent, the sidecar) inherits them. Secrets are kept here too: one found in the
// environment is moved in here and removed from the environment, and no child is ever given one.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace program_env {

// The variables the program reads for itself; the only names taken from a ".env" file.
inline constexpr std::array<std::string_view, 9> kOwnVariables = {
    "GITHUB_CLIENT_SECRET",    "KORVANTH_AGENT_LOOP_URL", "KORVANTH_API_URL",  "KORVANTH_CLOUD_RUN_URL",
    "KORVANTH_FEEDBACK_URL",   "KORVANTH_GITHUB_WEB_URL", "KORVANTH_PORT",     "KORVANTH_SYNC_URL",
    "KORVANTH_UPDATE_ENDPOINT",
};

// Variables no child process receives, whoever set them.
inline constexpr std::array<std::string_view, 1> kSecrets = {"GITHUB_CLIENT_SECRET"};

bool is_own_variable(std::string_view name);
bool is_secret(std::string_view name);

// The value of `name` when it is valid UTF-8 text: the process environment's when set there (a secret is then
// moved out of the environment into the program), else the one kept from the ".env" file; none otherwise.
std::optional<std::string> get(std::string_view name);

// Keeps the program's own variables of `vars` (a parsed ".env" file) in the program, replacing what an
// earlier file gave; other names are left out. Answers the names left out, in file order.
std::vector<std::string> keep_from_file(const std::vector<std::pair<std::string, std::string>>& vars);

// Moves every secret set in the process environment into the program and removes it from the environment.
// Called at start, before any other thread runs.
void adopt_secrets_from_environment();

// Forgets every kept value (for tests).
void clear();

}  // namespace program_env
