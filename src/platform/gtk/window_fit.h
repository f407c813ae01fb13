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
  int min_width = 0, min_height = 0;  // the spec's least size, no larger than the work area
  bool operator==(const Placement&) const = default;
};

// The place for a window of `spec` on a monitor whose work area is `work_area`: the spec's size (or the work
// area's when the spec names none) shrunk to fit, centred on the work area. An empty work area (unknown) keeps
// the spec's size and leaves the position at the work area's origin.
Placement place(const window_host::WindowSpec& spec, const Rect& work_area);

}  // namespace window_fit
