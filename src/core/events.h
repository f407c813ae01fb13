// The two payloads that stream from agent sessions and terminals to the user interface, and the sink they
// are published through. Publishers know only the sink, so the same session code serves the desktop
// program (whose sink feeds the web view) and the daemon (whose sink feeds its clients).
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "core/json_read.h"

namespace events {

inline constexpr std::string_view kAppServerEventName = "app-server-event";
inline constexpr std::string_view kTerminalOutputEventName = "terminal-output";

// One message of a workspace's agent. Objects inside `message` are generic maps: written with sorted keys.
struct AppServerEvent {
  std::string workspace_id;  // written as "workspace_id"
  json_read::json message;
  bool operator==(const AppServerEvent&) const = default;
};

// One piece of a terminal's output, already decoded as UTF-8 (invalid bytes replaced by U+FFFD).
struct TerminalOutput {
  std::string workspace_id;
  std::string terminal_id;
  std::string data;
  bool operator==(const TerminalOutput&) const = default;
};

// Where publishers put their payloads. Implementations are called from many threads at once, keep the
// order of each caller's events, never block for a receiver, and drop what cannot be delivered: publishing
// never fails from the publisher's side.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit_app_server_event(AppServerEvent event) = 0;
  // The sink reads `output` during the call only: the terminal keeps the text it published.
  virtual void emit_terminal_output(const TerminalOutput& output) = 0;
};

// The handle publishers hold: copies are cheap and all deliver to the same sink.
using SharedEventSink = std::shared_ptr<EventSink>;

// The compact JSON payload texts.
std::string payload_text(const AppServerEvent& event);
std::string payload_text(const TerminalOutput& output);
// Appends the payload text of `output` to `out`, for a sink that writes it straight into what it sends.
void append_payload(std::string& out, const TerminalOutput& output);

}  // namespace events

JSON_READ_TYPE(events::AppServerEvent);
JSON_READ_TYPE(events::TerminalOutput);
