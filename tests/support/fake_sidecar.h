// A stand-in sidecar: the scripted agent server (fake_app_server.mjs) behind
// a launcher that records every spawn and keeps the lines each earlier child received, so that a test sees the
// whole conversation across restarts.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_app_server.h"
#include "support/temp_dir.h"

namespace testkit {

class FakeSidecar {
 public:
  // `before_exec`: shell lines the launcher runs before it becomes the fake (e.g. to start a process of its own).
  explicit FakeSidecar(const nlohmann::json& scenario, const std::string& before_exec = "") : fake_(scenario.dump()) {
    auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
    write_file(executable(), "#!/bin/sh\necho $$ >> " + quoted(dir_ / "spawns") + "\ncat " + quoted(log()) + " >> " +
                                 quoted(dir_ / "history") + " 2>/dev/null\n" + before_exec + "exec " +
                                 quoted(fake_.executable()) + "\n");
    ::chmod(executable().c_str(), 0755);
  }

  std::filesystem::path executable() const { return dir_ / "korvanth-sidecar"; }
  // How many children were started.
  std::size_t spawns() const { return lines_of(read_file(dir_ / "spawns")).size(); }
  // Every line the children received, oldest first.
  std::vector<std::string> received() const {
    return lines_of(read_file(dir_ / "history") + read_file(log()));
  }
  // Waits until the children have received `count` lines in all.
  bool wait_for_received(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  int pid() const { return fake_.pid(); }

 private:
  std::filesystem::path log() const { return fake_.folder() / "scenario.json.log"; }
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  FakeAppServer fake_;
  TempDir dir_;
};

// Polls `done` for up to ten seconds.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testkit
