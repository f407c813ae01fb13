// What the dictation tests share: an application over a temporary data folder whose page events are recorded,
// the scripted microphone, and a catalogue whose models are served by a loopback server (or nowhere).
#pragma once
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictation/context.h"
#include "dictation/models.h"
#include "api/app_handle.h"
#include "api/event_sink.h"
#include "support/temp_dir.h"
#include "support/test_audio_source.h"
#include "support/tiny_whisper_model.h"

namespace dictation_test {

using nlohmann::json;

// Every event a page would receive, in order.
class EventLog {
 public:
  void record(std::string_view name, std::string_view payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), json::parse(payload)});
    changed_.notify_all();
  }
  // The payloads of one event name.
  std::vector<json> payloads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  // "dictation-event" payloads as short words ("state:idle", "level", "transcript:hello", "error:...",
  // "canceled"), levels left out unless asked for.
  std::vector<std::string> dictation_words(bool with_levels = false) const {
    std::vector<std::string> out;
    for (const json& e : payloads("dictation-event")) {
      const std::string type = e["type"];
      if (type == "level") {
        if (with_levels) out.push_back("level");
      } else if (type == "state") {
        out.push_back("state:" + e["state"].get<std::string>());
      } else if (type == "transcript") {
        out.push_back("transcript:" + e["text"].get<std::string>());
      } else if (type == "error") {
        out.push_back("error:" + e["message"].get<std::string>());
      } else {
        out.push_back(type);
      }
    }
    return out;
  }
  // Waits until `done` holds, looking again at each event and every 10 ms; false after `limit`.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }
  // Waits for a "dictation-event" of state idle after the first `after` events of that name.
  bool wait_for_idle(std::size_t after = 0) {
    return wait_until([&] {
      auto all = payloads("dictation-event");
      for (std::size_t i = after; i < all.size(); ++i) {
        if (all[i]["type"] == "state" && all[i]["state"] == "idle") return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> events_;
};

struct DictationFixture {
  explicit DictationFixture(types::AppSettings settings = {}, dictation::Catalogue catalogue = dictation::built_in_catalogue()) {
    // whisper.cpp spins a thread per processor; tests run side by side, so each keeps to one processor.
    keep_to_one_processor();
    state = std::make_shared<AppState>(data.path(), storage::WorkspaceMap{}, std::move(settings), types::AppKeys{});
    // The sink keeps the log alive for background work that outlives a test's assertions.
    auto sink = std::make_shared<event_sink::WebviewEventSink>(
        [log = log](std::string_view name, const event_sink::WritePayload& write_payload) {
          std::string payload;
          write_payload(payload);
          log->record(name, payload);
        });
    app = api::AppHandle{state, sink};
    source = std::make_shared<testkit::TestAudioSource>();
    services = std::make_shared<dictation::Services>(dictation::Services{std::move(catalogue), source});
  }

  dictation::Context context() const { return {app, services}; }

  std::filesystem::path model_file(const std::string& id = "base") const {
    return data.path() / "models" / "whisper" / ("ggml-" + id + ".bin");
  }
  // The tiny generated model at the model file of `id`.
  std::filesystem::path install_model(const std::string& id = "base", const testkit::TinyWhisperModel& model = {}) {
    const auto path = model_file(id);
    std::filesystem::create_directories(path.parent_path());
    testkit::write_tiny_whisper_model(path, model);
    return path;
  }

  static void keep_to_one_processor() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    const int count = CPU_COUNT(&allowed);
    if (count <= 1) return;
    int pick = static_cast<int>(::getpid()) % count;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      if (pick-- == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
      }
    }
  }

  testkit::TempDir data;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<AppState> state;
  api::AppHandle app;
  std::shared_ptr<testkit::TestAudioSource> source;
  std::shared_ptr<dictation::Services> services;
};

}  // namespace dictation_test
