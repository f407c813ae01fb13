// The daemon's events and their fan-out: what agent servers publish goes, as a finished notification line,
// into one broadcast ring that the forwarder of every authenticated connection reads.
#pragma once
#include <memory>
#include <string>
#include <variant>

#include "core/events.h"
#include "bin/korvanth_daemon/queues.h"

namespace korvanth_daemon {

inline constexpr std::size_t kEventQueueCapacity = 2048;

struct DaemonEvent {
  std::variant<events::AppServerEvent, events::TerminalOutput> payload;
};

// The ring holds notification lines, built once when an event is published and shared by every reader.
using EventLine = std::shared_ptr<const std::string>;
using EventQueue = BroadcastQueue<EventLine>;

// {"method": "app-server-event" | "terminal-output", "params": payload} as one compact line with sorted keys.
std::string build_event_notification(const DaemonEvent& event);

// Publishes every event on the daemon's queue; never waits and never fails from the publisher's side.
class DaemonEventSink final : public events::EventSink {
 public:
  explicit DaemonEventSink(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  void emit_app_server_event(events::AppServerEvent event) override;
  void emit_terminal_output(const events::TerminalOutput& output) override;

 private:
  void publish(const DaemonEvent& event);
  std::shared_ptr<EventQueue> queue_;
};

}  // namespace korvanth_daemon
