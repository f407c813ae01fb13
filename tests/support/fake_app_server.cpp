/*
 * Sets up a scripted agent server as an executable in a temporary folder and gives tests ways to
 * watch it and the processes around it. The constructor writes the scenario and a shell wrapper
 * that starts the Node script on it; the script's pid and log files beside the scenario are then
 * read back by pid() and received_lines(). The waiting helpers poll such state, or the events of a
 * RecordingSink, until a condition holds or the time is up. The process helpers read /proc, so
 * they work on Linux only.
 */
#include "support/fake_app_server.h"

#include <fstream>
#include <iterator>

#include "support/poll_until.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "support/paths.h"

namespace testkit {

namespace {

// Inside single quotes the shell treats no character as special, so only the quote itself needs
// care: it closes the string, adds an escaped quote and opens it again. The text it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::filesystem::path node_path() {
  const char* path = std::getenv("PATH");
  auto node = process::find_executable("node", path ? path : "");
  if (!node) throw std::runtime_error("node is not on the PATH; the fake agent server needs it");
  return *node;
}

}  // namespace

FakeAppServer::FakeAppServer(std::string_view scenario_json) {
  // Parsing before writing makes a malformed scenario throw here, in the test, and not later
  // inside the fake.
  write_file(dir_ / "scenario.json", nlohmann::json::parse(scenario_json).dump());
  const std::string script = (testkit::source_dir() / "tests/support/fake_app_server.mjs").string();
  // With exec, node takes over the shell's process, so the pid the caller started is the fake
  // itself and signals reach it directly. The caller's arguments follow the scenario path.
  write_file(executable(), "#!/bin/sh\nexec " + shell_quote(node_path().string()) + " " + shell_quote(script) + " " +
                               shell_quote((dir_ / "scenario.json").string()) + " \"$@\"\n");
  ::chmod(executable().c_str(), 0755);
}

int FakeAppServer::pid() const {
  auto text = read_file(dir_ / "scenario.json.pid");
  // std::stoi throws on empty text, so a pid file without content is answered with 0 first.
  return text.empty() ? 0 : std::stoi(text);
}

std::vector<std::string> FakeAppServer::received_lines() const {
  std::vector<std::string> lines;
  std::string text = read_file(dir_ / "scenario.json.log");
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    // Text after the last newline is a line still being written; it is left out and shows up in a
    // later call once complete.
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool FakeAppServer::wait_for_lines(std::size_t count, std::chrono::milliseconds limit) const {
  return poll_until(limit, [&] { return received_lines().size() >= count; });
}

std::vector<nlohmann::json> messages_with_method(const RecordingSink& sink, const std::string& method) {
  std::vector<nlohmann::json> out;
  for (const auto& event : sink.app_server_events()) {
    // value() throws on anything but an object, hence the check before it. A message without
    // "method" yields null, which equals no string.
    if (event.message.is_object() && event.message.value("method", nlohmann::json()) == method) {
      out.push_back(event.message);
    }
  }
  return out;
}

bool wait_for_event(const RecordingSink& sink,
                    const std::function<bool(const events::AppServerEvent&)>& match,
                    std::chrono::milliseconds limit) {
  return poll_until(limit, [&] {
    // Each try goes through the sink's events from the start, so an event that came before the
    // wait began also counts.
    for (const auto& event : sink.app_server_events()) {
      if (match(event)) return true;
    }
    return false;
  });
}

bool wait_for_method(const RecordingSink& sink, const std::string& method, std::chrono::milliseconds limit) {
  return wait_for_event(
      sink,
      [&](const auto& event) {
        return event.message.is_object() && event.message.value("method", nlohmann::json()) == method;
      },
      limit);
}

types::WorkspaceEntry workspace_entry(const std::string& id, const std::filesystem::path& folder) {
  types::WorkspaceEntry entry;
  entry.id = id;
  entry.name = folder.filename().string();
  entry.path = folder.string();
  return entry;
}

bool process_gone(int pid) {
  std::error_code ec;
  return !std::filesystem::exists("/proc/" + std::to_string(pid), ec);
}

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the directories named by digits alone are processes; /proc also holds entries such as
    // "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
    std::string stat = read_file(entry.path() / "stat");
    // The last parenthesis ends the name even when the name holds one: in "12 (a) b) S 1 12" the
    // fields after it are state S, parent 1 and group 12.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    ProcessEntry process{std::stoi(name), 0, 0};
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &process.ppid, &process.pgrp) == 3) {
      out.push_back(process);
    }
  }
  return out;
}

std::vector<int> processes_in_group(int pgid) {
  std::vector<int> members;
  for (const auto& process : processes()) {
    if (process.pgrp == pgid) members.push_back(process.pid);
  }
  return members;
}

std::filesystem::path write_stubborn_agent(const std::filesystem::path& folder) {
  const auto script = folder / "stubborn-codex";
  std::ofstream out(script);
  // An ignored signal stays ignored in the children of a shell, so the trap must come before the
  // sleep is started for it to survive SIGTERM too. "agent.pid" is written only after the first
  // input line was read and answered, so its presence shows that the agent has got that far.
  out << "#!/bin/sh\n"
         "trap '' TERM\n"
         "sleep 1000 &\n"
         "echo $! > '" << (folder / "child.pid").string() << "'\n"
         "read line\n"
         "echo '{\"id\":1,\"result\":{}}'\n"
         "echo $$ > '" << (folder / "agent.pid").string() << "'\n"
         "while :; do sleep 1; done\n";
  // Closing flushes the script and gives up the write handle; Linux refuses to execute a file that
  // is still open for writing.
  out.close();
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

int read_pid_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  // A file that is missing, or has no number yet, leaves 0 here, so callers can poll until the
  // result is not 0.
  return pid;
}

bool process_ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  // An empty text means there was no stat to read, so the process is gone. Otherwise the state
  // letter follows the last parenthesis: "12 (sleep) Z 1 ..." matches, "12 (sleep) S 1 ..." does
  // not.
  return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
}

}  // namespace testkit
