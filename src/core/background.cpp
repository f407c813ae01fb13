#include "core/background.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace background {

namespace {

struct Count {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
};

// Never destroyed: a task may still hold it while the program's static objects go.
Count& count() {
  static Count* shared = new Count;
  return *shared;
}

}  // namespace

void start(std::function<void()> task) {
  Count& shared = count();
  {
    std::lock_guard lock(shared.mutex);
    ++shared.running;
  }
  try {
    std::thread([&shared, task = std::move(task)]() mutable {
      try {
        task();
      } catch (const std::exception& e) {
        fmt::print(stderr, "[background] task failed: {}\n", e.what());
      }
      task = nullptr;  // whatever it holds goes before the task counts as done
      std::lock_guard lock(shared.mutex);
      --shared.running;
      shared.changed.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(shared.mutex);
    --shared.running;
    throw;
  }
}

bool wait_idle_for(std::chrono::milliseconds limit) {
  Count& shared = count();
  std::unique_lock lock(shared.mutex);
  return shared.changed.wait_for(lock, limit, [&] { return shared.running == 0; });
}

}  // namespace background
