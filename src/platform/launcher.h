// Opening a path in another desktop application: what stands in for macOS's "open -a APP PATH".
// Only the applications of a fixed table can be started, each through the desktop's own launcher
// (gtk-launch with the application's desktop entry, xdg-open for the file manager); the caller names an
// application, never a program.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace launcher {

// Runs a launcher command line to its end. Tests swap in a double that records the command.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts argv[0] (looked up on PATH) with the rest as its arguments, waits for it, and answers its exit
  // status (-1 when a signal ended it); fails with the system's text when it cannot be started.
  virtual Result<int> run(const std::vector<std::string>& argv) = 0;
};

// The real one: a non-interactive child process.
class DesktopLauncher final : public Launcher {
 public:
  Result<int> run(const std::vector<std::string>& argv) override;
};

// The command that opens `path` in `app`, one of the application names the page offers: "Finder" (the file
// manager), "Visual Studio Code", "Cursor", "Zed"; fails for an application outside the table. The file manager
// opens the folder itself, or the folder that holds a file.
Result<std::vector<std::string>> open_command(std::string_view app, std::string_view path);

}  // namespace launcher
