/*
 * Builds service addresses from environment variables, each with a built-in default. The values
 * are read again on every call, so nothing is cached here.
 */
#include "cloud/endpoints.h"

#include <cstdlib>

#include "core/text.h"

namespace endpoints {

namespace {

std::string setting(std::string_view env, std::string_view built_in) {
  const char* value = std::getenv(std::string(env).c_str());
  // A variable that is set but empty still replaces the default; one that isn't valid UTF-8
  // doesn't.
  if (value != nullptr && text::is_valid_utf8(value)) return value;
  return std::string(built_in);
}

}  // namespace

std::string korvanth_api_base_url() { return setting(kKorvanthApiEnv, kDefaultKorvanthApiBase); }

std::string github_web_base_url() { return setting(kGitHubWebEnv, kDefaultGitHubWebBase); }

std::string sync_url() { return setting(kSyncUrlEnv, kDefaultSyncUrl); }

Result<std::string> agent_loop_address(std::string_view path) {
  const std::string base = setting(kAgentLoopEnv, kDefaultAgentLoopBase);
  // A view into `base`, which must stay a named local. A base of only slashes also ends up empty
  // and fails.
  const std::string_view used = without_trailing_slashes(base);
  if (used.empty()) return fail("no agent-loop service is configured (KORVANTH_AGENT_LOOP_URL is empty)");
  return std::string(used) + std::string(path);
}

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace endpoints
