// The desktop program: hands a URL of its own scheme to the running instance (`--open-url URL`), or takes PATH
// from the user's login shell and runs the application, in desktop windows when this build has them.
#include <string>
#include <vector>

#include "app_shell.h"
#include "lib.h"
#include "platform/process.h"
#ifdef KORVANTH_HAVE_GTK
#include "platform/gtk/gtk_desktop.h"
#endif

int main(int argc, char** argv) {
  process::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  if (auto context = lib::build_context()) {
    if (auto status = app_shell::forward_open_url(*context, args)) return *status;
  }
  std::vector<char*> kept;
  for (auto& arg : args) kept.push_back(arg.data());
  kept.push_back(nullptr);
  app_shell::remember_arguments(static_cast<int>(args.size()), kept.data());
  lib::import_login_shell_path();
#ifdef KORVANTH_HAVE_GTK
  return lib::run(static_cast<int>(args.size()), kept.data(), gtk_desktop::open);
#else
  return lib::run(static_cast<int>(args.size()), kept.data());
#endif
}
