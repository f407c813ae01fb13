/*
 * Builds the JSON that starts agent threads and turns, and the notifications that report a turn's
 * error or failure. Plan mode and the access mode together decide the sandbox, the approval policy
 * and the collaboration mode, with plan mode taking precedence. `turn_start_params` fills in the
 * basic fields and hands the object on for those three settings. The functions share no state and
 * do no I/O.
 */
#include "agents/codex_turn.h"

#include "core/text.h"

namespace codex_turn {

using nlohmann::json;

json bypass_granular_approval_policy() {
  return {{"granular",
           {{"sandbox_approval", false},
            {"rules", false},
            {"skill_approval", false},
            {"request_permissions", false},
            {"mcp_elicitations", true}}}};
}

// None means that the turn names no policy, which is the case in plan mode. "read-only" and
// unknown modes both end at "on-request".
std::optional<json> codex_turn_approval_policy(bool plan_mode, std::string_view access_mode) {
  if (plan_mode) return std::nullopt;
  if (access_mode == "current") return json("untrusted");
  if (access_mode == "full-access") return bypass_granular_approval_policy();
  return json("on-request");
}

// A thread start always carries a policy: where plan mode yields none, the granular one takes its
// place.
json codex_thread_start_approval_policy(bool plan_mode, std::string_view access_mode) {
  return codex_turn_approval_policy(plan_mode, access_mode).value_or(bypass_granular_approval_policy());
}

bool names_model(const std::optional<std::string>& model) { return model && !text::is_blank(*model); }

void apply_codex_turn_start_params(json& params, bool plan_mode, std::string_view access_mode, const std::string& cwd,
                                   const std::optional<std::string>& model,
                                   const std::optional<std::string>& thread_model) {
  if (plan_mode) {
    json roots = json::array();
    // A blank `cwd` leaves the list of writable roots empty instead of adding a blank path.
    if (!text::is_blank(cwd)) roots.push_back(std::string(text::trim(cwd)));
    params["sandboxPolicy"] = {{"type", "workspaceWrite"}, {"writableRoots", roots}, {"networkAccess", false}};
  } else if (access_mode == "read-only") {
    params["sandboxPolicy"] = {{"type", "readOnly"}};
  } else if (access_mode == "full-access") {
    params["sandboxPolicy"] = {{"type", "dangerFullAccess"}};
  } else {
    // "current" and unknown access modes land here. Unlike plan mode, they get network access.
    params["sandboxPolicy"] = {
        {"type", "workspaceWrite"}, {"writableRoots", json::array({cwd})}, {"networkAccess", true}};
  }

  // The agent server rejects a collaboration mode whose settings name no model.
  const auto& mode_model = names_model(model) ? model : thread_model;
  // Outside plan mode an unknown access mode sends no collaboration mode, even when a model is
  // known.
  const bool known_mode = access_mode == "current" || access_mode == "read-only" || access_mode == "full-access";
  if (names_model(mode_model) && (plan_mode || known_mode)) {
    params["collaborationMode"] = {{"mode", plan_mode ? "plan" : "default"},
                                   {"settings", {{"model", std::string(text::trim(*mode_model))}}}};
  } else {
    // The object belongs to the caller and may already hold this key, so it is removed and not
    // merely left unset.
    params.erase("collaborationMode");
  }

  if (auto policy = codex_turn_approval_policy(plan_mode, access_mode)) {
    params["approvalPolicy"] = std::move(*policy);
  } else {
    params.erase("approvalPolicy");
  }
}

// A new thread is set up for access mode "current", as no user choice is passed in. The sandbox is
// a plain name here, whereas a turn sends a "sandboxPolicy" object.
json thread_start_params(const std::string& cwd, bool plan_mode) {
  return {{"approvalPolicy", codex_thread_start_approval_policy(plan_mode, "current")},
          {"cwd", cwd},
          {"sandbox", plan_mode ? "workspace-write" : "danger-full-access"}};
}

json turn_start_params(const std::string& thread_id, json input, const std::string& cwd, bool plan_mode,
                       std::string_view access_mode, const std::optional<std::string>& model,
                       const std::optional<std::string>& thread_model) {
  json params = {{"threadId", thread_id}, {"input", std::move(input)}, {"cwd", cwd}};
  // Only the user's own model goes here; the thread's model reaches just the collaboration mode.
  if (model) params["model"] = *model;
  apply_codex_turn_start_params(params, plan_mode, access_mode, cwd, model, thread_model);
  return params;
}

// The text must already be trimmed, since only an empty one is left out. Text comes before the
// images, which keep their order; without text and with only blank images the array is empty.
json turn_input_items(std::string_view trimmed_text, const std::vector<std::string>& images) {
  json items = json::array();
  if (!trimmed_text.empty()) items.push_back({{"type", "text"}, {"text", trimmed_text}});
  for (const auto& image : images) {
    if (text::is_blank(image)) continue;
    const std::string trimmed(text::trim(image));
    // Data and web addresses are sent as a URL, anything else as a local path. The prefixes are
    // matched case-sensitively.
    if (trimmed.starts_with("data:") || trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
      items.push_back({{"type", "image"}, {"url", trimmed}});
    } else {
      items.push_back({{"type", "localImage"}, {"path", trimmed}});
    }
  }
  return items;
}

// The doubled braces around "message" matter: a single pair would become a two-element array
// instead of an object.
json turn_error_notification(const std::string& thread_id, const std::string& turn_id, const std::string& message,
                             bool will_retry) {
  return json{{"method", "error"},
              {"params",
               {{"threadId", thread_id},
                {"turnId", turn_id},
                {"willRetry", will_retry},
                {"error", {{"message", message}}}}}};
}

// The reason sits inside the turn object, beside its status, and not directly under "params" as in
// the error notification.
json failed_turn_completed(const std::string& thread_id, const std::string& turn_id, const std::string& reason) {
  return json{{"method", "turn/completed"},
              {"params",
               {{"threadId", thread_id},
                {"turn", {{"id", turn_id}, {"status", "failed"}, {"error", {{"message", reason}}}}}}}};
}

}  // namespace codex_turn
