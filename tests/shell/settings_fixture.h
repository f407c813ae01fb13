// Shared by the settings tests: an application over a temporary data folder, a window front end that records
// what it is asked, and the command path with the bodies of the settings, keys and settings-window modules.
#pragma once
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/sidecar.h"
#include "api/commands.h"
#include "shell/keys.h"
#include "shell/lib.h"
#include "platform/window_host.h"
#include "shell/settings.h"
#include "shell/settings_window.h"
#include "support/bridge_client.h"
#include "support/bridge_harness.h"
#include "support/temp_dir.h"
#include "shell/window.h"

namespace settings_test {

// A front end whose windows are only names. Posted tasks run when run_posted() says so, as on a main thread.
class FakeHost final : public window_host::Host {
 public:
  struct Window {
    std::optional<window_host::Theme> theme;
    std::optional<window_host::Appearance> appearance;
    int shown = 0, focused = 0;
  };

  explicit FakeHost(std::vector<std::string> labels = {"main"}) {
    for (auto& label : labels) windows_[label];
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  Result<void> show(std::string_view label) override { return touch(label, &Window::shown); }
  Result<void> focus(std::string_view label) override { return touch(label, &Window::focused); }
  Result<void> create(const window_host::WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) return fail("exists");
    windows_[spec.label];
    created.push_back(spec);
    return {};
  }
  Result<void> set_theme(std::string_view label, std::optional<window_host::Theme> theme) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("no window");
    it->second.theme = theme;
    return {};
  }
  Result<void> post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (refuse_posts) return fail("main loop gone");
    posted_.push_back(std::move(task));
    return {};
  }
  void set_native_appearance(std::string_view label, window_host::Appearance appearance) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it != windows_.end()) it->second.appearance = appearance;
  }

  void run_posted() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
  }
  Window window(const std::string& label) {
    std::lock_guard lock(mutex_);
    return windows_.at(label);
  }

  std::vector<window_host::WindowSpec> created;
  bool refuse_posts = false;

 private:
  Result<void> touch(std::string_view label, int Window::*count) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("no window");
    ++(it->second.*count);
    return {};
  }

  std::mutex mutex_;
  std::map<std::string, Window> windows_;
  std::vector<std::function<void()>> posted_;
};

// An application over a temporary data folder with a stopped sidecar whose executable does not exist.
struct TestApp {
  explicit TestApp(std::shared_ptr<window_host::Host> host = std::make_shared<FakeHost>())
      : app{std::make_shared<AppState>(dir.path(), storage::WorkspaceMap{}, types::AppSettings{}, types::AppKeys{}),
            std::make_shared<event_sink::WebviewEventSink>()} {
    sidecar::install_client(*app.state, std::make_shared<sidecar::KorvanthSidecar>(dir / "no-sidecar"));
    window::windows(*app.state).attach(std::move(host));
  }

  testkit::TempDir dir;
  api::AppHandle app;
};

inline commands::Registry settings_registry() {
  commands::Registry registry;
  settings::register_commands(registry);
  keys::register_commands(registry);
  settings_window::register_commands(registry);
  return registry;
}

// A page on the event socket of `bridge`.
inline std::unique_ptr<bridge_client::EventClient> connect_page(const testkit::BridgeHarness& bridge) {
  return std::make_unique<bridge_client::EventClient>(bridge.port(),
                                                      bridge_client::EventClient::Options{bridge.events_target()});
}

// The next event a page receives, as {"event", "payload"}; null when none came.
inline nlohmann::json next_event(bridge_client::EventClient& page,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto frame = page.next(limit);
  return frame ? nlohmann::json::parse(*frame) : nlohmann::json();
}

}  // namespace settings_test
