/*
 * Answers lookups from the live process environment first and from a mutex-guarded map second.
 * Secrets pass from the environment into that map, so they stay readable here after their variable
 * is gone.
 */
#include "core/program_env.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/text.h"

namespace program_env {

namespace {

std::mutex kept_mutex;
// std::less<> lets find() take a string_view without building a string.
std::map<std::string, std::string, std::less<>> kept;  // guarded by kept_mutex

// Moves the secret `name`, when the environment holds it, into `kept` and out of the environment. The caller
// holds kept_mutex.
void adopt_secret(const std::string& name) {
  if (const char* value = std::getenv(name.c_str()); value != nullptr) {
    // Copied before unsetenv, which may invalidate the pointer getenv gave.
    kept[name] = value;
    ::unsetenv(name.c_str());
  }
}

}  // namespace

bool is_own_variable(std::string_view name) { return std::ranges::find(kOwnVariables, name) != kOwnVariables.end(); }

bool is_secret(std::string_view name) { return std::ranges::find(kSecrets, name) != kSecrets.end(); }

std::optional<std::string> get(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(kept_mutex);
  // After this a secret is found only in `kept`, where a newly set value has replaced the older
  // one.
  if (is_secret(name)) adopt_secret(key);
  std::string text;
  // A variable set to empty text still counts as set and hides the kept value.
  if (const char* value = std::getenv(key.c_str()); value != nullptr) {
    text = value;
  } else if (auto it = kept.find(name); it != kept.end()) {
    text = it->second;
  } else {
    return std::nullopt;
  }
  // Invalid text ends the lookup, with no fallback to `kept`.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::vector<std::string> keep_from_file(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> left_out;
  std::lock_guard lock(kept_mutex);
  for (const auto& [name, value] : vars) {
    if (is_own_variable(name)) {
      kept[name] = value;
    } else if (std::ranges::find(left_out, name) == left_out.end()) {
      // Each name is listed once: A, B, A gives A, B.
      left_out.push_back(name);
    }
  }
  return left_out;
}

void adopt_secrets_from_environment() {
  std::lock_guard lock(kept_mutex);
  for (std::string_view name : kSecrets) adopt_secret(std::string(name));
}

void clear() {
  std::lock_guard lock(kept_mutex);
  // Adopted secrets go too, and are not put back into the environment.
  kept.clear();
}

}  // namespace program_env
