// Events to the web page. `WebviewEventSink` is the desktop program's event sink: agent sessions and terminals
// publish through it ("app-server-event", "terminal-output"), and every other subsystem emits its own named
// events through `emit`. Each event goes to every open page. Delivery is fire-and-forget: before the page
// connection is attached, or when a page cannot take it, the event is dropped, and the publisher never waits.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/json_read.h"

namespace event_sink {

// Appends one event's payload, as compact JSON text, to `out`.
using WritePayload = std::function<void(std::string& out)>;
// Delivers one event to every page: the name, and the payload written by `write_payload` straight into what
// goes out (Server::publish of the loopback bridge), so that a large payload is written only once.
using Publish = std::function<void(std::string_view event, const WritePayload& write_payload)>;

class WebviewEventSink final : public events::EventSink {
 public:
  WebviewEventSink() = default;
  explicit WebviewEventSink(Publish publish) : publish_(std::move(publish)) {}

  // Where events go from now on (the loopback bridge once it serves).
  void attach(Publish publish);

  void emit_app_server_event(events::AppServerEvent event) override;
  void emit_terminal_output(const events::TerminalOutput& output) override;

  // Any named event to every page, e.g. emit("app-settings-changed", json_read::to_json(settings)).
  void emit(std::string_view event, const json_read::ordered_json& payload);
  void emit(std::string_view event, const json_read::json& payload);
  void emit_text(std::string_view event, std::string_view payload_json);

 private:
  void publish(std::string_view event, const WritePayload& write_payload);

  std::mutex mutex_;
  Publish publish_;
};

}  // namespace event_sink
