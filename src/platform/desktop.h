// desktop.h
// What stands in for the desktop's own services: opening a URL or folder with the user's default
// application (xdg-open) and the native open dialogs (zenity). Each is an interface so that tests and
// other front ends can swap it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `target` (a URL or an absolute path) to the default application and returns without
  // waiting for it. The caller has already decided that `target` may be opened.
  virtual Result<void> open(const std::string& target) = 0;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // One directory; nullopt when cancelled.
  virtual Result<std::optional<std::string>> pick_folder() = 0;
  // Any number of files matching the extensions (without dots), under a filter named `filter_name`;
  // empty when cancelled.
  virtual Result<std::vector<std::string>> pick_files(const std::string& filter_name,
                                                      const std::vector<std::string>& extensions) = 0;
};

// xdg-open, started in a session of its own (a browser it starts may run for hours).
std::unique_ptr<Opener> system_opener();

// zenity's file selection on the current display.
std::unique_ptr<FileDialogs> system_file_dialogs();

}  // namespace desktop
