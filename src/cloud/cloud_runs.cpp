/*
 * Starts cloud runs, sends follow-ups and loads histories over HTTP, and follows live runs on
 * background threads. Each command passes the settings gate and checks its arguments first;
 * starting, following up and watching end in spawn_cloud_run_watcher. A watcher thread loops
 * through connect_and_listen, which hands parsed events to handle_cloud_run_event for the database
 * and the pages. Commands and threads share one Registry under its mutex, while a watcher's open
 * connection has a mutex of its own. Stopping depends on order: set `stopping`, wake the pauses,
 * cancel connections, then join.
 */
#include "cloud/cloud_runs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "sync/endpoints.h"
#include "sync/product_api.h"
#include "sync/cloud_runtime.h"
#include "core/http_client.h"
#include "core/text.h"
#include "core/utils.h"
#include "db/schema.h"
#include "sessions/task_db.h"
#include "api/commands.h"
#include "api/state.h"

namespace cloud_runs {

namespace {

using json_read::json;

void warn(const std::string& line) { cloud_runtime::log(cloud_runtime::Level::Warning, kLogTarget, line); }

// ---- Watchers ----

struct Watcher {
  std::thread thread;
  // Set under the registry's mutex once the loop has returned. From then on the entry may be
  // replaced, and wait_watchers_idle no longer waits for it.
  std::atomic<bool> done = false;
  // Guards `connection`. A cancel runs under it, so the connection can't be destroyed halfway
  // through: ConnectionInUse needs the same mutex to clear the pointer first.
  std::mutex mutex;
  websocket_client::Connection* connection = nullptr;  // the one open now, to cancel it when watchers stop
};

// The cloud runs' part of the application state. Every watcher thread holds the state, so the registry outlives
// them all but the last, which may be the one that lets the state go: its own thread is then left to end by itself.
struct Registry {
  // Guards the members below. A watcher thread takes it to check `stopping` and to report its end,
  // so nobody may hold it while joining one.
  std::mutex mutex;
  std::condition_variable changed;  // a watcher ended, or watchers stop
  // Keyed by task id. An ended watcher keeps its entry until a new one for the same task takes its
  // place.
  std::map<std::string, std::shared_ptr<Watcher>> watchers;
  bool stopping = false;
  WatcherSettings settings;

  ~Registry() {
    for (auto& [task_id, watcher] : watchers) {
      // Threads already joined by stop_all_watchers are skipped. The others must be joined or
      // detached, because destroying a joinable std::thread terminates the program.
      if (!watcher->thread.joinable()) continue;
      // A thread can't join itself, so the one that runs this destructor is detached instead.
      if (watcher->thread.get_id() == std::this_thread::get_id()) {
        watcher->thread.detach();
      } else {
        watcher->thread.join();
      }
    }
  }
};

Registry& registry(AppState& state) { return state.part<Registry>(); }

WatcherSettings current_settings(Registry& r) {
  std::lock_guard lock(r.mutex);
  return r.settings;
}

bool stopping(Registry& r) {
  std::lock_guard lock(r.mutex);
  return r.stopping;
}

// Waits `pause` on the steady clock; false when watchers stop meanwhile.
bool clock_pause(Registry& r, std::chrono::milliseconds pause) {
  std::unique_lock lock(r.mutex);
  // The predicate matters because `changed` is also notified when some other watcher ends; without
  // it that would cut this pause short. wait_for answers the predicate's last value, true when
  // stopping, hence the negation.
  return !r.changed.wait_for(lock, pause, [&r] { return r.stopping; });
}

// Keeps the watcher's current connection reachable for stop_all_watchers while it is in use.
class ConnectionInUse {
 public:
  ConnectionInUse(Watcher& watcher, websocket_client::Connection& connection) : watcher_(watcher) {
    std::lock_guard lock(watcher_.mutex);
    watcher_.connection = &connection;
  }
  ~ConnectionInUse() {
    std::lock_guard lock(watcher_.mutex);
    watcher_.connection = nullptr;
  }
  ConnectionInUse(const ConnectionInUse&) = delete;
  ConnectionInUse& operator=(const ConnectionInUse&) = delete;

 private:
  Watcher& watcher_;
};

// A value may be sent in an HTTP header unless it holds a control byte other than tab.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Plain char may be signed: the byte 0xC3 would then be -61 and count as below 32. As unsigned
    // it is 195 and passes, while a line feed (10) and DEL (127) are refused.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

// One connection from the access token to the end of the stream: whether the run ended, or the error text.
// None when cloud services were switched off meanwhile (nothing may be sent then).
std::optional<Result<bool>> connect_and_listen(Watcher& watcher, const api::AppHandle& app,
                                               const std::filesystem::path& db_path, const std::string& task_id,
                                               const websocket_client::Options& options) {
  // The result has two layers: no value at all means cloud services are off, and a value holds
  // either the token or the reason there is none.
  auto token = product_api::cloud_access_token(*app.state);
  if (!token) return std::nullopt;
  if (!*token) return Result<bool>(fail("Cloud run auth failed: " + token->error()));
  auto url = cloud_run_events_url(task_id);
  if (!url) return Result<bool>(fail(product_api::request_failed("Cloud run websocket", url.error())));
  auto target = websocket_client::parse_url(*url);
  if (!target) return Result<bool>(fail(product_api::request_failed("Cloud run websocket", target.error())));
  const auto authorization = product_api::authorization(**token);
  if (!is_valid_header_value(authorization.second)) {
    return Result<bool>(fail("Cloud run websocket auth header failed: failed to parse header value"));
  }

  websocket_client::Connection connection(options);
  // Declared after `connection` so that it is destroyed before it: the pointer is cleared while
  // the connection still exists, on every return below.
  ConnectionInUse in_use(watcher, connection);
  // Checked only after the connection is registered. If `stopping` is still false here,
  // stop_all_watchers sets it later and its cancel pass finds this connection; with the two steps
  // swapped, a stop between them would miss it.
  if (stopping(registry(*app.state))) return Result<bool>(false);
  if (auto opened = connection.open(*target, {authorization}); !opened) {
    return Result<bool>(fail("Cloud run websocket failed: " + opened.error()));
  }
  bool ended = false;
  while (true) {
    auto message = connection.read();
    if (!message) return Result<bool>(fail("Cloud run websocket read failed: " + message.error()));
    // The stream is over. The answer is true only if some event ended the run, so a stream that
    // closes early gives false and the loop connects again.
    if (!*message) return Result<bool>(ended);
    // Messages that aren't text are skipped; only text is parsed as an event.
    if (!(*message)->text) continue;
    auto event = json_read::parse((*message)->data);
    if (!event) return Result<bool>(fail("Cloud run websocket parse failed: " + event.error()));
    if (handle_cloud_run_event(app, db_path, std::move(*event))) ended = true;
  }
}

void run_cloud_watch_loop(Watcher& watcher, const api::AppHandle& app, const std::filesystem::path& db_path,
                          const std::string& task_id) {
  Registry& r = registry(*app.state);
  // Copied once, so set_watcher_settings affects only watchers that start later, and the pause
  // function is called without the registry's mutex held.
  const WatcherSettings settings = current_settings(r);
  auto pause = kFirstPause;
  // Every connection counts as an attempt, also one that delivered events before it dropped, and
  // the pause is not reset in between. With the clock pause, 30 attempts have 29 waits: 0.5, 1, 2
  // and 4 s, then 25 of 8 s, 207.5 s in all.
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (stopping(r)) return;
    auto outcome = connect_and_listen(watcher, app, db_path, task_id, settings.connection);
    // Checked before the outcome is looked at, so that a connection cancelled by a stop isn't
    // logged as a failure.
    if (stopping(r)) return;
    if (!outcome) {
      warn("cloud run websocket: cloud services are off (cloudEnabled is false)");
      return;
    }
    // The run has ended. A stream that closed without an ending event passes both this test and
    // the next, and is retried without a warning.
    if (*outcome && **outcome) return;
    if (!*outcome) {
      warn("cloud run websocket: " + outcome->error());
      if (is_fatal_connect_error(outcome->error())) return;
    }
    // Nothing follows the last attempt, so the loop leaves without waiting first.
    if (attempt == kMaxAttempts) return;
    const bool waited = settings.pause ? settings.pause(pause) : clock_pause(r, pause);
    // An installed pause may answer true although watchers were stopped meanwhile, so the flag is
    // read again.
    if (!waited || stopping(r)) return;
    pause = std::min(pause * 2, kLongestPause);
  }
}

// The event's pull-request fields as a metadata patch: prUrl, prTitle, prNumber where present with their type.
json pull_request_patch(const json& event) {
  // Starts as an empty object rather than null, so the caller can tell by empty() that there is
  // nothing to merge.
  json patch = json::object();
  if (auto it = event.find("url"); it != event.end() && it->is_string()) patch["prUrl"] = *it;
  if (auto it = event.find("title"); it != event.end() && it->is_string()) patch["prTitle"] = *it;
  // A number above the signed 64-bit maximum would change its value in the conversion below, so it
  // is left out: 9223372036854775807 is kept, 9223372036854775808 is not. The limit is tested only
  // for values held as unsigned; negative ones always fit.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (auto it = event.find("number");
      it != event.end() && it->is_number_integer() && (!it->is_number_unsigned() || it->get<std::uint64_t>() <= kLargest)) {
    patch["prNumber"] = it->get<std::int64_t>();
  }
  return patch;
}

// A value that isn't an object, a missing member and a member of another type all give none, so
// callers need no checks of their own on data from outside.
std::optional<std::string> text_member(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The task status a "run.status" event's status stands for, if any.
std::optional<std::string_view> task_status_for(const json& event) {
  const auto status = text_member(event, "status");
  if (!status) return std::nullopt;
  // Two service statuses share "active", and "finished" becomes "complete". A status not listed
  // here leaves the task's status as it is. The two that end a run are tested again in
  // handle_cloud_run_event, so keep both places in step.
  if (*status == "queued" || *status == "running") return "active";
  if (*status == "finished") return "complete";
  if (*status == "failed") return "failed";
  return std::nullopt;
}

}  // namespace

Result<std::string> cloud_run_events_url(std::string_view task_id) {
  auto runs = endpoints::cloud_runs_address();
  if (!runs) return fail(runs.error());
  std::string url = fmt::format("{}/{}/events", *runs, http_client::escape(task_id));
  if (url.starts_with("https://")) return "wss://" + url.substr(8);
  if (url.starts_with("http://")) return "ws://" + url.substr(7);
  return url;
}

bool handle_cloud_run_event(const api::AppHandle& app, const std::filesystem::path& db_path, json event) {
  const auto task_id = text_member(event, "taskId");
  const auto type = text_member(event, "type");
  // An event lacking either member isn't stored, but it is still emitted below.
  if (task_id && type) {
    // Opened anew for each event. If that fails, the event still reaches the pages and can still
    // end the run.
    if (auto conn = db::Connection::open(db_path)) {
      (void)task::db::append_cloud_run_event(*conn, *task_id, event);
      if (*type == "run.pr") {
        const json patch = pull_request_patch(event);
        if (!patch.empty()) (void)task::db::merge_task_metadata(*conn, *task_id, patch);
      } else if (*type == "run.status") {
        if (const auto status = task_status_for(event)) (void)task::db::update_task_status(*conn, *task_id, *status);
      }
    }
  }
  // Emitted after the database work, so a page that reacts by reading the task finds what was
  // stored for this event.
  if (app.events) app.events->emit("cloud-run-event", event);
  // An absent type also compares unequal, so such an event never ends the run. A "run.status"
  // event with "running" gives false, one with "failed" gives true.
  if (type != "run.status") return false;
  const auto status = text_member(event, "status");
  return status == "finished" || status == "failed";
}

bool is_fatal_connect_error(std::string_view error) {
  return error.find("401") != std::string_view::npos || error.find("403") != std::string_view::npos ||
         error.find("404") != std::string_view::npos;
}

Result<db::Connection> open_task_db(const std::filesystem::path& db_path) {
  return db::schema::open_initialized(db_path);
}

void spawn_cloud_run_watcher(const api::AppHandle& app, const std::filesystem::path& db_path, std::string task_id) {
  auto& r = registry(*app.state);
  std::shared_ptr<Watcher> ended;
  {
    std::lock_guard lock(r.mutex);
    if (r.stopping) return;
    auto it = r.watchers.find(task_id);
    // A watcher still at work is kept, which makes repeated calls for one task harmless; only an
    // ended one is replaced.
    if (it != r.watchers.end() && !it->second->done) return;
    auto watcher = std::make_shared<Watcher>();
    if (it != r.watchers.end()) ended = std::exchange(it->second, watcher);
    else r.watchers.emplace(task_id, watcher);
    // Started with the registry's mutex held. The loop's first step needs that mutex, so the
    // thread can't get going before `watcher->thread` is assigned. The raw pointer stays valid
    // because the map, or `ended` during a replacement, owns the watcher until its thread is
    // joined or detached.
    watcher->thread = std::thread([watcher_ptr = watcher.get(), app, db_path, task_id] {
      run_cloud_watch_loop(*watcher_ptr, app, db_path, task_id);
      auto& reg = registry(*app.state);
      // The lock is a local of the thread's function, so it is released before the captured `app`
      // is destroyed and, with it, perhaps the last hold on the state and this mutex.
      std::lock_guard done_lock(reg.mutex);
      watcher_ptr->done = true;
      reg.changed.notify_all();
    });
  }
  // The watcher it replaces has finished its loop; its thread ends at once.
  if (ended && ended->thread.joinable()) ended->thread.join();
}

void stop_all_watchers(AppState& state) {
  auto& r = registry(state);
  // A copy of the list lets the cancelling and joining below run without the registry's mutex,
  // which the threads need in order to finish.
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard lock(r.mutex);
    r.stopping = true;
    for (const auto& [task_id, watcher] : r.watchers) watchers.push_back(watcher);
    // Wakes the watchers waiting in clock_pause; those busy with a connection need the cancel
    // below.
    r.changed.notify_all();
  }
  for (const auto& watcher : watchers) {
    std::lock_guard lock(watcher->mutex);
    if (watcher->connection) watcher->connection->cancel();
  }
  // All connections are cancelled before the first join, so the watchers wind down side by side
  // instead of one after another.
  for (const auto& watcher : watchers) {
    if (watcher->thread.joinable()) watcher->thread.join();
  }
}

void allow_watchers(AppState& state) {
  auto& r = registry(state);
  std::lock_guard lock(r.mutex);
  r.stopping = false;
}

void wait_watchers_idle(AppState& state) {
  auto& r = registry(state);
  std::unique_lock lock(r.mutex);
  // With no watchers the condition holds at once. It looks at `done` alone, so a thread may still
  // be returning when this call ends.
  r.changed.wait(lock, [&r] {
    return std::all_of(r.watchers.begin(), r.watchers.end(), [](const auto& entry) { return entry.second->done.load(); });
  });
}

WatcherSettings set_watcher_settings(AppState& state, WatcherSettings settings) {
  auto& r = registry(state);
  std::lock_guard lock(r.mutex);
  return std::exchange(r.settings, std::move(settings));
}

// ---- Commands ----

namespace {

// POSTs `body` to the runs address followed by `path`. Errors start with `call`: "<call> request failed: ...",
// and for a refusal "<call> failed (<status>): <detail>", without ": <detail>" when the detail is empty.
Result<void> post_run_request(std::string_view call, std::string_view path, const std::string& token,
                              const json& body) {
  auto runs = endpoints::cloud_runs_address();
  if (!runs) return fail(product_api::request_failed(call, runs.error()));
  auto answer = product_api::send(
      {.method = "POST", .url = *runs + std::string(path), .json_body = json_read::compact(body)}, token);
  if (!answer) return fail(product_api::request_failed(call, answer.error()));
  if (http_client::is_success(answer->status)) return {};
  const std::string detail = product_api::error_detail(text::to_utf8_lossy(answer->body));
  // An empty detail is passed as none, which leaves out the ": ". The view points into `detail`,
  // which lives until the refusal text is built.
  return fail(product_api::refusal(fmt::format("{} failed", call), answer->status,
                                   detail.empty() ? std::nullopt : std::optional<std::string_view>(detail)));
}

// The access token, or `prefix` and the product session's failure. Cloud services switched off between the
// gate and here count as the gate's refusal.
Result<std::string> command_token(AppState& state, std::string_view prefix) {
  auto token = product_api::cloud_access_token(state);
  if (!token) return fail(std::string(kCloudDisabled));
  if (!*token) return fail(fmt::format("{}: {}", prefix, token->error()));
  return std::move(**token);
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

Result<void> require_cloud_enabled(AppState& state) {
  // Held only for this one read, so no request is made with the settings locked.
  std::lock_guard lock(state.settings_mutex);
  if (!state.settings.cloud_enabled) return fail(std::string(kCloudDisabled));
  return {};
}

Result<void> attach_user_agent_key(json& payload, AppState& state) {
  // A payload that isn't an object gives an empty agent and so attaches nothing. The match is
  // exact after trimming: " codex " finds a key, "Codex" doesn't.
  const std::string agent = trimmed(text_member(payload, "agent").value_or(""));
  const char* member = nullptr;
  const char* missing = nullptr;
  std::optional<std::string> key;
  {
    std::lock_guard lock(state.keys_mutex);
    if (agent == "codex") {
      member = "openaiApiKey";
      missing = "Add your Codex API key in Settings to run in the cloud.";
      key = utils::trimmed_non_blank(state.keys.openai_api_key);
    } else if (agent == "claude") {
      member = "anthropicApiKey";
      missing = "Add your Claude Code API key in Settings to run in the cloud.";
      key = utils::trimmed_non_blank(state.keys.anthropic_api_key);
    } else {
      return {};
    }
  }
  // A blank stored key counts as missing. The payload is unchanged on this path.
  if (!key) return fail(missing);
  // Replaces any value the payload already had under that name. The payload is known to be an
  // object here, since an agent was read from it.
  payload[member] = std::move(*key);
  return {};
}

Result<std::vector<json>> fetch_remote_cloud_run_events(AppState& state, std::string_view task_id) {
  auto token = command_token(state, "Cloud run auth failed");
  if (!token) return fail(token.error());
  auto runs = endpoints::cloud_runs_address();
  if (!runs) return fail(product_api::request_failed("Cloud run history", runs.error()));
  auto answer = product_api::send({.url = fmt::format("{}/{}/events", *runs, http_client::escape(task_id)),
                                   .headers = {{"Accept", "application/json"}}},
                                  *token);
  if (!answer) return fail(product_api::request_failed("Cloud run history", answer.error()));
  // Must come before the general status check, which would turn the 404 into an error.
  if (answer->status == 404) return std::vector<json>();
  if (!http_client::is_success(answer->status)) {
    return fail(product_api::refusal("Cloud run history failed", answer->status, std::nullopt));
  }
  auto parsed = json_read::parse(text::to_utf8_lossy(answer->body));
  if (!parsed) return fail("Cloud run history parse failed: " + parsed.error());
  std::vector<json> events;
  // JSON of an unexpected shape counts as no events; only text that doesn't parse is an error. Of
  // an "events" array holding an object, the number 3 and another object, the two objects are
  // returned.
  if (!parsed->is_object()) return events;
  auto list = parsed->find("events");
  if (list == parsed->end() || !list->is_array()) return events;
  for (auto& event : *list) {
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

Result<void> start_cloud_run(const api::AppHandle& app, const json& payload) {
  AppState& state = *app.state;
  if (auto enabled = require_cloud_enabled(state); !enabled) return enabled;
  const auto raw_task_id = text_member(payload, "taskId");
  const std::string task_id = trimmed(raw_task_id.value_or(""));
  if (task_id.empty()) return fail("Cloud run payload missing taskId");
  // The key goes into a copy, so the caller's payload never carries it.
  json body = payload;
  if (auto attached = attach_user_agent_key(body, state); !attached) return attached;
  auto token = command_token(state, "Cloud run auth failed");
  if (!token) return fail(token.error());
  // The empty path posts to the runs address itself. The watcher starts only after the service
  // accepts, so a refused run leaves none behind.
  if (auto posted = post_run_request("Cloud run", "", *token, body); !posted) return posted;
  spawn_cloud_run_watcher(app, state.db_path, task_id);
  return {};
}

Result<void> send_cloud_run_follow_up(const api::AppHandle& app, std::string_view task_id_arg,
                                      std::string_view prompt_arg) {
  AppState& state = *app.state;
  if (auto enabled = require_cloud_enabled(state); !enabled) return enabled;
  const std::string task_id = trimmed(task_id_arg);
  const std::string prompt = trimmed(prompt_arg);
  if (task_id.empty()) return fail("Cloud run taskId is required");
  if (prompt.empty()) return fail("Follow-up prompt is required");
  auto token = command_token(state, "Cloud follow-up auth failed");
  if (!token) return fail(token.error());
  const std::string path = fmt::format("/{}/messages", http_client::escape(task_id));
  if (auto posted = post_run_request("Cloud follow-up", path, *token, json{{"prompt", prompt}}); !posted) return posted;
  // The earlier watcher may have ended with the run's last turn; this starts a new one then, and
  // otherwise keeps the one at work.
  spawn_cloud_run_watcher(app, state.db_path, task_id);
  return {};
}

Result<std::vector<json>> load_cloud_run_events(AppState& state, std::string_view task_id_arg) {
  if (auto enabled = require_cloud_enabled(state); !enabled) return fail(enabled.error());
  const std::string task_id = trimmed(task_id_arg);
  if (task_id.empty()) return fail("Cloud run taskId is required");
  {
    auto conn = open_task_db(state.db_path);
    if (!conn) return fail(conn.error());
    auto local = task::db::list_task_message_values(*conn, task_id);
    if (!local) return fail(local.error());
    // One stored entry is enough to answer from the database without a request. The block closes
    // this connection before the slower fetch below.
    if (!local->empty()) return std::move(*local);
  }
  auto fetched = fetch_remote_cloud_run_events(state, task_id);
  // A failed fetch is logged and answered as an empty history, whereas database errors fail the
  // command.
  if (!fetched) {
    warn("cloud run history: " + fetched.error());
    return std::vector<json>();
  }
  // Nothing is stored for an empty answer, so the next load asks the service again.
  if (fetched->empty()) return std::vector<json>();
  auto conn = open_task_db(state.db_path);
  if (!conn) return fail(conn.error());
  if (auto stored = task::db::replace_cloud_run_events(*conn, task_id, *fetched); !stored) {
    return fail(stored.error());
  }
  return std::move(*fetched);
}

Result<void> watch_cloud_run(const api::AppHandle& app, std::string_view task_id_arg) {
  if (auto enabled = require_cloud_enabled(*app.state); !enabled) return enabled;
  const std::string task_id = trimmed(task_id_arg);
  if (task_id.empty()) return fail("Cloud run taskId is required");
  spawn_cloud_run_watcher(app, app.state->db_path, task_id);
  return {};
}

void register_commands(commands::Registry& registry) {
  using commands::body;
  using commands::optional;
  using commands::required;
  using Text = std::string;
  registry.add("start_cloud_run", body([](commands::Call& call, const std::optional<json>& payload) {
                 // A call without a payload becomes a null value, which start_cloud_run refuses
                 // for its missing taskId once the gate is passed.
                 return start_cloud_run(call.app, payload.value_or(json()));
               },
               optional<json>("payload")));
  registry.add("send_cloud_run_follow_up", body([](commands::Call& call, const Text& task_id, const Text& prompt) {
                 return send_cloud_run_follow_up(call.app, task_id, prompt);
               },
               required<Text>("taskId"), required<Text>("prompt")));
  registry.add("load_cloud_run_events", body(load_cloud_run_events, required<Text>("taskId")));
  registry.add("watch_cloud_run", body([](commands::Call& call, const Text& task_id) {
                 return watch_cloud_run(call.app, task_id);
               },
               required<Text>("taskId")));
}

}  // namespace cloud_runs
