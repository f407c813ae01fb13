/*
 * Binds a module's file name into a callable that makes desktops from it.
 */
#include "platform/window_host.h"

#include <utility>

#include "core/shared_module.h"

namespace window_host {

OpenDesktop module_desktop(std::string file) {
  return [file = std::move(file)](DesktopOptions options) -> Result<std::shared_ptr<Desktop>> {
    // The pointer is good only during this call, as `options` is its parameter.
    auto made = shared_module::make<Desktop>(file, kDesktopEntry, kDesktopAbi, &std::as_const(options));
    if (!made) return fail(made.error());
    return std::shared_ptr<Desktop>(std::move(*made));
  };
}

}  // namespace window_host
