#include "shell/keys.h"

#include "agents/sidecar.h"
#include "api/commands.h"
#include "core/storage.h"
#include "core/limits.h"
#include "core/utils.h"

namespace keys {

std::optional<std::string> normalize_secret(std::optional<std::string_view> secret) {
  return utils::trimmed_non_blank(secret);
}

std::optional<std::string> openai_api_key_from(const types::AppKeys& keys) { return normalize_secret(keys.openai_api_key); }

std::optional<std::string> anthropic_api_key_from(const types::AppKeys& keys) {
  return normalize_secret(keys.anthropic_api_key);
}

Result<types::AppKeys> persist_keys(AppState& state, types::AppKeys keys) {
  if (auto written = storage::write_keys(state.keys_path, keys); !written) return fail(written.error());
  std::lock_guard lock(state.keys_mutex);
  state.keys = keys;
  return keys;
}

AgentApiKeyStatus codex_api_key_status(AppState& state) {
  return {openai_api_key_from(state.keys_copy()).has_value()};
}

AgentApiKeyStatus claude_code_api_key_status(AppState& state) {
  return {anthropic_api_key_from(state.keys_copy()).has_value()};
}

namespace {

// Replaces one key and stores both. The store's lock is held from the copy to the write, so two overlapping
// changes never put back the other one's old key.
Result<types::AppKeys> replace_key(AppState& state, std::optional<std::string> types::AppKeys::*member,
                                   const std::optional<std::string>& api_key) {
  if (api_key) {
    if (auto checked = limits::check_length("API key", *api_key, kMaxApiKey); !checked) return fail(checked.error());
  }
  auto store = storage::lock_store(state.keys_path);
  types::AppKeys keys = state.keys_copy();
  keys.*member = normalize_secret(api_key);
  return persist_keys(state, std::move(keys));
}

}  // namespace

Result<AgentApiKeyStatus> set_codex_api_key(AppState& state, std::optional<std::string> api_key) {
  auto stored = replace_key(state, &types::AppKeys::openai_api_key, api_key);
  if (!stored) return fail(stored.error());
  return AgentApiKeyStatus{openai_api_key_from(*stored).has_value()};
}

Result<AgentApiKeyStatus> set_claude_code_api_key(const api::AppHandle& app, std::optional<std::string> api_key) {
  // A key the sidecar could never be given is refused before anything is stored or stopped.
  if (auto key = normalize_secret(api_key)) {
    if (auto checked = sidecar::check_api_key(*key); !checked) return fail(checked.error());
  }
  auto stored = replace_key(*app.state, &types::AppKeys::anthropic_api_key, api_key);
  if (!stored) return fail(stored.error());
  auto key = anthropic_api_key_from(*stored);
  // Restarted on every change, also when the key is unchanged or removed, so the sidecar runs with what is stored.
  if (auto started = sidecar::client(*app.state)->restart(key); !started) return fail(started.error());
  return AgentApiKeyStatus{key.has_value()};
}

nlohmann::ordered_json to_json(const AgentApiKeyStatus& status) {
  return nlohmann::ordered_json{{"configured", status.configured}};
}

void register_commands(commands::Registry& registry) {
  using commands::body;
  using commands::optional;
  registry.add("get_codex_api_key_status", body(codex_api_key_status));
  registry.add("get_claude_code_api_key_status", body(claude_code_api_key_status));
  registry.add("set_codex_api_key", body(set_codex_api_key, optional<std::string>("apiKey")));
  registry.add("set_claude_code_api_key",
               body([](commands::Call& call, const std::optional<std::string>& api_key) {
                 return set_claude_code_api_key(call.app, api_key);
               }, optional<std::string>("apiKey")));
}

}  // namespace keys
