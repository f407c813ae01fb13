#include "core/program_env.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/text.h"

namespace program_env {

namespace {

std::mutex kept_mutex;
std::map<std::string, std::string, std::less<>> kept;  // guarded by kept_mutex

}  // namespace

bool is_own_variable(std::string_view name) { return std::ranges::find(kOwnVariables, name) != kOwnVariables.end(); }

bool is_secret(std::string_view name) { return std::ranges::find(kSecrets, name) != kSecrets.end(); }

std::optional<std::string> get(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(kept_mutex);
  if (const char* value = std::getenv(key.c_str()); value != nullptr) {
    std::string text(value);
    if (is_secret(name)) {
      kept[key] = text;
      ::unsetenv(key.c_str());
    }
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  auto it = kept.find(name);
  if (it == kept.end() || !text::is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

std::vector<std::string> keep_from_file(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> left_out;
  std::lock_guard lock(kept_mutex);
  for (const auto& [name, value] : vars) {
    if (is_own_variable(name)) {
      kept[name] = value;
    } else if (std::ranges::find(left_out, name) == left_out.end()) {
      left_out.push_back(name);
    }
  }
  return left_out;
}

void adopt_secrets_from_environment() {
  std::lock_guard lock(kept_mutex);
  for (std::string_view name : kSecrets) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str()); value != nullptr) {
      kept[key] = value;
      ::unsetenv(key.c_str());
    }
  }
}

void clear() {
  std::lock_guard lock(kept_mutex);
  kept.clear();
}

}  // namespace program_env
