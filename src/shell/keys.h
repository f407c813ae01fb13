// keys.h
// The two agent API keys: reading them normalised, storing them in "keys.json" and the application state, and the
// commands that set them or tell whether one is configured. A key value never leaves through a command answer, an
// error text or a log line; it goes only to "keys.json" (owner-only), the state and the agents that use it.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_handle.h"
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "api/state.h"
#include "core/types.h"

namespace commands {
class Registry;
}

namespace keys {

// The longest API key accepted (real ones are a few hundred characters at most).
inline constexpr std::size_t kMaxApiKey = 4096;

// The key without surrounding white space; none when absent or blank.
std::optional<std::string> normalize_secret(std::optional<std::string_view> secret);
std::optional<std::string> openai_api_key_from(const types::AppKeys& keys);
std::optional<std::string> anthropic_api_key_from(const types::AppKeys& keys);

// Writes both keys to "keys.json", then puts them in the state. On a failed write the state keeps its keys.
Result<types::AppKeys> persist_keys(AppState& state, types::AppKeys keys);

// The answer of every key command: {"configured": bool}.
struct AgentApiKeyStatus {
  bool configured = false;
  bool operator==(const AgentApiKeyStatus&) const = default;
};

// {"configured": bool}: what the key commands answer, never the key.
nlohmann::ordered_json to_json(const AgentApiKeyStatus& status);

AgentApiKeyStatus codex_api_key_status(AppState& state);
AgentApiKeyStatus claude_code_api_key_status(AppState& state);

// Store the OpenAI (Codex) or Anthropic (Claude Code) key normalised, or remove it when `api_key` is none or
// blank; the other key is kept as stored. Setting the Anthropic key restarts the sidecar with it every time; a
// failed start is the answer, though the key stays stored. An Anthropic key holding a line break or NUL (once
// trimmed) is refused before anything is stored or restarted.
Result<AgentApiKeyStatus> set_codex_api_key(AppState& state, std::optional<std::string> api_key);
Result<AgentApiKeyStatus> set_claude_code_api_key(const api::AppHandle& app, std::optional<std::string> api_key);

// Registers get_codex_api_key_status, get_claude_code_api_key_status, set_codex_api_key and
// set_claude_code_api_key.
void register_commands(commands::Registry& registry);

}  // namespace keys
