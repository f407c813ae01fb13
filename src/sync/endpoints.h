// Where the program's remote services are. Each base address is a setting: a built-in value, which an
// environment variable replaces when it is set (read again at every use, so tests and ".env" files can point the
// program at another host).
#pragma once
#include <string>
#include <string_view>

#include "core/result.h"

namespace endpoints {

// The product web API (session refresh, plan, GitHub App installations): the product site followed by "/api".
// There is no hosted account service for this build: the built-in address is empty, and calls that need it say
// that none is configured.
inline constexpr std::string_view kDefaultKorvanthApiBase = "";
inline constexpr std::string_view kKorvanthApiEnv = "KORVANTH_API_URL";

// GitHub's web host, where OAuth codes are exchanged for tokens.
inline constexpr std::string_view kDefaultGitHubWebBase = "https://github.com";
inline constexpr std::string_view kGitHubWebEnv = "KORVANTH_GITHUB_WEB_URL";

// The record sync address, a setting of its own that `KORVANTH_API_URL` does not change. No hosted sync service
// exists for this build: the built-in address is empty, and a sync chain then ends in one warning.
inline constexpr std::string_view kDefaultSyncUrl = "";
inline constexpr std::string_view kSyncUrlEnv = "KORVANTH_SYNC_URL";

// The agent-loop task-supervisor service (turns, verifications, comment review, repository registration).
// Empty built in for the same reason; calls then fail saying that none is configured.
inline constexpr std::string_view kDefaultAgentLoopBase = "";
inline constexpr std::string_view kAgentLoopEnv = "KORVANTH_AGENT_LOOP_URL";

// The cloud-run service (runs, follow-ups, run events). Empty built in for the same reason; calls then fail saying
// that none is configured.
inline constexpr std::string_view kDefaultCloudRunBase = "";
inline constexpr std::string_view kCloudRunEnv = "KORVANTH_CLOUD_RUN_URL";

// `KORVANTH_API_URL` when it is set to valid UTF-8 text (the empty text included), else the built-in base.
std::string korvanth_api_base_url();

// The product site (sign-in, legal and purchase pages), found from the API base one way: the base without its
// trailing slashes and without its final "/api" ("https://example.com/api/" gives "https://example.com"). A base
// whose path does not end in "/api" is taken as the site itself. Empty when no account service is configured.
std::string korvanth_site_url();

// `KORVANTH_GITHUB_WEB_URL` when it is set to valid UTF-8 text, else "https://github.com".
std::string github_web_base_url();

// `KORVANTH_SYNC_URL` when set to valid UTF-8 text, else the built-in sync address.
std::string sync_url();

// `KORVANTH_AGENT_LOOP_URL` (else the built-in base) without its trailing slashes, followed by `path`. Fails with
// "no agent-loop service is configured (KORVANTH_AGENT_LOOP_URL is empty)" when there is no base.
Result<std::string> agent_loop_address(std::string_view path);

// The runs address: `KORVANTH_CLOUD_RUN_URL` (else the built-in base) without its trailing slashes, followed by
// "/v1/runs". Fails with "no cloud-run service is configured (KORVANTH_CLOUD_RUN_URL is empty)" when there is no base.
Result<std::string> cloud_runs_address();

// `base` without its trailing slashes.
std::string_view without_trailing_slashes(std::string_view base);

}  // namespace endpoints
