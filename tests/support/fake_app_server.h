// A stand-in agent server (tests/support/fake_app_server.mjs) driven by a scenario, and helpers to look at
// what sessions publish. The fake logs every line it receives, so tests can check the exact wire form.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "core/types.h"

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

// Messages of the sink's agent events whose "method" is `method`, in arrival order.
std::vector<nlohmann::json> messages_with_method(const RecordingSink& sink, const std::string& method);
// Waits until some agent event satisfies `match`; false on time-out.
bool wait_for_event(const RecordingSink& sink,
                    const std::function<bool(const events::AppServerEvent&)>& match,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
bool wait_for_method(const RecordingSink& sink, const std::string& method,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// A main workspace entry for `folder`.
types::WorkspaceEntry workspace_entry(const std::string& id, const std::filesystem::path& folder);

// True once the process is gone for good (reaped, not even a zombie).
bool process_gone(int pid);
// Every process of the machine (zombies included), from /proc.
struct ProcessEntry {
  int pid, ppid, pgrp;
};
std::vector<ProcessEntry> processes();
// The processes of process group `pgid`.
std::vector<int> processes_in_group(int pgid);

// An agent server that does not stop when its input ends nor on SIGTERM, and has started a command that ignores
// SIGTERM too: it answers "initialize", writes its pid to "agent.pid" and the command's to "child.pid" in
// `folder`, and runs until killed. The executable is `folder`/"stubborn-codex".
std::filesystem::path write_stubborn_agent(const std::filesystem::path& folder);
// The pid written to `file` by such an agent; 0 while there is none.
int read_pid_file(const std::filesystem::path& file);
// True once the process has ended: gone, or a zombie (an orphan whose reaper has not got to it yet).
bool process_ended(int pid);

}  // namespace testkit
