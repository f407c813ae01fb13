// Small pieces the benchmark programs share.
#pragma once
#include <filesystem>
#include <system_error>

namespace bench_support {

// A generated folder, removed with its contents when the program ends.
struct RemovedAtExit {
  std::filesystem::path path;
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace bench_support
