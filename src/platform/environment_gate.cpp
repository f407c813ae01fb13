/*
 * Blocks threads on a condition variable while a process-wide flag is held, except a thread that
 * has marked itself as the one completing the environment.
 */
#include "platform/environment_gate.h"

#include <condition_variable>
#include <mutex>

namespace process {

namespace {

struct EnvironmentGate {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
};

// A function-local static is built on first use, so calls during static initialization work too.
EnvironmentGate& environment_gate() {
  static EnvironmentGate gate;
  return gate;
}

thread_local bool t_completing_environment = false;

}  // namespace

void hold_environment() {
  std::lock_guard lock(environment_gate().mutex);
  environment_gate().held = true;
}

void release_environment() {
  auto& gate = environment_gate();
  {
    std::lock_guard lock(gate.mutex);
    gate.held = false;
  }
  gate.released.notify_all();
}

void completing_environment_on_this_thread() { t_completing_environment = true; }

void wait_for_environment() {
  if (t_completing_environment) return;
  auto& gate = environment_gate();
  std::unique_lock lock(gate.mutex);
  // The predicate covers spurious wake-ups and a release that came before the wait.
  gate.released.wait(lock, [&] { return !gate.held; });
}

}  // namespace process
