/*
 * Turns the section a caller typed into a section id, brings the main window forward and tells the
 * pages where to open the settings. The command passes its optional text through the alias lookup,
 * and the id found, or null, becomes the payload of one event.
 */
#include "shell/settings_window.h"

#include <array>
#include <utility>

#include "api/commands.h"
#include "api/event_sink.h"
#include "core/text.h"
#include "shell/window.h"

namespace settings_window {

namespace {

// Left: the typed form, which has to be lower case without spaces, "-" or "_", since the lookup
// strips those before comparing. Right: the id sent to the page.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kAliases{{
    {"general", "general"},
    {"display", "codex"},
    {"account", "account"},
    {"git", "git"},
    {"repo", "repository"},
    {"repository", "repository"},
    {"codex", "codex"},
    {"claude", "claudeCode"},
    {"claudecode", "claudeCode"},
    {"beta", "beta"},
    {"experimental", "beta"},
}};

}  // namespace

std::optional<std::string> normalize_section(std::optional<std::string_view> section) {
  if (!section || !text::is_valid_utf8(*section)) return std::nullopt;
  // Every alias is ASCII, so lower-casing ASCII letters is enough to match one.
  std::string key = text::ascii_lower(text::remove_white_space(*section));
  // "Claude-Code" is "claude-code" after lower-casing and "claudecode" here, which the table maps
  // to "claudeCode".
  std::erase_if(key, [](char c) { return c == '-' || c == '_'; });
  for (const auto& [alias, id] : kAliases) {
    if (key == alias) return std::string(id);
  }
  return std::nullopt;
}

Result<void> show_settings_window(const api::AppHandle& app, std::optional<std::string_view> section) {
  auto id = normalize_section(section);
  auto host = window::host_of(app);
  // An unknown section is no failure: the settings still open, with a null payload.
  if (!host || !window::bring_forward(*host, "main")) return fail("main window not found");
  if (app.events) app.events->emit("open-settings", id ? json_read::json(*id) : json_read::json(nullptr));
  return {};
}

void register_commands(commands::Registry& registry) {
  registry.add("open_settings_window",
               commands::body([](commands::Call& call, const std::optional<std::string>& section) {
                 return show_settings_window(call.app, section);
               }, commands::optional<std::string>("section")),
               commands::RunOn::DeliveringThread);
}

}  // namespace settings_window
