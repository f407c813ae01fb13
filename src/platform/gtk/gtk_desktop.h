// gtk_desktop.h
// The desktop front end on Linux: GTK 3 windows, each holding a WebKitGTK view of the page served on the loopback
// bridge, with the application menu as a menu bar of the main window. The page's token is handed to it by a
// script that runs before the page's own (as `window.__KORVANTH_TOKEN__`), only on the bridge's origin, and never
// appears in a URL. The views cannot leave that origin. This header names no GTK type, so that nothing above the
// platform layer depends on the toolkit. The program reaches it only through the desktop module
// (gtk_module.cpp, window_host::module_desktop); the tests link it directly.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/window_fit.h"
#include "platform/window_host.h"
#include "core/result.h"

namespace gtk_desktop {

// Opens the display and prepares the main loop on the calling thread; fails when there is no display. Windows
// are opened with create().
Result<std::unique_ptr<window_host::Desktop>> make(window_host::DesktopOptions options);
Result<std::shared_ptr<window_host::Desktop>> open(window_host::DesktopOptions options);

// Hooks for tests; main thread only, `desktop` must come from open().
namespace testing {
// Clicks the menu item with that id, as a user does.
Result<void> activate_menu_item(window_host::Desktop& desktop, std::string_view id);
// The menu bar as text: one line per item, indented by depth; separators are "---", Action items end in " [id]".
std::string menu_outline(window_host::Desktop& desktop);
// Labels of the open windows, sorted.
std::vector<std::string> window_labels(window_host::Desktop& desktop);
// The address the window's view shows.
std::string window_uri(window_host::Desktop& desktop, std::string_view label);
// Where the window is on the screen and its size, as the toolkit knows it.
window_fit::Rect window_frame(window_host::Desktop& desktop, std::string_view label);
// The work area of the monitor that new windows open on.
window_fit::Rect screen_work_area();
// Closes the connection to the display (before a test's display server ends); GTK is unusable afterwards.
void close_display();
// True when the dark variant of the toolkit's theme is asked for.
bool prefers_dark();
// Runs the main loop's pending work, waiting up to `limit` for more when there is none.
void run_pending(std::chrono::milliseconds limit = std::chrono::milliseconds(0));
// Runs `script` in the window's page and gives its value as text, running the main loop meanwhile.
Result<std::string> evaluate(window_host::Desktop& desktop, std::string_view label, const std::string& script,
                             std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace gtk_desktop
