// window_host.h
// What stands in for the native windows and the application menu: an interface over the front end that shows
// the page (the WebKitGTK desktop in src/platform/gtk/, or a browser tab when the program runs headless), so that
// the window logic above it never names a toolkit and tests can put a double in.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace window_host {

// One web-view window of the page.
struct WindowSpec {
  std::string label;
  std::string page;  // path and query below the page's origin, e.g. "index.html?window=about"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool maximized = false;
};

// The theme a window's web content is told to use; none follows the system.
enum class Theme { Dark, Light };

// The native look of a window's frame and widgets.
enum class Appearance { Dark, Light, FollowSystem };

// Items whose action the front end carries out itself, with its own title and keys.
enum class Predefined {
  Services, Hide, HideOthers, Quit,
  CloseWindow,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  FullScreen,
  Minimize, Maximize,
};

struct MenuItem {
  enum class Kind { Action, Predefined, Separator, Submenu };
  Kind kind = Kind::Action;
  std::string id;     // Action: what the menu handler receives
  std::string title;  // Action and Submenu
  Predefined predefined = Predefined::Quit;
  std::vector<MenuItem> items;  // Submenu

  static MenuItem action(std::string id, std::string title) { return {Kind::Action, std::move(id), std::move(title)}; }
  static MenuItem builtin(Predefined which) { return {Kind::Predefined, {}, {}, which}; }
  static MenuItem separator() { return {Kind::Separator}; }
  static MenuItem submenu(std::string title, std::vector<MenuItem> items) {
    return {Kind::Submenu, {}, std::move(title), Predefined::Quit, std::move(items)};
  }
};

// The windows of the running front end. Every call may come from any thread; window work itself happens on the
// front end's main thread, and a call from another thread waits for it.
class Host {
 public:
  virtual ~Host() = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  // Opens a new window on the page; fails when one with that label exists.
  virtual Result<void> create(const WindowSpec& spec) = 0;
  // The theme the window's content is told to use (none: follow the system).
  virtual Result<void> set_theme(std::string_view label, std::optional<Theme> theme) = 0;
  // Hands `task` to the main thread and returns without waiting for it; fails when the main loop has stopped.
  virtual Result<void> post(std::function<void()> task) = 0;
  // Sets a window's native appearance; main thread only. A missing window is skipped.
  virtual void set_native_appearance(std::string_view label, Appearance appearance) = 0;
};

// A desktop front end: its windows plus the main loop that runs them.
class Desktop : public Host {
 public:
  // Runs the main loop on the thread that opened the desktop until quit() or until the main window closes.
  virtual void run() = 0;
  // Ends run(); callable from any thread, also before run() starts.
  virtual void quit() = 0;
};

struct DesktopOptions {
  std::string origin;  // "http://127.0.0.1:PORT", where the page is served
  std::string token;   // handed to the page before its scripts run; never part of a URL
  // Another address the page may show in a frame (never given the token): the page's old fixed address while it
  // carries over what it kept there; empty for none.
  std::string frame_origin;
  bool developer_tools = false;
  std::string main_label = "main";  // closing this window ends the main loop
  std::vector<MenuItem> menu;       // the menu bar of the main window
  // Called on the main thread with the id of a clicked Action item.
  std::function<void(std::string_view id)> on_menu;
};

// Opens the desktop front end, or fails (no display, no toolkit in this build).
using OpenDesktop = std::function<Result<std::shared_ptr<Desktop>>(DesktopOptions options)>;

// ---- The desktop module ----
// The WebKitGTK front end is a module beside the program (core/shared_module.h), loaded only when a window
// opens: the program itself links no toolkit, and a headless run maps none. Its entry, kDesktopEntry, is a
// DesktopEntry; kDesktopAbi changes with this header.
inline constexpr const char* kDesktopModule = "korvanth-desktop-gtk.so";
inline constexpr const char* kDesktopEntry = "korvanth_desktop_open";
inline constexpr unsigned kDesktopAbi = 2;
extern "C" {
using DesktopEntry = Desktop*(unsigned abi, const DesktopOptions* options, char* error, std::size_t error_size);
}

// Opens desktops through the module `file` (a relative name is taken beside the program), which the first call
// loads. When it is missing or broken, every call fails with the loader's text.
OpenDesktop module_desktop(std::string file = kDesktopModule);

}  // namespace window_host
