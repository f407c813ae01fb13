/*
 * Locates the sidecar executable and guards a running flag and the key that goes with it by one
 * mutex. start() trims the key before comparing it, and both fields are cleared together.
 */
#include "agents/sidecar.h"

#include <unistd.h>

#include <cerrno>

#include "core/utils.h"

namespace sidecar {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without the link, the bare name is returned, which is relative to the current directory.
  if (ec) return kExecutableName;
  return self.parent_path() / kExecutableName;
}

Result<void> KorvanthSidecar::start(const std::optional<std::string>& anthropic_api_key) {
  auto key = utils::trimmed_non_blank(anthropic_api_key);
  std::lock_guard lock(mutex_);
  if (running_ && started_key_ == key) return {};
  running_ = false;
  started_key_.reset();
  if (::access(executable_.c_str(), X_OK) != 0) return fail(utils::os_error_text(errno));
  // The sidecar's wire protocol is not part of this build: a present executable cannot be driven yet.
  return fail("Claude Code sidecar client is not built yet");
}

void KorvanthSidecar::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  started_key_.reset();
}

bool KorvanthSidecar::is_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace sidecar
