// Cloud runs: a coding agent run by the cloud-run service for one local task.
//
// The four commands start a run, send it a follow-up, load its events and watch it. A watcher, at most one per
// task id, follows the run's live event stream over a WebSocket: it records each event in the history of the task
// the event names (with the task's status and pull-request metadata), forwards it to every page as
// "cloud-run-event", and reconnects after a dropped connection with a growing pause (500 ms doubled up to 8 s,
// at most 30 connections). It ends when the run ends, on an error naming 401, 403 or 404, after its last attempt,
// or when the program stops.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "core/websocket_client.h"
#include "db/db.h"
#include "api/app_handle.h"

struct AppState;
namespace commands {
class Registry;
}

namespace cloud_runs {

inline constexpr std::string_view kLogTarget = "cloud_runs";
inline constexpr std::string_view kCloudDisabled = "Cloud beta feature is disabled.";
inline constexpr int kMaxAttempts = 30;
inline constexpr std::chrono::milliseconds kFirstPause{500};
inline constexpr std::chrono::milliseconds kLongestPause{8000};

// ---- Event stream and watcher ----

// The WebSocket address of the run's events: the runs address, "/", the task id as one path segment, "/events",
// with "https://" turned into "wss://" and "http://" into "ws://".
Result<std::string> cloud_run_events_url(std::string_view task_id);

// Stores the event in the history of the task it names (status and pull-request metadata too; failures are
// ignored) and emits it as "cloud-run-event". True when it ends the run.
bool handle_cloud_run_event(const api::AppHandle& app, const std::filesystem::path& db_path, json_read::json event);

// True when `error` names 401, 403 or 404 anywhere: the watcher then gives up.
bool is_fatal_connect_error(std::string_view error);

// The task store for the commands: the schema set up, then a connection of its own.
Result<db::Connection> open_task_db(const std::filesystem::path& db_path);

// The watchers live in the cloud runs' part of the application state (one registry per state); each holds the
// state while it runs.

// Makes sure one watcher follows the run of `task_id` (trimmed, not empty) and returns without waiting for it.
void spawn_cloud_run_watcher(const api::AppHandle& app, const std::filesystem::path& db_path, std::string task_id);

// Ends every watcher of `state` (a pause or a connection in progress is cut short) and waits for their threads;
// no watcher starts afterwards. Called as the program ends.
void stop_all_watchers(AppState& state);

// Lets watchers start again after stop_all_watchers: tests live through many program ends with one state.
void allow_watchers(AppState& state);

// Blocks until no watcher of `state` runs (for tests, which start watchers and wait for their end).
void wait_watchers_idle(AppState& state);

// How watchers pause and connect; tests install a pause that records instead of sleeping.
struct WatcherSettings {
  // Waits `pause` before the next attempt; answers false when the wait was cut short because watchers stop.
  // Empty: a wait on the steady clock.
  std::function<bool(std::chrono::milliseconds pause)> pause;
  websocket_client::Options connection;
};
// Installs `settings` for the watchers of `state` and answers the ones before.
WatcherSettings set_watcher_settings(AppState& state, WatcherSettings settings);

// ---- Commands ----

// Fails with "Cloud beta feature is disabled." while the settings say `cloudEnabled` false.
Result<void> require_cloud_enabled(AppState& state);

// For the agent "codex" or "claude" (trimmed) puts the stored key into the payload ("openaiApiKey",
// "anthropicApiKey"); fails when that key is not stored. Other agents attach nothing.
Result<void> attach_user_agent_key(json_read::json& payload, AppState& state);

// The run's events as the service keeps them (the object elements of its "events" array); none for 404.
Result<std::vector<json_read::json>> fetch_remote_cloud_run_events(AppState& state, std::string_view task_id);

Result<void> start_cloud_run(const api::AppHandle& app, const json_read::json& payload);
Result<void> send_cloud_run_follow_up(const api::AppHandle& app, std::string_view task_id, std::string_view prompt);
Result<std::vector<json_read::json>> load_cloud_run_events(AppState& state, std::string_view task_id);
Result<void> watch_cloud_run(const api::AppHandle& app, std::string_view task_id);

// start_cloud_run, send_cloud_run_follow_up, load_cloud_run_events, watch_cloud_run.
void register_commands(commands::Registry& registry);

}  // namespace cloud_runs
