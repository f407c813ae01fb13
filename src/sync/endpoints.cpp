/*
 * Turns settings into addresses by two routes. The plain getters hand back the environment value
 * or the built-in one untouched, even when empty, and leave that check to their callers; the
 * service addresses share one helper that trims the base, refuses an empty one and appends the
 * path.
 */
#include "sync/endpoints.h"

#include <fmt/core.h>

#include "core/program_env.h"

namespace endpoints {

namespace {

std::string setting(std::string_view env, std::string_view built_in) {
  return program_env::get(env).value_or(std::string(built_in));
}

}  // namespace

std::string korvanth_api_base_url() { return setting(kKorvanthApiEnv, kDefaultKorvanthApiBase); }

std::string korvanth_site_url() {
  const std::string base = korvanth_api_base_url();
  std::string_view site = without_trailing_slashes(base);
  if (site.ends_with("/api")) site.remove_suffix(4);
  return std::string(without_trailing_slashes(site));
}

std::string github_web_base_url() { return setting(kGitHubWebEnv, kDefaultGitHubWebBase); }

std::string sync_url() { return setting(kSyncUrlEnv, kDefaultSyncUrl); }

namespace {

// The base named by `env` (else `built_in`) without its trailing slashes, followed by `path`.
Result<std::string> service_address(std::string_view env, std::string_view built_in, std::string_view service,
                                    std::string_view path) {
  const std::string base = setting(env, built_in);
  const std::string_view used = without_trailing_slashes(base);
  // Tested after trimming, so a base made only of slashes, such as "/", is refused like an empty
  // one.
  if (used.empty()) return fail(fmt::format("no {} service is configured ({} is empty)", service, env));
  return std::string(used) + std::string(path);
}

}  // namespace

Result<std::string> agent_loop_address(std::string_view path) {
  return service_address(kAgentLoopEnv, kDefaultAgentLoopBase, "agent-loop", path);
}

Result<std::string> cloud_runs_address() {
  return service_address(kCloudRunEnv, kDefaultCloudRunBase, "cloud-run", "/v1/runs");
}

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace endpoints
