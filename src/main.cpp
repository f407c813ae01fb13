// The desktop program: takes PATH from the user's login shell, then runs the application.
#include "lib.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  process::ignore_sigpipe();
  lib::import_login_shell_path();
  return lib::run(argc, argv);
}
