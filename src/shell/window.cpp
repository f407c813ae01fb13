/*
 * Links the rest of the program to the front end that holds its windows. The host sits in the
 * application state behind a mutex, and callers fetch it for each action, doing without when there
 * is none. Themes reach a window as a task posted to the host, while menu clicks turn into events
 * for the pages or into windows brought forward or created. A headless run uses a host of its own
 * that stands for a browser page and has no native windows.
 */
#include "shell/window.h"

#include <fmt/format.h>

#include "api/event_sink.h"
#include "shell/settings_window.h"

namespace window {

using window_host::Appearance;
using window_host::MenuItem;
using window_host::Predefined;
using window_host::Theme;

// Replaces whatever host was attached before; a null pointer detaches it.
void Windows::attach(std::shared_ptr<window_host::Host> host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

// The answer is a shared copy, so a caller's host stays alive after the lock is released, even
// when another thread detaches it meanwhile.
std::shared_ptr<window_host::Host> Windows::host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

Windows& windows(AppState& state) { return state.part<Windows>(); }

std::shared_ptr<window_host::Host> host_of(const api::AppHandle& app) {
  return app.state ? windows(*app.state).host() : nullptr;
}

// The two theme readings differ for unknown text: "Dark" with a capital gives no content theme
// here, so the content follows the system, but gives a light frame in native_appearance. "system"
// makes both follow the system.
std::optional<Theme> content_theme(std::string_view theme) {
  if (theme == "dark") return Theme::Dark;
  if (theme == "light") return Theme::Light;
  return std::nullopt;
}

Appearance native_appearance(std::string_view theme) {
  if (theme == "dark") return Appearance::Dark;
  if (theme == "system") return Appearance::FollowSystem;
  return Appearance::Light;
}

// The label is copied and both themes are worked out before posting, because the task may run
// after the caller's string views have ended.
Result<void> apply_window_appearance(const std::shared_ptr<window_host::Host>& host, std::string_view label,
                                     std::string_view theme) {
  if (!host) return {};
  // Handed to the main loop without waiting for it, so that reading the settings never waits on the window. The
  // native part runs after the theme, so it decides how the window ends up.
  // The task holds the host weakly: a host keeps its queued tasks, and a front end that has gone needs no theme.
  return host->post([weak = std::weak_ptr(host), label = std::string(label), theme = content_theme(theme),
                     appearance = native_appearance(theme)] {
    // The lock keeps the host alive for both calls; when it is already gone the task does nothing.
    if (auto alive = weak.lock()) {
      (void)alive->set_theme(label, theme);
      alive->set_native_appearance(label, appearance);
    }
  });
}

bool bring_forward(window_host::Host& host, std::string_view label) {
  if (!host.has_window(label)) return false;
  (void)host.show(label);
  (void)host.focus(label);
  // True means that the window exists: the results of showing and focusing it are dropped, so
  // either may have failed.
  return true;
}

window_host::WindowSpec spec_of(const api::WindowConfig& config) {
  return {.label = config.label,
          .page = config.page,
          .title = config.title,
          .width = config.width,
          .height = config.height,
          .min_width = config.min_width,
          .min_height = config.min_height,
          .maximized = config.maximized};
}

// Builds the whole menu bar as values, without touching a host. The ids given to the action items
// are the ones handle_menu_event compares against, so an item added here needs a branch there; the
// built-in items carry no id of the program's.
std::vector<MenuItem> application_menu(std::string_view product_name, const api::HelpLinks& help) {
  std::string name(product_name);
  std::vector<MenuItem> help_items{MenuItem::action(std::string(kMenuHelpFeedback), "Feedback..."),
                                   MenuItem::action(std::string(kMenuHelpSettings), "Settings...")};
  // The separator goes in only when a link follows it: with just a changelog address the list is
  // Feedback, Settings, separator, Changelog, and with neither address it ends at Settings.
  if (!help.changelog_url.empty() || !help.community_url.empty()) help_items.push_back(MenuItem::separator());
  if (!help.changelog_url.empty()) help_items.push_back(MenuItem::action(std::string(kMenuHelpChangelog), "Changelog"));
  if (!help.community_url.empty()) help_items.push_back(MenuItem::action(std::string(kMenuHelpCommunity), "Join Discord"));
  return {
      MenuItem::submenu(name, {MenuItem::action(std::string(kMenuAbout), fmt::format("About {}", name)),
                               MenuItem::action(std::string(kMenuCheckForUpdates), "Check for Updates..."),
                               MenuItem::action(std::string(kMenuOpenSettings), "Settings..."),
                               MenuItem::separator(),
                               MenuItem::builtin(Predefined::Services),
                               MenuItem::separator(),
                               MenuItem::builtin(Predefined::Hide),
                               MenuItem::builtin(Predefined::HideOthers),
                               MenuItem::separator(),
                               MenuItem::builtin(Predefined::Quit)}),
      MenuItem::submenu("File", {MenuItem::action(std::string(kMenuAddWorkspace), "Add Repository..."),
                                 MenuItem::separator(), MenuItem::builtin(Predefined::CloseWindow)}),
      MenuItem::submenu("Edit", {MenuItem::builtin(Predefined::Undo), MenuItem::builtin(Predefined::Redo),
                                 MenuItem::separator(), MenuItem::builtin(Predefined::Cut),
                                 MenuItem::builtin(Predefined::Copy), MenuItem::builtin(Predefined::Paste),
                                 MenuItem::builtin(Predefined::SelectAll)}),
      MenuItem::submenu("View", {MenuItem::builtin(Predefined::FullScreen)}),
      MenuItem::submenu("Window", {MenuItem::builtin(Predefined::Minimize), MenuItem::builtin(Predefined::Maximize),
                                   MenuItem::separator(), MenuItem::builtin(Predefined::CloseWindow)}),
      MenuItem::submenu("Help", std::move(help_items)),
  };
}

void emit_menu_event(const api::AppHandle& app, std::string_view event) {
  if (app.events) app.events->emit(event, json_read::json(nullptr));
}

// Chooses by id, and an id that matches no branch does nothing. The two settings items, in the
// application menu and under Help, share one path.
void handle_menu_event(const api::AppHandle& app, const api::WindowConfig& about_window, std::string_view id) {
  if (id == kMenuAbout) {
    auto host = host_of(app);
    // An About window that is already open is brought forward instead of opening a second one;
    // creation is reached only when a host is attached and has no window with that label.
    if (!host || bring_forward(*host, about_window.label)) return;
    (void)host->create(spec_of(about_window));
  } else if (id == kMenuCheckForUpdates) {
    emit_menu_event(app, "updater-check");
  } else if (id == kMenuAddWorkspace) {
    emit_menu_event(app, "menu-add-workspace");
  } else if (id == kMenuOpenSettings || id == kMenuHelpSettings) {
    (void)settings_window::show_settings_window(app, std::nullopt);
  } else if (id == kMenuHelpFeedback || id == kMenuHelpChangelog || id == kMenuHelpCommunity) {
    // The three Help entries share one event and differ only in this payload, so "help_changelog"
    // is sent as "changelog".
    const std::string_view entry = id == kMenuHelpFeedback ? "feedback" : id == kMenuHelpChangelog ? "changelog" : "community";
    if (app.events) app.events->emit("menu-help", json_read::json(std::string(entry)));
  }
}

namespace {

// Showing, focusing and theming succeed without doing anything, so callers need no separate path
// for a headless run. Creating a window is the one call that fails.
class BrowserHost final : public window_host::Host {
 public:
  explicit BrowserHost(std::function<bool()> page_connected) : page_connected_(std::move(page_connected)) {}

  // Asked afresh on each call, so "main" comes and goes with the page's connection; for other
  // labels the function is not called. It must hold a callable, since calling an empty
  // std::function throws.
  bool has_window(std::string_view label) override { return label == "main" && page_connected_(); }
  Result<void> show(std::string_view) override { return {}; }
  Result<void> focus(std::string_view) override { return {}; }
  Result<void> create(const window_host::WindowSpec& spec) override {
    return fail(fmt::format("cannot open window {} without a display", spec.label));
  }
  Result<void> set_theme(std::string_view, std::optional<Theme>) override { return {}; }
  Result<void> post(std::function<void()> task) override {
    // Runs on the caller's thread before post returns, so locks the caller holds are still held.
    // The settings update posts its theme task under the settings lock, so such a task must not
    // take that lock.
    task();
    return {};
  }
  void set_native_appearance(std::string_view, Appearance) override {}

 private:
  std::function<bool()> page_connected_;
};

}  // namespace

std::shared_ptr<window_host::Host> browser_host(std::function<bool()> page_connected) {
  return std::make_shared<BrowserHost>(std::move(page_connected));
}

}  // namespace window
