#include "bin/korvanth_daemon/state.h"

#include <fmt/format.h>

#include "bin/korvanth_daemon/protocol.h"
#include "agents/codex_home.h"
#include "agents/codex_turn.h"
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

}  // namespace

DaemonState::DaemonState(const fs::path& data_dir, std::shared_ptr<EventQueue> queue)
    : workspaces_path_(data_dir / "workspaces.json"),
      settings_path_(data_dir / "settings.json"),
      db_path_(db::resolve_db_path(data_dir)),
      events_(std::make_shared<DaemonEventSink>(std::move(queue))) {}

std::shared_ptr<DaemonState> DaemonState::load(const fs::path& data_dir, std::shared_ptr<EventQueue> queue) {
  std::shared_ptr<DaemonState> state(new DaemonState(data_dir, std::move(queue)));
  // A file that cannot be read is moved aside first, so that the next write does not destroy it.
  state->workspaces_ = storage::load_workspaces(state->workspaces_path_);
  state->settings_ = storage::load_settings(state->settings_path_);
  return state;
}

Result<json> DaemonState::handle_rpc_request(const std::string& method, const json& params) {
  if (method == "ping") return json{{"ok", true}};
  if (method == "get_app_settings") return get_app_settings();
  if (method == "update_app_settings") return update_app_settings(params);
  if (method == "list_workspace_files") return list_workspace_files(params);
  if (method == "read_workspace_file") return read_workspace_file(params);
  if (method == "connect_workspace") return connect_workspace(params);
  if (method == "start_thread") return start_thread(params);
  if (method == "list_threads") return list_threads(params);
  if (method == "send_user_message") return send_user_message(params);
  if (method == "start_review") return start_review(params);
  if (method == "respond_to_server_request") return respond_to_server_request(params);
  if (method == "remember_approval_rule") return remember_approval_rule(params);

  // Methods that forward one request whose params are the thread or turn ids alone.
  struct Forwarded {
    std::string_view name;
    std::string_view agent_method;
    std::vector<std::string_view> keys;  // read after "workspaceId", sent under the same names
  };
  static const Forwarded kForwarded[] = {
      {"resume_thread", "thread/resume", {"threadId"}},
      {"archive_thread", "thread/archive", {"threadId"}},
      {"turn_interrupt", "turn/interrupt", {"threadId", "turnId"}},
  };
  for (const auto& entry : kForwarded) {
    if (method != entry.name) continue;
    auto workspace_id = parse_string(params, "workspaceId");
    if (!workspace_id) return fail(workspace_id.error());
    json request = json::object();
    for (std::string_view key : entry.keys) {
      auto value = parse_string(params, key);
      if (!value) return fail(value.error());
      request[std::string(key)] = *value;
    }
    return forward(*workspace_id, std::string(entry.agent_method), std::move(request));
  }

  // Methods that send fixed params; "skills_list" sends the session's folder.
  struct Listed {
    std::string_view name;
    std::string_view agent_method;
    json params;
  };
  static const Listed kListed[] = {
      {"model_list", "model/list", json::object()},
      {"collaboration_mode_list", "collaborationMode/list", json::object()},
      {"account_rate_limits", "account/rateLimits/read", nullptr},
  };
  for (const auto& entry : kListed) {
    if (method != entry.name) continue;
    auto workspace_id = parse_string(params, "workspaceId");
    if (!workspace_id) return fail(workspace_id.error());
    return forward(*workspace_id, std::string(entry.agent_method), entry.params);
  }
  if (method == "skills_list") {
    auto workspace_id = parse_string(params, "workspaceId");
    if (!workspace_id) return fail(workspace_id.error());
    auto session = get_session(*workspace_id);
    if (!session) return fail(session.error());
    return (*session)->send_request("skills/list", json{{"cwd", (*session)->entry().path}});
  }

  if (method == "list_workspaces") return list_workspaces();
  if (method == "add_workspace") return add_workspace(params);
  if (method == "update_workspace_settings") return update_workspace_settings(params);
  if (method == "update_workspace_codex_bin") return update_workspace_codex_bin(params);
  if (method == "remove_workspace") return remove_workspace(params);
  if (method == "add_worktree") return add_worktree(params);
  if (method == "remove_worktree") return remove_worktree(params);
  if (method == "rename_worktree") return rename_worktree(params);
  if (method == "rename_worktree_upstream") return rename_worktree_upstream(params);
  return fail("unknown method: " + method);
}

// ---- Settings ----

Result<json> DaemonState::get_app_settings() {
  std::lock_guard lock(settings_mutex_);
  return reply_value(settings_);
}

Result<json> DaemonState::update_app_settings(const json& params) {
  const json value = parse_optional_value(params, "settings").value_or(json(nullptr));
  auto settings = json_read::read_value<types::AppSettings>(value);
  if (!settings) return fail(settings.error());
  // The store lock keeps one write and its replacement together, so file and memory agree.
  auto store = storage::lock_store(settings_path_);
  if (auto written = storage::write_settings(settings_path_, *settings); !written) return fail(written.error());
  std::lock_guard lock(settings_mutex_);
  settings_ = *settings;
  return reply_value(settings_);
}

// ---- Workspace files ----

Result<types::WorkspaceEntry> DaemonState::workspace(const std::string& id) {
  std::lock_guard lock(workspaces_mutex_);
  auto it = workspaces_.find(id);
  if (it == workspaces_.end()) return fail("workspace not found");
  return it->second;
}

Result<json> DaemonState::list_workspace_files(const json& params) {
  auto workspace_id = parse_string(params, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto entry = workspace(*workspace_id);
  if (!entry) return fail(entry.error());
  return json(workspace_files::list_workspace_files_inner(entry->path, kMaxListedFiles));
}

Result<json> DaemonState::read_workspace_file(const json& params) {
  auto workspace_id = parse_string(params, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto path = parse_string(params, "path");
  if (!path) return fail(path.error());
  auto entry = workspace(*workspace_id);
  if (!entry) return fail(entry.error());
  auto content = workspace_files::read_workspace_file_inner(entry->path, *path);
  if (!content) return fail(content.error());
  return reply_value(*content);
}

// ---- Agent sessions ----

std::shared_ptr<std::mutex> DaemonState::start_lock(const std::string& workspace_id) {
  std::lock_guard lock(sessions_mutex_);
  auto& slot = start_locks_[workspace_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<Session> DaemonState::get_session(const std::string& workspace_id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(workspace_id);
  if (it == sessions_.end()) return fail("workspace not connected");
  return it->second;
}

void DaemonState::kill_session(const std::string& workspace_id) {
  Session session;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(workspace_id);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->kill();
}

Result<json> DaemonState::connect_workspace(const json& params) {
  auto id = parse_string(params, "id");
  if (!id) return fail(id.error());
  // Held across the check, the start and the store: two clients never start two agents for one workspace.
  auto starting = start_lock(*id);
  std::lock_guard start(*starting);
  if (get_session(*id)) return json{{"ok", true}};

  types::WorkspaceEntry entry;
  std::optional<std::string> parent_path;
  {
    std::lock_guard lock(workspaces_mutex_);
    auto it = workspaces_.find(*id);
    if (it == workspaces_.end()) return fail("workspace not found");
    entry = it->second;
    if (entry.parent_id) {
      if (auto parent = workspaces_.find(*entry.parent_id); parent != workspaces_.end()) {
        parent_path = parent->second.path;
      }
    }
  }
  if (auto started = start_session(entry, parent_path); !started) return fail(started.error());
  return json{{"ok", true}};
}

Result<void> DaemonState::start_session(const types::WorkspaceEntry& entry,
                                        const std::optional<std::string>& parent_path) {
  std::optional<std::string> default_bin;
  {
    std::lock_guard lock(settings_mutex_);
    default_bin = settings_.codex_bin;
  }
  const auto agent_home = codex_home::resolve_workspace_codex_home(entry, parent_path);
  auto session = backend::app_server::spawn_workspace_session(entry, default_bin, std::string(kClientVersion),
                                                              events_, agent_home);
  if (!session) return fail(session.error());
  std::lock_guard lock(sessions_mutex_);
  sessions_[entry.id] = *session;
  return {};
}

Result<json> DaemonState::forward(const std::string& workspace_id, const std::string& method, json params) {
  auto session = get_session(workspace_id);
  if (!session) return fail(session.error());
  return (*session)->send_request(method, std::move(params));
}

Result<json> DaemonState::start_thread(const json& params) {
  auto workspace_id = parse_string(params, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  const bool plan_mode = parse_optional_bool(params, "planMode");
  auto session = get_session(*workspace_id);
  if (!session) return fail(session.error());
  return (*session)->send_request("thread/start", codex_turn::thread_start_params((*session)->entry().path, plan_mode));
}

Result<json> DaemonState::list_threads(const json& params) {
  auto workspace_id = parse_string(params, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  const auto cursor = parse_optional_string(params, "cursor");
  const auto limit = parse_optional_u32(params, "limit");
  json request{{"cursor", cursor ? json(*cursor) : json(nullptr)}, {"limit", limit ? json(*limit) : json(nullptr)}};
  return forward(*workspace_id, "thread/list", std::move(request));
}

Result<json> DaemonState::send_user_message(const json& params) {
  auto workspace_id = parse_string(params, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto thread_id = parse_string(params, "threadId");
  if (!thread_id) return fail(thread_id.error());
  auto message = parse_string(params, "text");
  if (!message) return fail(message.error());
  const auto model = parse_optional_string(params, "model");
  const auto access_mode = parse_optional_string(params, "accessMode").value_or("current");
  const auto images = parse_optional_string_array(params, "images").value_or(std::vector<std::string>{});
  const bool plan_mode = parse_optional_bool(params, "planMode");
  // "effort" and "collaborationMode" are accepted but not sent: the turn's policies come from the modes.

  auto session = get_session(*workspace_id);
  if (!session) return fail(session.error());
  json input = codex_turn::turn_input_items(text::trim(*message), images);
  if (input.empty()) return fail("empty user message");
  json request = codex_turn::turn_start_params(*thread_id, std::move(input), (*session)->entry().path, plan_mode,
                                               access_mode, model);
  return (*session)->send_request("turn/start", std::move(request));
}

Result<json> DaemonState::start_review(const json& params) {
  auto workspace_id = parse_string(params, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto thread_id = parse_string(params, "threadId");
  if (!thread_id) return fail(thread_id.error());
  auto target = parse_optional_value(params, "target");
  if (!target) return fail("missing `target`");
  const auto delivery = parse_optional_string(params, "delivery");
  json request{{"threadId", *thread_id}, {"target", *target}};
  if (delivery) request["delivery"] = *delivery;
  return forward(*workspace_id, "review/start", std::move(request));
}

// ---- Server requests and approval rules ----

Result<json> DaemonState::respond_to_server_request(const json& params) {
  auto workspace_id = parse_string(params, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  const auto request_id = parse_optional_value(params, "requestId");
  if (!request_id || !request_id->is_number_unsigned()) return fail("missing requestId");
  auto result = parse_optional_value(params, "result");
  if (!result) return fail("missing `result`");
  auto session = get_session(*workspace_id);
  if (!session) return fail(session.error());
  if (auto written = (*session)->send_response(request_id->get<std::uint64_t>(), std::move(*result)); !written) {
    return fail(written.error());
  }
  return json{{"ok", true}};
}

Result<json> DaemonState::remember_approval_rule(const json& params) {
  auto workspace_id = parse_string(params, "workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto command = parse_string_array(params, "command");
  if (!command) return fail(command.error());
  std::optional<rules::WorkspaceFolders> folders;
  {
    std::lock_guard lock(workspaces_mutex_);
    folders = rules::find_workspace_folders(workspaces_, *workspace_id);
  }
  return rules::remember_rule(folders, *command);
}

}  // namespace korvanth_daemon
