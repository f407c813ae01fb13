// The desktop module's one exported entry (window_host::kDesktopEntry): the program loads this shared object when
// a window opens and calls the entry by its C name. Nothing else of the module is visible outside it.
#include <type_traits>

#include "platform/gtk/gtk_desktop.h"
#include "core/shared_module.h"
#include "platform/window_host.h"

extern "C" __attribute__((visibility("default"))) window_host::Desktop* korvanth_desktop_open(
    unsigned abi, const window_host::DesktopOptions* options, char* error, std::size_t error_size) {
  static_assert(std::is_same_v<decltype(korvanth_desktop_open), window_host::DesktopEntry>);
  return shared_module::answer(abi, window_host::kDesktopAbi, error, error_size,
                               [&] { return gtk_desktop::make(*options); });
}
