/*
 * Brings up the settings inside the main window. The requested section name is folded to a known
 * section id, the window is shown and focused, and an "open-settings" event carries the id.
 * Without a main window the command fails before any event is sent.
 */
#include "settings_window.h"

#include <array>
#include <utility>

#include "commands.h"
#include "event_sink.h"
#include "text.h"
#include "window.h"

namespace settings_window {

namespace {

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
  std::string key;
  // Every alias is ASCII, so lower-casing ASCII letters is enough to match one.
  for (char c : text::remove_white_space(*section)) {
    // Dropping separators lets one alias cover several spellings: "Claude-Code" and "claude_code"
    // both become "claudecode", which answers "claudeCode".
    if (c == '-' || c == '_') continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (const auto& [alias, id] : kAliases) {
    if (key == alias) return std::string(id);
  }
  return std::nullopt;
}

Result<void> show_settings_window(const lib::AppHandle& app, std::optional<std::string_view> section) {
  auto id = normalize_section(section);
  auto host = window::host_of(app);
  if (!host || !host->has_window("main")) return fail("main window not found");
  (void)host->show("main");
  (void)host->focus("main");
  // An absent or unknown section goes out as null and does not fail the command. The event follows
  // show and focus, whose results are ignored, so it is sent even if either fails.
  if (app.events) app.events->emit("open-settings", id ? json_read::json(*id) : json_read::json(nullptr));
  return {};
}

void register_commands(commands::Registry& registry) {
  registry.add("open_settings_window",
               commands::body([](commands::Call& call, const std::optional<std::string>& section) {
                 return show_settings_window(call.app, section);
               }, commands::optional<std::string>("section")));
}

}  // namespace settings_window
