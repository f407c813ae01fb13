// TEMPORARY stand-in until the shared event payload module lands; replaced by it on merge.
#pragma once
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace backend::events {

struct AppServerEvent {
  std::string workspace_id;
  nlohmann::json message;
};

struct TerminalOutput {
  std::string workspace_id;
  std::string terminal_id;
  std::string data;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit_app_server_event(const AppServerEvent& event) = 0;
  virtual void emit_terminal_output(const TerminalOutput& output) = 0;
};

}  // namespace backend::events
