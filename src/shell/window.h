// window.h
// The application's windows as the rest of the program sees them: the front end they live in (attached once it is
// open), the theme of the settings applied to a window, the application menu and what its own items do.
// Menu ids and texts are what the page and users know; keep them stable.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "api/app_handle.h"
#include "platform/window_host.h"
#include "core/result.h"

namespace window {

// Holds the front end once it is open. Until one is attached, or after it is detached, there are no windows.
class Windows {
 public:
  void attach(std::shared_ptr<window_host::Host> host);
  std::shared_ptr<window_host::Host> host() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<window_host::Host> host_;
};

// The windows of the program, the shell's part of the state.
Windows& windows(AppState& state);

// The front end of an application handle; null when it has none.
std::shared_ptr<window_host::Host> host_of(const api::AppHandle& app);

// What the settings' `theme` asks of a window's content ("dark", "light", else follow the system) and of its
// native frame ("dark", "system" follows the system, anything else is light). Case-sensitive.
std::optional<window_host::Theme> content_theme(std::string_view theme);
window_host::Appearance native_appearance(std::string_view theme);

// Sets the content theme of window `label`, then hands the native appearance to the main thread without waiting
// for it. Fails only when the main thread cannot take the task; a missing front end or window is no failure.
Result<void> apply_window_appearance(const std::shared_ptr<window_host::Host>& host, std::string_view label,
                                     std::string_view theme);

// Shows and focuses window `label`; false, doing nothing, when the front end has no such window.
bool bring_forward(window_host::Host& host, std::string_view label);

// A window of the application context, as the front end opens it.
window_host::WindowSpec spec_of(const api::WindowConfig& config);

// Ids of the program's own menu items.
inline constexpr std::string_view kMenuAbout = "about";
inline constexpr std::string_view kMenuCheckForUpdates = "check_for_updates";
inline constexpr std::string_view kMenuOpenSettings = "file_open_settings";
inline constexpr std::string_view kMenuAddWorkspace = "file_add_workspace";
// The Help menu's items: the same entries as the help menu at the foot of the page's sidebar, which acts on them
// (the page opens the feedback dialog, or the address through the link opener) when told by "menu-help".
inline constexpr std::string_view kMenuHelpFeedback = "help_feedback";
inline constexpr std::string_view kMenuHelpSettings = "help_settings";
inline constexpr std::string_view kMenuHelpChangelog = "help_changelog";
inline constexpr std::string_view kMenuHelpCommunity = "help_community";

// The menu bar: the application submenu titled `product_name`, then File, Edit, View, Window and Help; Help lists
// Feedback and Settings, then Changelog and Join Discord where `help` names their addresses.
std::vector<window_host::MenuItem> application_menu(std::string_view product_name, const api::HelpLinks& help);

// Emits `event` with a null payload to every page; a failure is ignored.
void emit_menu_event(const api::AppHandle& app, std::string_view event);

// What a click on one of the program's own items does. Runs on the main thread; every failure is ignored.
void handle_menu_event(const api::AppHandle& app, const api::WindowConfig& about_window, std::string_view id);

// The front end of a headless run: the page is a browser tab, which counts as the "main" window while
// `page_connected` says a page is listening for events. It has no native windows to create, show or theme.
std::shared_ptr<window_host::Host> browser_host(std::function<bool()> page_connected);

}  // namespace window
