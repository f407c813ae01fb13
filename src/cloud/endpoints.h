// Where the program's remote services are. Each base address is a setting: a built-in value, which an
// environment variable replaces when it is set (read again at every use, so tests and ".env" files can point the
// program at another host).
#pragma once
#include <string>
#include <string_view>

namespace endpoints {

// The product web API (session refresh, plan, GitHub App installations). There is no hosted account service for
// this build: the built-in address is empty, and calls that need it say that none is configured.
inline constexpr std::string_view kDefaultKorvanthApiBase = "";
inline constexpr std::string_view kKorvanthApiEnv = "KORVANTH_API_URL";

// GitHub's web host, where OAuth codes are exchanged for tokens.
inline constexpr std::string_view kDefaultGitHubWebBase = "https://github.com";
inline constexpr std::string_view kGitHubWebEnv = "KORVANTH_GITHUB_WEB_URL";

// `KORVANTH_API_URL` when it is set to valid UTF-8 text (the empty text included), else the built-in base.
std::string korvanth_api_base_url();

// `KORVANTH_GITHUB_WEB_URL` when it is set to valid UTF-8 text, else "https://github.com".
std::string github_web_base_url();

// `base` without its trailing slashes.
std::string_view without_trailing_slashes(std::string_view base);

}  // namespace endpoints
