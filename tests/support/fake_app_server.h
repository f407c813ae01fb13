// A stand-in agent server (tests/support/fake_app_server.mjs) driven by a scenario, and an event sink that
// records what sessions publish. The fake logs every line it receives, so tests can check the exact wire form.
#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/events.h"
#include "support/temp_dir.h"
#include "types.h"

namespace testkit {

class FakeAppServer {
 public:
  // A scenario in JSON: keys "startup", "on" (method -> actions), "onResponse"; see the script's header.
  explicit FakeAppServer(std::string_view scenario_json = "{}");

  // An executable to use as the agent binary; it ignores its arguments.
  std::filesystem::path executable() const { return dir_ / "codex"; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // The pid of the last fake started from this scenario; 0 before one has started.
  int pid() const;
  // Every line the fake has read from its standard input so far.
  std::vector<std::string> received_lines() const;
  // Waits until the fake has read `count` lines; false on time-out.
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
};

class RecordingSink : public backend::events::EventSink {
 public:
  void emit_app_server_event(const backend::events::AppServerEvent& event) override;
  void emit_terminal_output(const backend::events::TerminalOutput&) override {}

  std::vector<backend::events::AppServerEvent> events() const;
  // Messages of the events whose message "method" is `method`.
  std::vector<nlohmann::json> with_method(const std::string& method) const;
  // Waits until some event satisfies `match`; false on time-out.
  bool wait_for(const std::function<bool(const backend::events::AppServerEvent&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_method(const std::string& method, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<backend::events::AppServerEvent> events_;
};

// A main workspace entry for `folder`.
WorkspaceEntry workspace_entry(const std::string& id, const std::filesystem::path& folder);

// True once the process is gone for good (reaped, not even a zombie).
bool process_gone(int pid);

}  // namespace testkit
