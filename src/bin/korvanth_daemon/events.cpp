/*
 * Turns each event into one finished JSON line and puts it on the broadcast queue. Both emit
 * methods go through the private publish, so the line is built on the publisher's thread before
 * any forwarder sees it.
 */
#include "bin/korvanth_daemon/events.h"

#include "bin/korvanth_daemon/protocol.h"

namespace korvanth_daemon {

using json = nlohmann::json;

std::string build_event_notification(const DaemonEvent& event) {
  json notification;
  if (const auto* app = std::get_if<events::AppServerEvent>(&event.payload)) {
    notification = {{"method", events::kAppServerEventName},
                    {"params", {{"message", app->message}, {"workspace_id", app->workspace_id}}}};
  } else {
    // Relies on the variant having just two alternatives: with a third, std::get would throw here.
    // The key spelling differs too, `workspaceId` here but `workspace_id` above.
    const auto& output = std::get<events::TerminalOutput>(event.payload);
    notification = {{"method", events::kTerminalOutputEventName},
                    {"params",
                     {{"data", output.data}, {"terminalId", output.terminal_id}, {"workspaceId", output.workspace_id}}}};
  }
  return write_line(notification);
}

void DaemonEventSink::emit_app_server_event(events::AppServerEvent event) {
  publish(DaemonEvent{std::move(event)});
}

void DaemonEventSink::emit_terminal_output(const events::TerminalOutput& output) {
  publish(DaemonEvent{output});
}

void DaemonEventSink::publish(const DaemonEvent& event) {
  queue_->publish(std::make_shared<const std::string>(build_event_notification(event)));
}

}  // namespace korvanth_daemon
