// settings_window.h
// The way into the settings: they are a view of the page in the main window, not a window of their own. Bringing
// the main window forward and telling the page ("open-settings") which section to show.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/app_handle.h"
#include "core/result.h"

namespace commands {
class Registry;
}

namespace settings_window {

// The section id for what a caller typed: case, white space, "-" and "_" do not matter; "display" is "codex",
// "repo" is "repository", "claude" and "claude code" are "claudeCode", "experimental" is "beta". Blank or
// unknown text gives none.
std::optional<std::string> normalize_section(std::optional<std::string_view> section);

// Shows and focuses the main window, then emits "open-settings" with the section id (or null) to every page.
// Fails with "main window not found", emitting nothing, when there is no main window.
Result<void> show_settings_window(const api::AppHandle& app, std::optional<std::string_view> section);

// Registers open_settings_window.
void register_commands(commands::Registry& registry);

}  // namespace settings_window
