/*
 * Keeps three pieces of process-wide state, each behind a mutex of its own: the log sink, the
 * count of running tasks and a weak pointer to the account. Detached tasks report their exceptions
 * through the log, and the token and settings questions both go through the account lookup, so an
 * expired state answers like no account.
 */
#include "sync/cloud_runtime.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "api/state.h"
#include "sync/product_api.h"

namespace cloud_runtime {

namespace {

std::mutex log_mutex;
LogSink log_sink;

std::mutex tasks_mutex;
std::condition_variable tasks_done;
std::size_t running_tasks = 0;

std::mutex account_mutex;
std::weak_ptr<AppState> installed_account;

}  // namespace

void log(Level level, std::string_view target, std::string_view line) {
  // Held while the sink runs, so a sink must not log or replace the sink itself: the mutex is not
  // recursive.
  std::lock_guard lock(log_mutex);
  if (log_sink) {
    log_sink(level, target, line);
    return;
  }
  fmt::print(stderr, "[{}] {}{}\n", target, level == Level::Warning ? "warning: " : "", line);
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(log_mutex);
  return std::exchange(log_sink, std::move(sink));
}

void spawn(std::function<void()> work) {
  {
    std::lock_guard lock(tasks_mutex);
    // Counted before the thread exists, so a wait that begins right after this call already sees
    // the task.
    ++running_tasks;
  }
  std::thread([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& error) {
      log(Level::Warning, "cloud", fmt::format("background task failed: {}", error.what()));
    }
    std::lock_guard lock(tasks_mutex);
    if (--running_tasks == 0) tasks_done.notify_all();
  }).detach();
}

void wait_idle() {
  std::unique_lock lock(tasks_mutex);
  tasks_done.wait(lock, [] { return running_tasks == 0; });
}

std::shared_ptr<AppState> account() {
  std::lock_guard lock(account_mutex);
  // The shared pointer keeps the state alive for as long as the caller holds it.
  return installed_account.lock();
}

std::optional<Result<std::string>> access_token() {
  auto state = account();
  if (!state) return std::nullopt;
  return product_api::cloud_access_token(*state);
}

bool enabled() {
  auto state = account();
  if (!state) return false;
  std::lock_guard lock(state->settings_mutex);
  return state->settings.cloud_enabled;
}

void install_account(const std::shared_ptr<AppState>& state) {
  std::lock_guard lock(account_mutex);
  installed_account = state;
}

}  // namespace cloud_runtime
