/*
 * Runs the methods that clients call by name and keeps the state they share. handle_rpc_request
 * finds the name in a table of bodies; a body decodes its parameters and passes them by position
 * to a member function or a small lambda. File and settings methods work from the stored entries
 * and settings, while thread and turn methods fetch the workspace's session and send its agent
 * server a request, so connect_workspace must have succeeded first. The workspace, session and
 * settings mutexes are held here just long enough to copy or swap data, and slow work follows on
 * the copies. Failures come back as the error text of a Result.
 */
#include "bin/korvanth_daemon/state.h"

#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "bin/korvanth_daemon/protocol.h"
#include "agents/agent_shutdown.h"
#include "agents/codex_home.h"
#include "agents/codex_turn.h"
#include "core/decode_args.h"
#include "db/db.h"
#include "core/json_read.h"
#include "agents/rules.h"
#include "core/text.h"
#include "workspaces/workspace_files.h"

namespace korvanth_daemon {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Most files "list_workspace_files" answers.
constexpr std::size_t kMaxListedFiles = 20000;

// One method: decodes its parameters and runs it.
using MethodBody = std::function<Result<json>(DaemonState& state, const Params& params)>;

// A body that decodes `params` in order and hands the values to `run(state, values...)`, a member function of
// the state or a function taking it first; the first parameter that cannot be read answers its error.
template <class Run, class... P>
MethodBody method_body(Run run, decode_args::Param<P>... params) {
  // Captures by copy, because the body is stored in the method table and runs long after
  // method_body has returned.
  return [run, params...](DaemonState& state, const Params& args) -> Result<json> {
    auto values = decode_args::decode(args, params...);
    if (!values) return fail(std::move(values.error()));
    // std::invoke lets one body serve both kinds of `run`: for a member function pointer `state`
    // becomes the object, for a lambda it is the first argument. The decoded values are moved out
    // of the tuple, which is not read again, so by-value parameters such as `target` or `images`
    // are filled without a copy.
    return std::apply([&](auto&... each) { return std::invoke(run, state, std::move(each)...); }, *values);
  };
}

}  // namespace

// Settles only the paths and the event sink; the workspace list and the settings stay empty until
// load() fills them.
DaemonState::DaemonState(const fs::path& data_dir, std::shared_ptr<EventQueue> queue)
    : workspaces_path_(data_dir / "workspaces.json"),
      settings_path_(data_dir / "settings.json"),
      db_path_(db::resolve_db_path(data_dir)),
      events_(std::make_shared<DaemonEventSink>(std::move(queue))) {}

std::shared_ptr<DaemonState> DaemonState::load(const fs::path& data_dir, std::shared_ptr<EventQueue> queue) {
  // The constructor is private, so std::make_shared could not reach it. The members are filled
  // below without their mutexes, since no other thread can have the state before it is returned.
  std::shared_ptr<DaemonState> state(new DaemonState(data_dir, std::move(queue)));
  // A file that cannot be read is moved aside first, so that the next write does not destroy it.
  state->workspaces_ = storage::load_workspaces(state->workspaces_path_);
  state->settings_ = storage::load_settings(state->settings_path_);
  return state;
}

Result<json> DaemonState::handle_rpc_request(const std::string& method, const Tree& params) {
  // Built once, on the first request; the language makes that initialization safe between threads,
  // and the map is const afterwards, so concurrent requests read it without a lock. The bodies
  // receive the state as an argument and capture none. The table sits inside a member function
  // because it takes the addresses of private methods.
  static const auto kMethods = [] {
    using decode_args::optional;
    using decode_args::required;
    // A method that forwards one request to the workspace's agent server: `build` makes its params from the
    // values decoded after "workspaceId".
    auto forwarded = [](std::string agent_method, auto build, auto... keys) {
      // "workspaceId" is decoded first and picks the session; the values of `keys` go to `build`
      // in the order listed. For "turn_interrupt" that is threadId, then turnId, and a request
      // lacking all three is answered with the error for workspaceId.
      return method_body(
          [agent_method, build](DaemonState& state, const std::string& workspace_id, const auto&... values) {
            return state.forward(workspace_id, agent_method, build(values...));
          },
          required<std::string>("workspaceId"), keys...);
    };
    // For methods whose agent params never vary: an empty object for "model_list", null for
    // "account_rate_limits". The reference capture only reaches `forwarded` while the table is
    // being built; the finished body holds its own copies of the name and the params.
    auto fixed = [&](std::string agent_method, json agent_params) {
      return forwarded(std::move(agent_method), [agent_params] { return agent_params; });
    };
    auto thread_id = [](const std::string& id) { return json{{"threadId", id}}; };

    // The parameters of an entry must stand in the order of the method's arguments, since they are
    // matched by position and not by name. Swapping "oldBranch" and "newBranch" would still
    // compile, both being strings, and rename the wrong way round. The order also decides which
    // error is answered when several parameters are unreadable.
    return std::map<std::string, MethodBody, std::less<>>{
        {"ping", method_body([](DaemonState&) -> Result<json> { return json{{"ok", true}}; })},
        {"get_app_settings", method_body(&DaemonState::get_app_settings)},
        {"update_app_settings", method_body(&DaemonState::update_app_settings, optional<Tree>("settings"))},
        {"list_workspace_files",
         method_body(&DaemonState::list_workspace_files, required<std::string>("workspaceId"))},
        {"read_workspace_file", method_body(&DaemonState::read_workspace_file, required<std::string>("workspaceId"),
                                            required<std::string>("path"))},
        {"connect_workspace", method_body(&DaemonState::connect_workspace, required<std::string>("id"))},
        {"start_thread", method_body(&DaemonState::start_thread, required<std::string>("workspaceId"),
                                     optional<bool>("planMode"))},
        {"list_threads", method_body(&DaemonState::list_threads, required<std::string>("workspaceId"),
                                     optional<std::string>("cursor"), optional<std::uint32_t>("limit"))},
        // "effort" and "collaborationMode" are accepted but not read: the turn's policies come from the modes.
        {"send_user_message",
         method_body(&DaemonState::send_user_message, required<std::string>("workspaceId"),
                     required<std::string>("threadId"), required<std::string>("text").free_text(), optional<std::string>("model"),
                     optional<std::string>("accessMode"), optional<std::vector<std::string>>("images"),
                     optional<bool>("planMode"))},
        {"start_review", method_body(&DaemonState::start_review, required<std::string>("workspaceId"),
                                     required<std::string>("threadId"), required<json>("target"),
                                     optional<std::string>("delivery"))},
        {"respond_to_server_request",
         method_body(&DaemonState::respond_to_server_request, required<std::string>("workspaceId"),
                     required<std::uint64_t>("requestId"), required<json>("result"))},
        {"remember_approval_rule", method_body(&DaemonState::remember_approval_rule,
                                               required<std::string>("workspaceId"),
                                               required<std::vector<std::string>>("command"))},
        {"resume_thread", forwarded("thread/resume", thread_id, required<std::string>("threadId"))},
        {"archive_thread", forwarded("thread/archive", thread_id, required<std::string>("threadId"))},
        {"turn_interrupt", forwarded(
                               "turn/interrupt",
                               [](const std::string& thread, const std::string& turn) {
                                 return json{{"threadId", thread}, {"turnId", turn}};
                               },
                               required<std::string>("threadId"), required<std::string>("turnId"))},
        {"model_list", fixed("model/list", json::object())},
        {"collaboration_mode_list", fixed("collaborationMode/list", json::object())},
        {"account_rate_limits", fixed("account/rateLimits/read", nullptr)},
        {"skills_list", method_body(&DaemonState::skills_list, required<std::string>("workspaceId"))},
        {"list_workspaces", method_body(&DaemonState::list_workspaces)},
        {"add_workspace", method_body(&DaemonState::add_workspace, required<std::string>("path"),
                                      optional<std::string>("codex_bin"), required<std::string>("github_id"))},
        {"update_workspace_settings", method_body(&DaemonState::update_workspace_settings,
                                                  required<std::string>("id"), optional<Tree>("settings"))},
        {"update_workspace_codex_bin", method_body(&DaemonState::update_workspace_codex_bin,
                                                   required<std::string>("id"), optional<std::string>("codex_bin"))},
        {"remove_workspace", method_body(&DaemonState::remove_workspace, required<std::string>("id"))},
        {"add_worktree", method_body(&DaemonState::add_worktree, required<std::string>("parentId"),
                                     required<std::string>("branch"))},
        {"remove_worktree", method_body(&DaemonState::remove_worktree, required<std::string>("id"))},
        {"rename_worktree", method_body(&DaemonState::rename_worktree, required<std::string>("id"),
                                        required<std::string>("branch"))},
        {"rename_worktree_upstream",
         method_body(&DaemonState::rename_worktree_upstream, required<std::string>("id"),
                     required<std::string>("oldBranch"), required<std::string>("newBranch"))},
    };
  }();
  auto found = kMethods.find(method);
  if (found == kMethods.end()) return fail("unknown method: " + method);
  // Params keeps a reference to `params`, not a copy, so the tree has to outlive this call; the
  // reply owns its data and does not point into it.
  return found->second(*this, Params(params));
}

// ---- Settings ----

Result<json> DaemonState::get_app_settings() {
  // The reply is built before the lock is released, so it cannot mix the fields of two updates.
  std::lock_guard lock(settings_mutex_);
  return reply_value(settings_);
}

Result<json> DaemonState::update_app_settings(const std::optional<Tree>& value) {
  // A missing "settings" is read as null, which leaves it to read_value to accept or refuse it.
  // The record is built from this value alone and replaces the old one whole; nothing is merged
  // from the current settings.
  auto settings = json_read::read_value<types::AppSettings>(value.value_or(Tree(nullptr)));
  if (!settings) return fail(settings.error());
  // The store lock keeps one write and its replacement together, so file and memory agree.
  auto store = storage::lock_store(settings_path_);
  if (auto written = storage::write_settings(settings_path_, *settings); !written) return fail(written.error());
  // Taken only after the file is written, so get_app_settings never waits for the disk. A failed
  // write has already returned, leaving the settings in memory as they were.
  std::lock_guard lock(settings_mutex_);
  settings_ = *settings;
  return reply_value(settings_);
}

// ---- Workspace files ----

Result<types::WorkspaceEntry> DaemonState::workspace(const std::string& id) {
  std::lock_guard lock(workspaces_mutex_);
  auto it = workspaces_.find(id);
  if (it == workspaces_.end()) return fail("workspace not found");
  // Copied while the lock is held, so the caller can go on using the entry after another request
  // has changed or removed it.
  return it->second;
}

Result<json> DaemonState::list_workspace_files(const std::string& workspace_id) {
  // Only the stored entry is needed, so files can be listed for a workspace that has no agent
  // server. The lock is gone again before the folder is walked.
  auto entry = workspace(workspace_id);
  if (!entry) return fail(entry.error());
  return json(workspace_files::list_workspace_files_inner(entry->path, kMaxListedFiles));
}

Result<json> DaemonState::read_workspace_file(const std::string& workspace_id, const std::string& path) {
  auto entry = workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto content = workspace_files::read_workspace_file_inner(entry->path, path);
  if (!content) return fail(content.error());
  return reply_value(*content);
}

// ---- Agent sessions ----

std::shared_ptr<std::mutex> DaemonState::start_lock(const std::string& workspace_id) {
  std::lock_guard lock(sessions_mutex_);
  // operator[] adds an empty slot on first use, filled just below. The caller gets a shared
  // pointer, so it can wait on the mutex after sessions_mutex_ is released; waiting with that lock
  // held would block the sessions of all workspaces.
  auto& slot = start_locks_[workspace_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<Session> DaemonState::get_session(const std::string& workspace_id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(workspace_id);
  if (it == sessions_.end()) return fail("workspace not connected");
  // The session may already have ended: this does not check, and only connect_workspace replaces
  // it. The shared pointer keeps it alive for the caller even if kill_session removes it from the
  // map meanwhile.
  return it->second;
}

void DaemonState::kill_session(const std::string& workspace_id) {
  Session session;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(workspace_id);
    if (it == sessions_.end()) return;
    // Taken out of the map under the lock but killed after its release, so other workspaces are
    // not held up. A second call for the same id finds nothing and returns.
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->kill();
}

Result<json> DaemonState::connect_workspace(const std::string& id) {
  // Held across the check, the start and the store: two clients never start two agents for one workspace.
  auto starting = start_lock(id);
  // `starting` is declared before this guard and so destroyed after it, which keeps the mutex
  // alive until it is unlocked.
  std::lock_guard start(*starting);
  // An agent server that has ended is replaced, taking over its threads; nothing restarts one by itself.
  auto before = get_session(id);
  // Three cases: a live session answers ok with nothing started, no session starts the first one,
  // and an ended session starts a replacement that is handed the old one's threads below.
  if (before && !(*before)->has_ended()) return json{{"ok", true}};

  types::WorkspaceEntry entry;
  std::optional<std::string> parent_path;
  {
    // The entry and its parent's path are copied under one lock, so they belong to the same state
    // of the list. A parent that is no longer listed leaves `parent_path` empty and does not stop
    // the start.
    std::lock_guard lock(workspaces_mutex_);
    auto it = workspaces_.find(id);
    if (it == workspaces_.end()) return fail("workspace not found");
    entry = it->second;
    if (entry.parent_id) {
      if (auto parent = workspaces_.find(*entry.parent_id); parent != workspaces_.end()) {
        parent_path = parent->second.path;
      }
    }
  }
  if (auto started = start_session(entry, parent_path); !started) return fail(started.error());
  // `before` still holds the ended session although the map slot has been overwritten. The new one
  // is looked up again because start_session returns no session; if it was removed in between, the
  // takeover is skipped. After a failed start the ended session stays in the map, so a later
  // connect can still take over its threads.
  if (before) {
    if (auto now = get_session(id)) (*now)->take_over_threads(**before);
  }
  return json{{"ok", true}};
}

Result<void> DaemonState::start_session(const types::WorkspaceEntry& entry,
                                        const std::optional<std::string>& parent_path) {
  // Copied at each start, so a changed default reaches an agent server only when it is next
  // started.
  std::optional<std::string> default_bin;
  {
    std::lock_guard lock(settings_mutex_);
    default_bin = settings_.codex_bin;
  }
  const auto agent_home = codex_home::resolve_workspace_codex_home(entry, parent_path);
  auto session = agents::app_server::spawn_workspace_session(entry, default_bin, std::string(kClientVersion),
                                                              events_, agent_home);
  if (!session) return fail(session.error());
  {
    std::lock_guard lock(sessions_mutex_);
    // Checked under the same lock that stores the session, as shut_down_agents sets the flag and
    // empties the map under it. Either the session is stored first and the shutdown collects it,
    // or the flag is seen here and the new server is shut down at once; none is left running
    // unnoticed.
    if (!stopping_) {
      sessions_[entry.id] = *session;
      return {};
    }
  }
  (*session)->shut_down();
  return fail("korvanth-daemon is stopping");
}

void DaemonState::shut_down_agents() {
  std::vector<Session> servers;
  {
    std::lock_guard lock(sessions_mutex_);
    stopping_ = true;
    for (auto& [id, session] : sessions_) servers.push_back(std::move(session));
    // The loop leaves null pointers behind in the map; without clearing it, get_session would hand
    // them out as connected sessions.
    sessions_.clear();
  }
  agent_shutdown::shut_down_servers(servers);
}

Result<json> DaemonState::forward(const std::string& workspace_id, const std::string& method, json params) {
  // This local pointer keeps the session alive while the request waits, and sessions_mutex_ is
  // already released by then.
  auto session = get_session(workspace_id);
  if (!session) return fail(session.error());
  // An agent that does not answer holds up only this request, and only up to the limit.
  return (*session)->send_request(method, std::move(params), agents::app_server::kRequestLimit);
}

Result<json> DaemonState::start_thread(const std::string& workspace_id, std::optional<bool> plan_mode) {
  // Does not go through forward(), because the params need the folder path from the session's own
  // entry. A missing planMode counts as false.
  auto session = get_session(workspace_id);
  if (!session) return fail(session.error());
  return (*session)->send_request("thread/start",
                                  codex_turn::thread_start_params((*session)->entry().path, plan_mode.value_or(false)),
                                  agents::app_server::kRequestLimit);
}

Result<json> DaemonState::list_threads(const std::string& workspace_id, const std::optional<std::string>& cursor,
                                       std::optional<std::uint32_t> limit) {
  // Both keys are always sent, with null for an absent one: a limit of 20 and no cursor gives
  // {"cursor": null, "limit": 20}.
  json request{{"cursor", cursor ? json(*cursor) : json(nullptr)}, {"limit", limit ? json(*limit) : json(nullptr)}};
  return forward(workspace_id, "thread/list", std::move(request));
}

Result<json> DaemonState::send_user_message(const std::string& workspace_id, const std::string& thread_id,
                                            const std::string& message, const std::optional<std::string>& model,
                                            const std::optional<std::string>& access_mode,
                                            std::optional<std::vector<std::string>> images,
                                            std::optional<bool> plan_mode) {
  auto session = get_session(workspace_id);
  if (!session) return fail(session.error());
  json input = codex_turn::turn_input_items(text::trim(message), std::move(images).value_or(std::vector<std::string>{}));
  // Refused before anything is sent, so an empty message neither resumes a thread nor asks for its
  // model.
  if (input.empty()) return fail("empty user message");
  // A thread of an agent that ended is resumed in its replacement first. The agent server refuses a
  // collaboration mode without a model: without one of the user's, the thread's goes with it.
  (*session)->resume_if_taken_over(thread_id, agents::app_server::kRequestLimit);
  std::optional<std::string> thread_model;
  // The lookup can wait for up to the request limit, so it is made only when the user has named no
  // model.
  if (!codex_turn::names_model(model)) {
    thread_model = (*session)->thread_model(thread_id, agents::app_server::kRequestLimit);
  }
  json request = codex_turn::turn_start_params(thread_id, std::move(input), (*session)->entry().path,
                                               plan_mode.value_or(false), access_mode.value_or("current"), model,
                                               thread_model);
  // Unlike the other requests here, this one passes no limit of its own and leaves that to
  // send_request.
  return (*session)->send_request("turn/start", std::move(request));
}

Result<json> DaemonState::start_review(const std::string& workspace_id, const std::string& thread_id, json target,
                                       const std::optional<std::string>& delivery) {
  json request{{"threadId", thread_id}, {"target", std::move(target)}};
  // Left out entirely when not given, unlike the null that list_threads sends. `target` is passed
  // on as received, whatever JSON value it is.
  if (delivery) request["delivery"] = *delivery;
  return forward(workspace_id, "review/start", std::move(request));
}

Result<json> DaemonState::skills_list(const std::string& workspace_id) {
  auto session = get_session(workspace_id);
  if (!session) return fail(session.error());
  return (*session)->send_request("skills/list", json{{"cwd", (*session)->entry().path}},
                                  agents::app_server::kRequestLimit);
}

// ---- Server requests and approval rules ----

Result<json> DaemonState::respond_to_server_request(const std::string& workspace_id, std::uint64_t request_id,
                                                    json result) {
  auto session = get_session(workspace_id);
  if (!session) return fail(session.error());
  if (auto written = (*session)->send_response(request_id, std::move(result)); !written) return fail(written.error());
  // Says only that send_response reported no error; nothing here waits for the agent server to act
  // on the answer.
  return json{{"ok", true}};
}

Result<json> DaemonState::remember_approval_rule(const std::string& workspace_id,
                                                 const std::vector<std::string>& command) {
  std::optional<rules::WorkspaceFolders> folders;
  {
    std::lock_guard lock(workspaces_mutex_);
    // Needs the workspace list but no connected session. The folders are worked out under the lock
    // and the rule is stored after its release; an id that is not found is not checked here but
    // left to remember_rule.
    folders = rules::find_workspace_folders(workspaces_, workspace_id);
  }
  return rules::remember_rule(folders, command);
}

}  // namespace korvanth_daemon
