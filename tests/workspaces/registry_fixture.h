// A data directory with a fresh database and an application state over it, what the cloud side was asked
// for while opening workspaces, and a recorder of named events.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agents/claude_code.h"
#include "workspaces/branch_hooks.h"

#include "db/db.h"
#include "core/id.h"
#include "api/state.h"
#include "core/storage.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "workspaces/workspaces.h"

namespace testkit {

// A running agent session for a workspace, one that starts no process.
inline agents::AgentSession connected_session() {
  return agents::AgentSession{std::make_shared<agents::claude_code::ClaudeSession>(types::WorkspaceEntry{}, nullptr)};
}

// Records the cloud services' calls and answers a fresh preferred repository id per folder; restores the
// services before when it ends.
class RecordingCloud {
 public:
  explicit RecordingCloud(AppState& state) : state_(state) {
    previous_ = workspaces::set_cloud_services(state_, {
        .resolve_preferred_repo_id =
            [this](const std::string& folder) {
              std::lock_guard lock(mutex_);
              auto [it, added] = preferred_ids_.try_emplace(folder, id::new_id(id::IdKind::Repo));
              return it->second;
            },
        .spawn_sync_task =
            [this](const std::filesystem::path&, std::string_view table, std::string_view row_id,
                   std::string_view label) {
              record(std::string(table) + ":" + std::string(row_id) + ":" + std::string(label));
            },
        .spawn_setup_repo_namespace =
            [this](const std::filesystem::path&, std::string_view workspace_id, std::string_view folder) {
              record("namespace:" + std::string(workspace_id) + ":" + std::string(folder));
            },
    });
  }
  ~RecordingCloud() { workspaces::set_cloud_services(state_, std::move(previous_)); }
  RecordingCloud(const RecordingCloud&) = delete;
  RecordingCloud& operator=(const RecordingCloud&) = delete;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The id answered for `folder`; empty when it was never asked.
  std::string preferred_id(const std::string& folder) const {
    std::lock_guard lock(mutex_);
    auto it = preferred_ids_.find(folder);
    return it == preferred_ids_.end() ? std::string() : it->second;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> preferred_ids_;
  AppState& state_;
  workspaces::CloudServices previous_;
};

struct Registry {
  TestDb db;
  TempDir dir;  // repositories and other folders
  SharedAppState state;
  RecordingCloud cloud;

  explicit Registry(storage::WorkspaceMap initial = {}, types::AppSettings settings = {})
      : state((isolate_git_environment(),
               std::make_shared<AppState>(db.dir(), std::move(initial), std::move(settings), types::AppKeys{}))),
        cloud(*state) {}

  // "workspaces.json" as read back from disk.
  storage::WorkspaceMap file() const {
    auto map = storage::read_workspaces(state->workspaces_path);
    return map ? *map : storage::WorkspaceMap{};
  }

  // The repository id of the workspace's first branch row; empty without one.
  std::string branch_repo_id(const std::string& workspace_id) const {
    auto conn = db.connect();
    auto value = conn.query_text("SELECT repo_id FROM branches WHERE workspace_id = ?1", workspace_id);
    return value && *value ? **value : std::string();
  }
};

// Collects named events in arrival order.
class EventRecorder {
 public:
  branch_hooks::EmitEvent emitter() {
    return [this](std::string_view event, const json_read::json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      changed_.notify_all();
    };
  }
  // Waits until `count` events arrived (10 s at most) and answers all of them.
  std::vector<std::pair<std::string, json_read::json>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json_read::json>> events_;
};

}  // namespace testkit
