#include "cloud/endpoints.h"

#include <cstdlib>

#include "core/text.h"

namespace endpoints {

namespace {

std::string setting(std::string_view env, std::string_view built_in) {
  const char* value = std::getenv(std::string(env).c_str());
  if (value != nullptr && text::is_valid_utf8(value)) return value;
  return std::string(built_in);
}

}  // namespace

std::string korvanth_api_base_url() { return setting(kKorvanthApiEnv, kDefaultKorvanthApiBase); }

std::string github_web_base_url() { return setting(kGitHubWebEnv, kDefaultGitHubWebBase); }

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace endpoints
