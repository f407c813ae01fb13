/*
 * Fits a requested window into a work area: it picks a size, caps it, then centres the result.
 */
#include "platform/gtk/window_fit.h"

#include <algorithm>

namespace window_fit {

namespace {
// At most `limit` when a limit is known (above zero).
int at_most(int value, int limit) { return limit > 0 ? std::min(value, limit) : value; }
}  // namespace

Placement place(const window_host::WindowSpec& spec, const Rect& work_area) {
  Placement placement;
  int width = spec.width > 0 ? spec.width : work_area.width;
  int height = spec.height > 0 ? spec.height : work_area.height;
  placement.frame.width = at_most(width, work_area.width);
  placement.frame.height = at_most(height, work_area.height);
  placement.min_width = at_most(spec.min_width, work_area.width);
  placement.min_height = at_most(spec.min_height, work_area.height);
  // On an area 1920 wide starting at x 100, a window 800 wide opens at 100 + 560 = 660. With an
  // area width of 0 the difference is negative, and max keeps the origin.
  placement.frame.x = work_area.x + std::max(0, (work_area.width - placement.frame.width) / 2);
  placement.frame.y = work_area.y + std::max(0, (work_area.height - placement.frame.height) / 2);
  return placement;
}

}  // namespace window_fit
