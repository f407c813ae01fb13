/*
 * Stores each payload under one mutex and wakes the waiting tests after releasing it. Both kinds
 * share a condition variable, so a waiter may wake for the other kind and checks its own count
 * again. Readers get copies, which later events do not change.
 */
#include "support/recording_sink.h"

namespace testkit {

void RecordingSink::emit_app_server_event(events::AppServerEvent event) {
  {
    std::lock_guard lock(mutex_);
    app_server_events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void RecordingSink::emit_terminal_output(const events::TerminalOutput& output) {
  {
    std::lock_guard lock(mutex_);
    terminal_outputs_.push_back(output);
  }
  changed_.notify_all();
}

std::vector<events::AppServerEvent> RecordingSink::app_server_events() const {
  std::lock_guard lock(mutex_);
  return app_server_events_;
}

std::vector<events::TerminalOutput> RecordingSink::terminal_outputs() const {
  std::lock_guard lock(mutex_);
  return terminal_outputs_;
}

bool RecordingSink::wait_for_app_server_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count is checked before sleeping, so payloads that came earlier satisfy the wait at once.
  return changed_.wait_for(lock, timeout, [&] { return app_server_events_.size() >= count; });
}

bool RecordingSink::wait_for_terminal_outputs(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return terminal_outputs_.size() >= count; });
}

}  // namespace testkit
