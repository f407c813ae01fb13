#include "core/events.h"

using backend::events::AppServerEvent;
using backend::events::TerminalOutput;
using json_read::field;

JSON_READ_DEFINE_RECORD(AppServerEvent, "AppServerEvent",
                        field<&AppServerEvent::workspace_id>("workspace_id"),
                        field<&AppServerEvent::message>("message"))

JSON_READ_DEFINE_RECORD(TerminalOutput, "TerminalOutput",
                        field<&TerminalOutput::workspace_id>("workspaceId"),
                        field<&TerminalOutput::terminal_id>("terminalId"),
                        field<&TerminalOutput::data>("data"))

namespace backend::events {

std::string payload_text(const AppServerEvent& event) { return json_read::to_compact(event); }
std::string payload_text(const TerminalOutput& output) { return json_read::to_compact(output); }

}  // namespace backend::events
