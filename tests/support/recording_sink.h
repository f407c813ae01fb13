// An event sink for tests: keeps every payload in arrival order and lets a test wait for them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/events.h"

namespace testkit {

class RecordingSink final : public events::EventSink {
 public:
  void emit_app_server_event(events::AppServerEvent event) override;
  void emit_terminal_output(const events::TerminalOutput& output) override;

  std::vector<events::AppServerEvent> app_server_events() const;
  std::vector<events::TerminalOutput> terminal_outputs() const;

  // Wait until at least `count` payloads of that kind arrived; false on time-out.
  bool wait_for_app_server_events(std::size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_terminal_outputs(std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<events::AppServerEvent> app_server_events_;
  std::vector<events::TerminalOutput> terminal_outputs_;
};

}  // namespace testkit
