// One program per data folder: each program that reads and rewrites the stores of a data folder holds an
// exclusive lock on "<folder>/korvanth.lock" for its whole life, so that a second one never works from its own
// copy of the stores and overwrites the first one's writes. The holder writes who it is into the file (its
// pid and its address) for the second start to name it. The lock goes with the process, however it ends.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace data_folder_lock {

inline constexpr std::string_view kFileName = "korvanth.lock";

class Lock {
 public:
  // Takes the lock of `dir` (which must exist) and records `holder` ("korvanth (pid 12)") in it. Fails with
  // "Korvanth is already running with the data folder <dir>: <what the holder recorded>. Use that one, or stop it
  // first.", or with the operating system's error text.
  static Result<std::unique_ptr<Lock>> take(const std::filesystem::path& dir, std::string_view holder);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Replaces what the file says about the holder (once its address is known).
  void describe(std::string_view holder);

 private:
  explicit Lock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace data_folder_lock
