// settings.h
// The two settings commands. They keep "settings.json", the settings in the application state, the window's
// theme and every page in step: a change is written to the file first, and only a written change reaches memory,
// the window and the pages ("app-settings-changed").
#pragma once
#include <string_view>

#include "api/app_handle.h"
#include "core/result.h"
#include "core/types.h"

namespace commands {
class Registry;
}

namespace settings {

// The current settings; also applies their theme to window `window` (the page reads them at start).
types::AppSettings get_app_settings(const api::AppHandle& app, std::string_view window);

// Writes `settings` to "settings.json", then makes them current, applies their theme to window `window` and
// emits "app-settings-changed" with them. A failed write is the answer and changes nothing else.
Result<types::AppSettings> update_app_settings(const api::AppHandle& app, std::string_view window,
                                               types::AppSettings settings);

// Registers get_app_settings and update_app_settings.
void register_commands(commands::Registry& registry);

}  // namespace settings
