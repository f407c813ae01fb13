// The client of the Claude Code sidecar, `korvanth-sidecar`, the Node executable shipped beside the program.
// This is the start-up form: the client is created stopped and knows where its executable lives; its
// protocol (requests, replies, the output reader) is built by the Claude Code backend on top of it.
// Its operations take only their own locks, never one of the application state.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"

namespace sidecar {

inline constexpr const char* kExecutableName = "korvanth-sidecar";

// Where the sidecar executable is expected: beside the running program.
std::filesystem::path executable_path();

class KorvanthSidecar {
 public:
  // Stopped: no child process, no started key, nothing pending.
  KorvanthSidecar() = default;
  explicit KorvanthSidecar(std::filesystem::path executable) : executable_(std::move(executable)) {}

  // Starts the sidecar with the Anthropic key (trimmed; blank counts as none). Fails with the text of the
  // failed start; the client then stays stopped.
  Result<void> start(const std::optional<std::string>& anthropic_api_key);
  // Forgets the started key; never fails.
  void stop();
  bool is_running() const;

 private:
  std::filesystem::path executable_ = executable_path();
  mutable std::mutex mutex_;
  bool running_ = false;
  std::optional<std::string> started_key_;
};

}  // namespace sidecar
