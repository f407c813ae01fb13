/*
 * Turns a named command call with a text body into one reply. A fixed table lists the command
 * names and where each runs; a Registry collects bodies under those names, and the Dispatcher
 * joins the two once, at construction. Its invoke looks up the name, then runs the call at once,
 * posts it to the DeliveryQueue or hands it to shared workers; all three ways end in
 * Dispatcher::run, which parses the arguments and answers. Pooled calls are counted so that the
 * destructor can wait for them. Queued calls are not counted, so the queue must be done with them
 * before the dispatcher goes.
 */
#include "shell/api/commands.h"
#include "shell/api/worker_pool.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace commands {

namespace {

// kOnDelivering calls run one after another on the thread inside DeliveryQueue::run, kTask calls
// may overlap on the shared workers, and kInline calls hold up the caller of invoke until they
// have answered, so that choice suits only short bodies.
constexpr RunOn kOnDelivering = RunOn::DeliveringThread;
constexpr RunOn kTask = RunOn::Task;
constexpr RunOn kInline = RunOn::Inline;

// Grouped by the module that owns each command.
constexpr CommandName kCommands[] = {
    // settings view entry
    {"open_settings_window", kOnDelivering},
    // settings and API keys
    {"get_app_settings", kInline},
    {"update_app_settings", kTask},
    {"get_codex_api_key_status", kTask},
    {"get_claude_code_api_key_status", kTask},
    {"set_codex_api_key", kTask},
    {"set_claude_code_api_key", kTask},
    // workspaces and worktrees
    {"add_workspace", kTask},
    {"list_workspaces", kTask},
    {"connect_workspace", kTask},
    {"rename_workspace", kTask},
    {"update_workspace_codex_bin", kTask},
    {"get_repo_setup_key_for_workspace", kTask},
    {"add_worktree", kTask},
    {"remove_workspace", kTask},
    {"remove_worktree", kTask},
    {"rename_worktree", kTask},
    {"rename_worktree_upstream", kTask},
    {"update_workspace_settings", kTask},
    {"add_clone", kTask},
    {"apply_worktree_changes", kTask},
    // scratchpad
    {"scratchpad_read", kTask},
    {"scratchpad_write", kTask},
    {"scratchpad_resolve_branch", kTask},
    // workspace files
    {"list_workspace_files", kTask},
    {"read_workspace_file", kTask},
    {"open_workspace_in", kTask},
    {"save_image_to_cache", kTask},
    // terminals
    {"terminal_open", kTask},
    {"terminal_write", kTask},
    {"terminal_resize", kTask},
    {"terminal_close", kTask},
    // Codex agent, prompts and usage
    {"start_thread", kTask},
    {"resume_thread", kTask},
    {"list_threads", kTask},
    {"archive_thread", kTask},
    {"send_user_message", kTask},
    {"turn_interrupt", kTask},
    {"start_review", kTask},
    {"respond_to_server_request", kTask},
    {"remember_approval_rule", kTask},
    {"model_list", kTask},
    {"skills_list", kTask},
    {"collaboration_mode_list", kTask},
    {"account_rate_limits", kTask},
    {"codex_doctor", kTask},
    {"is_codex_cli_installed", kTask},
    {"local_usage_snapshot", kTask},
    {"prompts_list", kTask},
    {"prompts_create", kTask},
    {"prompts_update", kTask},
    {"prompts_delete", kTask},
    {"prompts_move", kTask},
    {"prompts_global_dir", kTask},
    {"prompts_workspace_dir", kTask},
    // Claude Code sidecar
    {"is_claude_code_cli_installed", kTask},
    {"sidecar_rpc", kTask},
    {"sidecar_start", kTask},
    {"sidecar_status", kTask},
    {"sidecar_stop", kTask},
    // local git
    {"get_git_status", kTask},
    {"get_git_diffs", kTask},
    {"get_git_commit_diff", kTask},
    {"get_git_log", kTask},
    {"get_git_remote", kTask},
    {"list_git_branches", kTask},
    {"list_git_roots", kTask},
    {"create_git_branch", kTask},
    {"checkout_git_branch", kTask},
    {"stage_git_file", kTask},
    {"stage_git_all", kTask},
    {"unstage_git_file", kTask},
    {"revert_git_file", kTask},
    {"revert_git_all", kTask},
    {"discard_unstaged_git_file", kTask},
    {"commit_git", kTask},
    {"pull_git", kTask},
    {"push_git", kTask},
    {"sync_git", kTask},
    {"get_workspaces_pushed_totals", kTask},
    // sessions, message history and tasks
    {"db_branch_ensure", kOnDelivering},
    {"db_branch_history", kOnDelivering},
    {"db_session_create", kOnDelivering},
    {"db_session_list", kOnDelivering},
    {"db_session_get_stats", kOnDelivering},
    {"db_session_update_stats", kOnDelivering},
    {"db_session_messages", kOnDelivering},
    {"db_session_messages_replace", kOnDelivering},
    {"db_session_message_append", kOnDelivering},
    {"db_task_create", kOnDelivering},
    {"db_task_get", kOnDelivering},
    {"db_task_get_by_workspace", kOnDelivering},
    {"db_task_get_prompt", kOnDelivering},
    {"db_task_list_cloud", kOnDelivering},
    {"db_task_list_repos", kOnDelivering},
    {"db_task_list_sessions", kOnDelivering},
    {"db_task_messages", kOnDelivering},
    {"db_task_messages_replace", kOnDelivering},
    {"db_task_attach_repo", kOnDelivering},
    {"db_task_attach_primary_branch", kOnDelivering},
    {"db_task_update_status", kOnDelivering},
    {"db_task_update_handoff", kOnDelivering},
    {"db_task_update_supervisor_state", kOnDelivering},
    {"db_task_get_supervisor_state", kOnDelivering},
    {"db_task_repo_update_agent_status", kOnDelivering},
    {"db_task_repo_update_automation", kOnDelivering},
    {"db_task_titles_for_workspaces", kOnDelivering},
    {"db_user_get", kOnDelivering},
    {"db_user_upsert", kOnDelivering},
    // GitHub, pull requests and generated texts
    {"get_workspace_pull_request", kTask},
    {"get_pull_request_readiness", kTask},
    {"create_github_pull_request", kTask},
    {"create_pull_request_with_details", kTask},
    {"generate_pull_request_details", kTask},
    {"generate_branch_task", kTask},
    {"generate_commit_message", kTask},
    {"get_github_pull_request_diff", kTask},
    {"get_github_pull_request_comments", kTask},
    {"get_github_pull_requests", kTask},
    {"get_github_issues", kTask},
    {"merge_github_pull_request", kTask},
    {"mark_branch_merged", kTask},
    {"get_gh_cli_github_profile", kTask},
    {"get_user_name", kTask},
    {"is_gh_cli_installed", kTask},
    // account, sync and cloud services
    {"start_auth_flow", kTask},
    {"refresh_korvanth_session", kTask},
    {"exchange_github_code", kTask},
    {"get_user_billing", kTask},
    {"get_github_app_install_url", kTask},
    {"is_github_app_installed", kTask},
    {"list_github_app_installations", kTask},
    {"start_cloud_run", kTask},
    {"send_cloud_run_follow_up", kTask},
    {"load_cloud_run_events", kTask},
    {"watch_cloud_run", kTask},
    {"task_supervisor_turn", kTask},
    {"task_supervisor_review_comments", kTask},
    {"auth_get_refresh_token", kOnDelivering},
    {"auth_has_refresh_token", kOnDelivering},
    {"auth_store_refresh_token", kOnDelivering},
    {"auth_delete_refresh_token", kOnDelivering},
    {"task_supervisor_user_verifications", kOnDelivering},
    // dictation
    {"dictation_start", kTask},
    {"dictation_stop", kTask},
    {"dictation_cancel", kTask},
    {"dictation_model_status", kTask},
    {"dictation_download_model", kTask},
    {"dictation_cancel_download", kTask},
    {"dictation_remove_model", kTask},
    // desktop shell services (version, links, dialogs, local images, updates, restart)
    {"app_version", kInline},
    {"app_open_url", kTask},
    {"app_reveal_path", kTask},
    {"app_pick_folder", kTask},
    {"app_pick_images", kTask},
    {"app_read_image", kTask},
    {"app_check_update", kTask},
    {"app_restart", kTask},
};

}  // namespace

// The call's arguments: an empty body is the empty object; anything else must be one JSON object.
Result<json_read::ordered_json> argument_object(std::string_view command, std::string_view body) {
  // A body of only blanks, such as " \n", is not valid JSON, so it is caught before parsing. This
  // lets a command without arguments be called with no body.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json_read::ordered_json::object();
  auto parsed = json_read::parse_tree(body);
  if (!parsed) return fail(fmt::format("invalid args for command `{}`: {}", command, parsed.error()));
  if (!parsed->is_object()) {
    return fail(fmt::format("invalid args for command `{}`: expected an object of named arguments", command));
  }
  // The named arguments are a record's fields: one of them given twice is an error.
  if (auto twice = json_read::repeated_key(*parsed)) {
    return fail(fmt::format("invalid args for command `{}`: duplicate field `{}`", command, *twice));
  }
  return std::move(*parsed);
}

// The span points at a constant array with static storage, so callers may keep it.
std::span<const CommandName> command_table() { return kCommands; }

std::string answer_text(const Value& value) { return json_read::compact(value); }

// ---- Registry ----

void Registry::add(std::string_view name, Body body) {
  // A name missing from kCommands is noted in problems_ and its body dropped, because the
  // Dispatcher builds its entries from the table and would never reach it.
  bool known = false;
  for (const auto& command : kCommands) known = known || command.name == name;
  if (!known) {
    problems_.push_back(fmt::format("a body was registered for {}, which is not a command", name));
    return;
  }
  // emplace does not overwrite, so the first body registered for a name stays in force and the
  // second is only reported.
  if (!bodies_.emplace(std::string(name), std::move(body)).second) {
    problems_.push_back(fmt::format("a second body was registered for {}", name));
  }
}

// add returns nothing, so growth of bodies_ is the sign that it accepted the body. A refused
// second registration must not mark the name, or the first body would stop receiving parsed
// arguments.
void Registry::add_reading_text(std::string_view name, Body body) {
  const std::size_t before = bodies_.size();
  add(name, std::move(body));
  if (bodies_.size() > before) reads_text_.emplace(name);
}

// The Dispatcher stores the returned pointer in its entries, so the bodies must not be removed or
// replaced while it is in use.
const Body* Registry::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

// ---- DeliveryQueue ----

void DeliveryQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Once stopped, a new job is dropped without running, so nothing piles up in a queue that no
    // thread empties.
    if (stopped_) return;
    jobs_.push_back(std::move(job));
  }
  // Notifying after the lock is released spares the woken thread from blocking on the mutex at
  // once.
  ready_.notify_one();
}

void DeliveryQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // The condition is tested before sleeping and after each wake-up, so a job posted before run
    // began is not missed and a spurious wake-up does no harm.
    ready_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
    // Stopping wins over waiting jobs: those still queued are discarded, not run.
    if (stopped_) {
      jobs_.clear();
      return;
    }
    run_first_job(lock, jobs_);
  }
}

// Sets the flag and wakes the waiting thread but does not wait for run to return; the caller must
// join that thread itself where it matters.
void DeliveryQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  ready_.notify_all();
}

// ---- Dispatcher ----

namespace {

// The workers of every dispatcher: warm threads shared by the program's command calls.
WorkerPool& command_workers() {
  // Built on the first pooled call; the language makes this initialisation safe when two threads
  // arrive together. The pool outlives any single dispatcher, so a dispatcher cannot rely on it to
  // finish its jobs.
  static WorkerPool workers(8);
  return workers;
}

}  // namespace


// Bodies are looked up in registry_, the member, because the parameter has been moved from. Names
// are grouped by length, so "app_version" lands in by_length_[11]. A command without a body still
// gets an entry, with a null body, which lets invoke tell an unbuilt command from an unknown one.
Dispatcher::Dispatcher(Registry registry, lib::AppHandle app, DeliveryQueue& delivering)
    : registry_(std::move(registry)), app_(std::move(app)), delivering_(delivering) {
  for (const auto& command : kCommands) {
    by_length_[command.name.size()].push_back(
        {command.name, command.run_on, registry_.find(command.name), registry_.reads_text(command.name)});
  }
}

// Pooled jobs use this dispatcher and pointers into its entries, so they must end before the
// members are destroyed.
Dispatcher::~Dispatcher() { wait_idle(); }

// One length test, then exact comparisons against the few names of that length.
const Dispatcher::Entry* Dispatcher::lookup(std::string_view name) const {
  // The range test also guards the index into by_length_. A command added to the table must have a
  // length within these two bounds, or it is never found.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const Entry& entry : by_length_[name.size()]) {
    // The pointer stays valid for jobs that run later, since the groups are filled only in the
    // constructor.
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

void Dispatcher::invoke(std::string command, std::string body, shell_bridge::Reply reply) {
  const Entry* entry = lookup(command);
  if (entry == nullptr) return reply.error(fmt::format("Command {} not found", command));
  if (entry->body == nullptr) return reply.error(fmt::format("Command {} is not built yet", command));
  if (entry->run_on == RunOn::Inline) return run(*entry, body, reply);
  if (entry->run_on == RunOn::DeliveringThread) {
    // The job owns the body and its own copy of the reply, because invoke returns before the job
    // runs.
    delivering_.post([this, entry, body = std::move(body), reply]() mutable { run(*entry, body, reply); });
    return;
  }
  {
    std::lock_guard lock(running_mutex_);
    // Counted before the job is posted; otherwise wait_idle could see zero while a job was already
    // on its way.
    ++running_;
  }
  auto finished = [this] {
    // Notified under the lock: a waiter may destroy the dispatcher as soon as it sees zero.
    std::lock_guard lock(running_mutex_);
    --running_;
    running_changed_.notify_all();
  };
  const bool started = command_workers().post([this, entry, body = std::move(body), reply, finished]() mutable {
    run(*entry, body, reply);
    // Lets go of the job's copy of the reply before the count drops, so a waiter does not go on
    // while this job still holds it.
    reply = shell_bridge::Reply(nullptr);
    finished();
  });
  // A job that was not accepted will not call finished itself, so the count is taken back here;
  // otherwise wait_idle would block forever. The job got a copy of the reply, so this one can
  // still answer.
  if (!started) {
    finished();
    reply.error(fmt::format("Failed to start command {}: no thread could be started", command));
  }
}

void Dispatcher::run(const Entry& entry, const std::string& body, shell_bridge::Reply& reply) {
  std::string command(entry.name);
  json_read::ordered_json object = json_read::ordered_json::object();
  // Bodies added through add_reading_text get an empty argument object and the body text as it
  // came, so that text need not be JSON.
  if (!entry.reads_text) {
    auto parsed = argument_object(command, body);
    if (!parsed) return reply.error(std::move(parsed.error()));
    object = std::move(*parsed);
  }
  Call call{app_, "main", Args(command, std::move(object)), body};
  try {
    auto result = (*entry.body)(call);
    if (!result) return reply.error(std::move(result.error()));
    // The answer is turned into text inside the try block, so an exception thrown while doing so
    // also becomes an error reply.
    reply.ok(answer_text(*result));
  } catch (const std::exception& e) {
    // Bodies answer errors as values; a throwing library call that slipped through must not end the program.
    reply.error(fmt::format("Command {} failed: {}", command, e.what()));
  }
}

// Waits only for pooled calls and does not keep new ones out, so callers should stop invoking
// first if idle has to last.
void Dispatcher::wait_idle() {
  std::unique_lock lock(running_mutex_);
  running_changed_.wait(lock, [this] { return running_ == 0; });
}

bool Dispatcher::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(running_mutex_);
  // Answers whether the count is zero at the end: true as soon as the last pooled call finishes,
  // false if some still run when the limit passes. Those calls are not cancelled.
  return running_changed_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace commands
