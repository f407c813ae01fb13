// The desktop program: hands a URL of its own scheme to the running instance (`--open-url URL`), or takes PATH
// from the user's login shell (in the background: children wait for it) and runs the application, in desktop
// windows when this build has them (through the desktop module beside the program).
#include <string>
#include <vector>

#include "shell/app_shell.h"
#include "shell/lib.h"
#include "platform/allocator.h"
#include "platform/process.h"
#include "platform/window_host.h"

int main(int argc, char** argv) {
  process::ignore_sigpipe();
  allocator::use_program_settings();
  std::vector<std::string> args(argv, argv + argc);
  if (auto context = api::build_context()) {
    if (auto status = app_shell::forward_open_url(*context, args)) return *status;
  }
  app_shell::remember_arguments(args);
  app_shell::adopt_handover();
  lib::start_login_shell_path_import();
#ifdef KORVANTH_DESKTOP_MODULE
  // The window toolkit is loaded only when a window opens: a headless run never maps it.
  const window_host::OpenDesktop open_desktop = window_host::module_desktop();
#else
  const window_host::OpenDesktop open_desktop;  // no desktop windows in this build: serve the page for a browser
#endif
  return lib::run(args, open_desktop);
}
