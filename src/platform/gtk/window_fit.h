// window_fit.h
// Where a new window goes on the screen: never larger than the work area of the monitor it opens on (the screen
// less its panels and docks), and placed on it, so that no part of the page, its title bar or its menu starts out
// of reach on a small screen. Names no GTK type, so that the rule is tested without a display.
#pragma once

#include "platform/window_host.h"

namespace window_fit {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Placement {
  Rect frame;                        // position and size to open at
  int min_width = 0, min_height = 0;  // the least size asked, no larger than the work area
  bool operator==(const Placement&) const = default;
};

// The place for a window asked as `asked` on a monitor whose work area is `work_area`: the size asked (or the
// work area's when none is asked) shrunk to fit, centred on the work area. An empty work area (unknown) keeps
// the size asked and leaves the position at the work area's origin.
Placement place(const window_host::WindowSpec& asked, const Rect& work_area);

}  // namespace window_fit
