// How the composer's plan mode and access mode become the agent server's sandbox policy, approval policy and
// collaboration mode, and how a message becomes the input items of a turn. Pure functions; the desktop
// commands and the daemon use them alike. The values are what the agent server reads and must not change.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace codex_turn {

// The approval policy that skips every approval prompt except MCP elicitations.
nlohmann::json bypass_granular_approval_policy();

// None in plan mode; "untrusted" for access mode "current", the bypass object for "full-access", else "on-request".
std::optional<nlohmann::json> codex_turn_approval_policy(bool plan_mode, std::string_view access_mode);

// The turn policy of the same arguments, or the bypass object where that is none.
nlohmann::json codex_thread_start_approval_policy(bool plan_mode, std::string_view access_mode);

// True when `model` is given and not blank.
bool names_model(const std::optional<std::string>& model);

// Sets "sandboxPolicy", sets or removes "collaborationMode" and "approvalPolicy" in `params`; nothing else.
// The collaboration mode's settings carry `model` trimmed, or, when that is absent or blank, `thread_model`
// trimmed: the agent server refuses a mode without a model, so with neither the key is left out.
void apply_codex_turn_start_params(nlohmann::json& params, bool plan_mode, std::string_view access_mode,
                                   const std::string& cwd, const std::optional<std::string>& model,
                                   const std::optional<std::string>& thread_model = std::nullopt);

// The params of "thread/start" for a thread working in `cwd`.
nlohmann::json thread_start_params(const std::string& cwd, bool plan_mode);

// The params of "turn/start": thread, input items, folder, the model when given, then the policies of
// apply_codex_turn_start_params.
nlohmann::json turn_start_params(const std::string& thread_id, nlohmann::json input, const std::string& cwd,
                                 bool plan_mode, std::string_view access_mode, const std::optional<std::string>& model,
                                 const std::optional<std::string>& thread_model = std::nullopt);

// The "input" items of a turn: the trimmed text (when not empty), then one item per non-blank image: a URL for
// "data:", "http://" and "https://" texts, else a local path.
nlohmann::json turn_input_items(std::string_view trimmed_text, const std::vector<std::string>& images);

// The notifications of a turn that went wrong, as the agent server sends them: an "error" (one the agent retries
// by itself when `will_retry`), and the "turn/completed" of a failed turn, with its reason.
nlohmann::json turn_error_notification(const std::string& thread_id, const std::string& turn_id,
                                       const std::string& message, bool will_retry);
nlohmann::json failed_turn_completed(const std::string& thread_id, const std::string& turn_id,
                                     const std::string& reason);

}  // namespace codex_turn
