/*
 * Turns events into a name and a payload writer and passes them to the attached target. Each emit
 * method ends in publish, which calls the target under the same lock that attach takes to replace
 * it.
 */
#include "api/event_sink.h"

namespace event_sink {

void WebviewEventSink::attach(Publish publish) {
  std::lock_guard lock(mutex_);
  publish_ = std::move(publish);
}

void WebviewEventSink::emit_app_server_event(events::AppServerEvent event) {
  emit_text(events::kAppServerEventName, events::payload_text(event));
}

void WebviewEventSink::emit_terminal_output(const events::TerminalOutput& output) {
  publish(events::kTerminalOutputEventName, [&output](std::string& out) { events::append_payload(out, output); });
}

void WebviewEventSink::emit(std::string_view event, const json_read::ordered_json& payload) {
  emit_text(event, json_read::compact(payload));
}

void WebviewEventSink::emit(std::string_view event, const json_read::json& payload) {
  emit_text(event, json_read::compact(payload));
}

void WebviewEventSink::emit_text(std::string_view event, std::string_view payload_json) {
  // The writer holds only a view of the caller's text, so a target must run it before returning
  // and not keep it for later.
  publish(event, [payload_json](std::string& out) { out.append(payload_json); });
}

// The lock keeps the order of one publisher's events and guards the target; publishing itself only queues.
void WebviewEventSink::publish(std::string_view event, const WritePayload& write_payload) {
  std::lock_guard lock(mutex_);
  if (publish_) publish_(event, write_payload);
}

}  // namespace event_sink
