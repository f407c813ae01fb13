#include "core/events.h"

#include "core/json_string.h"

using events::AppServerEvent;
using events::TerminalOutput;
using json_read::field;

JSON_READ_DEFINE_RECORD(AppServerEvent, "AppServerEvent",
                        field<&AppServerEvent::workspace_id>("workspace_id"),
                        field<&AppServerEvent::message>("message"))

JSON_READ_DEFINE_RECORD(TerminalOutput, "TerminalOutput",
                        field<&TerminalOutput::workspace_id>("workspaceId"),
                        field<&TerminalOutput::terminal_id>("terminalId"),
                        field<&TerminalOutput::data>("data"))

namespace events {

std::string payload_text(const AppServerEvent& event) { return json_read::to_compact(event); }
// Written member by member, the record's form: the output is most of the text and is copied only once, which
// a terminal writing as fast as it can notices.
std::string payload_text(const TerminalOutput& output) {
  std::string out;
  append_payload(out, output);
  return out;
}

void append_payload(std::string& out, const TerminalOutput& output) {
  // Room for the escapes too: a line break (\r\n) of short lines or a colour sequence nearly doubles its bytes.
  out.reserve(out.size() + output.workspace_id.size() + output.terminal_id.size() + output.data.size() * 2 + 64);
  out += "{\"workspaceId\":";
  json_read::append_string(out, output.workspace_id);
  out += ",\"terminalId\":";
  json_read::append_string(out, output.terminal_id);
  out += ",\"data\":";
  json_read::append_string(out, output.data);
  out += '}';
}

}  // namespace events
