#include "shell/settings.h"

#include "api/commands.h"
#include "api/event_sink.h"
#include "core/json_read.h"
#include "core/limits.h"
#include "core/storage.h"
#include "shell/window.h"

namespace settings {

types::AppSettings get_app_settings(const api::AppHandle& app, std::string_view window) {
  types::AppSettings current = app.state->settings_copy();
  (void)window::apply_window_appearance(window::host_of(app), window, current.theme);
  return current;
}

namespace {

// Far past any value set by hand (a set-up command script is the longest): each text of the settings, at any depth.
constexpr std::size_t kMaxSettingText = 65'536;

Result<void> check_texts(const json_read::ordered_json& value, const std::string& key) {
  if (value.is_string()) return limits::check_length("Setting " + key, value.get_ref<const std::string&>(), kMaxSettingText);
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (auto checked = check_texts(member, key.empty() ? name : key + "." + name); !checked) return checked;
    }
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto checked = check_texts(element, key); !checked) return checked;
    }
  }
  return {};
}

}  // namespace

Result<types::AppSettings> update_app_settings(const api::AppHandle& app, std::string_view window,
                                               types::AppSettings settings) {
  if (auto checked = check_texts(json_read::to_json(settings), ""); !checked) return fail(checked.error());
  AppState& state = *app.state;
  // Held across the write and the change in memory, so that of two overlapping updates the file and the memory
  // keep the same one.
  auto store = storage::lock_store(state.settings_path);
  if (auto written = storage::write_settings(state.settings_path, settings); !written) return fail(written.error());
  std::lock_guard lock(state.settings_mutex);
  state.settings = settings;
  (void)window::apply_window_appearance(window::host_of(app), window, settings.theme);
  // Emitted under the settings lock: a reader waiting for it sees the new value only after the pages were told.
  if (app.events) app.events->emit("app-settings-changed", json_read::to_json(settings));
  return settings;
}

void register_commands(commands::Registry& registry) {
  // Reads memory only: answered at once on the network thread.
  registry.add("get_app_settings",
               commands::body([](commands::Call& call) { return get_app_settings(call.app, call.window); }),
               commands::RunOn::Inline);
  registry.add("update_app_settings",
               commands::body([](commands::Call& call, types::AppSettings& value) {
                 return update_app_settings(call.app, call.window, std::move(value));
               }, commands::required<types::AppSettings>("settings")));
}

}  // namespace settings
