// Small pieces the benchmark programs share.
#pragma once
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace bench_support {

// A generated folder, removed with its contents when this holder ends (for a static one, when the
// program ends). Not copyable: a copy would remove the folder while the original still uses it.
struct RemovedAtExit {
  explicit RemovedAtExit(std::filesystem::path folder) : path(std::move(folder)) {}
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }

  std::filesystem::path path;
};

// A new empty folder "<prefix>XXXXXX" (mkdtemp) in the system's temporary folder, held for removal.
// The program ends when the folder cannot be made.
inline RemovedAtExit make_temp_dir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return RemovedAtExit(std::filesystem::path(pattern));
}

}  // namespace bench_support
