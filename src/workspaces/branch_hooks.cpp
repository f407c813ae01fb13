/*
 * Finds the set-up commands kept for a repository, runs them in a worktree and reports each step
 * as an event. The key that resolve_setup_key gives is the one lookup_repo_branch_setup searches
 * by, and the copy found there is what a run is given. spawn_repo_branch_setup only wraps
 * run_repo_branch_setup in a thread, so the order of commands and events is decided in the latter.
 * A command's failure travels through the events, while a failure to run at all travels through
 * the returned result.
 */
#include "workspaces/branch_hooks.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "db/db.h"
#include "git/program_runs.h"
#include "platform/process.h"
#include "core/text.h"

namespace branch_hooks {

std::string resolve_setup_key(const std::filesystem::path& db_path, std::string_view workspace_id,
                              std::string_view fallback) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return std::string(fallback);
  // A row whose is_deleted is NULL counts as live, just as 0 does.
  auto repo_id = conn->query_text(
      "SELECT repo_id FROM branches WHERE workspace_id = ?1 AND (is_deleted = 0 OR is_deleted IS NULL) LIMIT 1",
      workspace_id);
  // The tests go from the outside in: the query failed, it gave no value, the text cannot serve as
  // a key. Each relies on the one before it, so their order must stay.
  if (!repo_id || !*repo_id || !text::is_valid_utf8(**repo_id) || text::is_blank(**repo_id)) {
    return std::string(fallback);
  }
  return std::move(**repo_id);
}

std::optional<types::RepoBranchSetup> lookup_repo_branch_setup(
    const std::map<std::string, types::RepoBranchSetup>& setups, std::string_view key) {
  auto it = setups.find(std::string(key));
  if (it == setups.end()) return std::nullopt;
  const auto& commands = it->second.on_worktree_create;
  // all_of is true for an empty list, so a set-up without commands gives none as well. With {"",
  // "make"} the whole set-up is returned, blank entry included; the run skips the blank one
  // itself.
  if (std::ranges::all_of(commands, [](const auto& c) { return text::is_blank(c.command); })) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::string>> configure_shell_env(std::string_view workspace_id,
                                                                     const std::filesystem::path& worktree_path) {
  // The id and the path are each set under two names, so a command may read either. Keep the two
  // values equal.
  const std::string path_text = text::path_text(worktree_path);
  // PATH, HOME, the locale and the rest come with the inherited environment.
  return {
      {"KORVANTH_WORKSPACE_ID", std::string(workspace_id)},
      {"DRAXLIN_WORKSPACE_ID", std::string(workspace_id)},
      {"KORVANTH_WORKSPACE_PATH", path_text},
      {"DRAXLIN_WORKSPACE_PATH", path_text},
  };
}

std::string format_command_failure(std::string_view out, std::string_view err) {
  // Output is made valid UTF-8 first, since the text may end up in a JSON event. White space alone
  // counts as nothing: err "\n" with out "no rule\n" gives "no rule".
  std::string detail(text::trim(text::to_utf8_lossy(err)));
  if (!detail.empty()) return detail;
  return std::string(text::trim(text::to_utf8_lossy(out)));
}

void emit_branch_setup_status(const EmitEvent& emit, std::string_view workspace_id, std::string_view command,
                              std::string_view status, const std::optional<std::string>& detail) {
  // Calling an empty std::function throws std::bad_function_call, so this test is what lets a run
  // go on without a listener.
  if (!emit) return;
  json_read::json payload = {{"command", command}, {"status", status}, {"workspaceId", workspace_id}};
  // Without a detail the key is left out of the payload, not set to null.
  if (detail) payload["detail"] = *detail;
  emit(kStatusEvent, payload);
}

namespace {

// One command through the user's login shell, in the worktree.
Result<process::Output> run_shell_command(std::string_view command, const std::string& workspace_id,
                                          const std::filesystem::path& worktree_path) {
  process::Options options;
  options.program = "sh";
  // The command is a single argument after -c, so the shell parses it whole and pipes, quotes and
  // && work. -l makes it a login shell, which reads the user's profile first.
  options.args = {"-lc", std::string(command)};
  options.cwd = worktree_path;
  options.env_add = configure_shell_env(workspace_id, worktree_path);
  options.stop = git::program_stop_token();
  auto run = process::run(options);
  if (!run) return fail("Failed to run command: " + run.error());
  return run;
}

}  // namespace

Result<void> run_repo_branch_setup(const EmitEvent& emit, const std::string& workspace_id,
                                   const std::filesystem::path& worktree_path, const types::RepoBranchSetup& setup) {
  std::error_code ec;
  // The error_code overload does not throw; a folder that cannot be examined is treated like a
  // missing one.
  if (!std::filesystem::is_directory(worktree_path, ec)) {
    return fail("Worktree path does not exist: " + text::path_text(worktree_path));
  }
  for (const auto& entry : setup.on_worktree_create) {
    // The trimmed text is both what runs and what the events carry, so "running" and the outcome
    // name the command identically.
    const std::string command(text::trim(entry.command));
    if (command.empty()) continue;
    emit_branch_setup_status(emit, workspace_id, command, "running");
    auto run = run_shell_command(command, workspace_id, worktree_path);
    if (!run) return fail(run.error());
    if (run->exit_code == 0) {
      emit_branch_setup_status(emit, workspace_id, command, "success");
    } else {
      emit_branch_setup_status(emit, workspace_id, command, "error", format_command_failure(run->out, run->err));
    }
  }
  // Also reached when commands exited with an error: success here means that each non-blank one
  // was started.
  return {};
}

void spawn_repo_branch_setup(EmitEvent emit, std::string workspace_id, std::filesystem::path worktree_path,
                             types::RepoBranchSetup setup) {
  // The closure owns all it uses, because the detached thread can outlive this call and references
  // to the parameters would dangle.
  auto task = [emit = std::move(emit), workspace_id = std::move(workspace_id),
               worktree_path = std::move(worktree_path), setup = std::move(setup)] {
    auto run = run_repo_branch_setup(emit, workspace_id, worktree_path, setup);
    if (!run) fmt::print(stderr, "[branch_setup] workspace={} error={}\n", workspace_id, run.error());
  };
  try {
    // std::thread throws std::system_error when no thread can be started. It is caught so that the
    // caller goes on; the commands then do not run and no event is sent.
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& error) {
    fmt::print(stderr, "[branch_setup] failed to start: {}\n", error.what());
  }
}

}  // namespace branch_hooks
