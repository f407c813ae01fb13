/*
 * Turns task commands into store calls and their results into JSON. Registration pairs a command
 * name with typed arguments and one of the db_task functions; that function opens a connection
 * through with_store, calls into task::db with it and answers the outcome, usually through answer,
 * so a store error reaches the caller as it is. Checks and parsing that need no database run
 * before the store is opened. No state is kept here between commands: the connection lives for one
 * operation.
 */
#include "sessions/task_commands.h"

// The dispatcher's header; a plain "commands.h" here would name this module's own header.
#include "api/commands.h"
#include "db/schema.h"
#include "sessions/db_commands.h"
#include "core/json_read.h"
#include "core/limits.h"

namespace task::commands {

namespace {

// The JSON form of a store result (none as null); a store error becomes the answer.
template <class T>
Result<Json> answer(const Result<T>& result) {
  if (!result) return fail(result.error());
  return json_read::to_json(*result);
}

// A plain overload for operations that return no value: the template above would dereference the
// result, which holds nothing for void. Overload resolution prefers the non-template, so the
// update calls land here and their success becomes JSON null.
Result<Json> answer(const Result<void>& result) {
  if (!result) return fail(result.error());
  return nullptr;
}

// Opens the store and answers what `operation` answers on the connection.
template <class Operation>
Result<Json> with_store(const Path& db_path, Operation&& operation) {
  // The connection is a local, so the operation must finish reading and build its JSON before it
  // returns; nothing it answers may refer to the connection.
  auto conn = ::db::schema::open_initialized(db_path);
  if (!conn) return fail(conn.error());
  return operation(*conn);
}

// Reads the task context back after an attach; the attach stays done even when the task is missing.
Result<Json> context_after_attach(task::db::Connection& conn, std::string_view task_id,
                                  const char* missing_task_error) {
  // Two layers are unwrapped: the outer result tells whether the query ran, the inner optional
  // whether the task exists. The query uses the same connection as the attach.
  auto context = task::db::get_task_context(conn, task_id);
  if (!context) return fail(context.error());
  if (!*context) return fail(missing_task_error);
  return json_read::to_json(**context);
}

}  // namespace

Result<Json> db_task_create(const Path& db_path, std::string_view title, const std::optional<std::string>& prompt,
                            const std::optional<std::string>& environment, const std::optional<std::string>& repo_name,
                            std::optional<bool> handoff) {
  // The length is measured on the title as given, before create_task trims it, so surrounding
  // blanks count toward the 1000 limit. A title that is too long fails here without a database
  // being opened.
  if (auto checked = limits::check_length("Task title", title, kMaxTaskTitle); !checked) return fail(checked.error());
  // Far past any prompt typed or pasted by hand.
  constexpr std::size_t kMaxTaskPrompt = 1'000'000;
  if (prompt) {
    if (auto checked = limits::check_length("Task prompt", *prompt, kMaxTaskPrompt); !checked) {
      return fail(checked.error());
    }
  }
  return with_store(db_path, [&](task::db::Connection& conn) -> Result<Json> {
    auto id = task::db::create_task(conn, {.title = std::string(title),
                                           .prompt = prompt,
                                           .environment = environment,
                                           .repo_name = repo_name,
                                           .handoff = handoff.value_or(true)});
    if (!id) return fail(id.error());
    // The row is read back rather than built from the arguments because the store changes them: a
    // title of "  Fix build " is answered as "Fix build", and a blank one as the stored fallback.
    // A failure from here on reports an error although the insert has been carried out.
    auto row = task::db::get_task_row(conn, *id);
    if (!row) return fail(row.error());
    if (!*row) return fail("Task row missing after insert");
    return json_read::to_json(**row);
  });
}

Result<Json> db_task_get(const Path& db_path, std::string_view task_id) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::get_task_context(conn, task_id));
  });
}

// Goes from workspace to task id to full context. A workspace that no task is attached to answers
// null, the same as one whose task row is gone.
Result<Json> db_task_get_by_workspace(const Path& db_path, std::string_view workspace_id) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::get_task_by_workspace(conn, workspace_id));
  });
}

Result<Json> db_task_get_prompt(const Path& db_path, std::string_view task_id) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::get_task_prompt(conn, task_id));
  });
}

Result<Json> db_task_list_cloud(const Path& db_path) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::list_cloud_tasks(conn));
  });
}

Result<Json> db_task_list_repos(const Path& db_path, std::string_view task_id) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::list_task_repos(conn, task_id));
  });
}

Result<Json> db_task_list_sessions(const Path& db_path, std::string_view task_id) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::list_task_session_ids(conn, task_id));
  });
}

// A missing task and a stored text that is not a JSON array both come back as an empty list, so a
// caller cannot tell them from a task without messages.
Result<Json> db_task_messages(const Path& db_path, std::string_view task_id) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::list_task_message_values(conn, task_id));
  });
}

// Answers at most one entry per workspace, and none for a workspace without a matching task, so
// callers must match entries by workspace id and not by position.
Result<Json> db_task_titles_for_workspaces(const Path& db_path, const std::vector<std::string>& workspace_ids) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::list_task_titles_for_workspaces(conn, workspace_ids));
  });
}

Result<Json> db_task_attach_repo(const Path& db_path, std::string_view task_id, std::string_view repo_id,
                                 const task::db::RepoAttachment& attachment, const std::optional<std::string>& role) {
  return with_store(db_path, [&](task::db::Connection& conn) -> Result<Json> {
    // Ids left blank in the attachment do not erase ids stored earlier, so a repeated attach may
    // carry only what is new.
    if (auto attached = task::db::attach_task_repo(conn, task_id, repo_id, attachment, role); !attached) {
      return fail(attached.error());
    }
    return context_after_attach(conn, task_id, "Task row missing after attach_repo");
  });
}

Result<Json> db_task_attach_primary_branch(const Path& db_path, std::string_view task_id,
                                           std::string_view workspace_id, std::string_view session_id,
                                           std::string_view branch_id) {
  return with_store(db_path, [&](task::db::Connection& conn) -> Result<Json> {
    // The store function takes the branch before the session, the reverse of this command's order.
    // Both are string views, so swapped arguments would compile and silently link the wrong ids.
    auto attached = task::db::attach_task_primary_branch(conn, task_id, workspace_id, branch_id, session_id);
    if (!attached) return fail(attached.error());
    return context_after_attach(conn, task_id, "Task row missing after attach");
  });
}

// The status goes to the column as given, so choosing a known value is up to the caller. The value
// 'failed' also takes the task out of the titles listing.
Result<Json> db_task_update_status(const Path& db_path, std::string_view task_id, std::string_view status) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::update_task_status(conn, task_id, status));
  });
}

Result<Json> db_task_update_handoff(const Path& db_path, std::string_view task_id, bool handoff) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::update_task_handoff(conn, task_id, handoff));
  });
}

Result<Json> db_task_messages_replace(const Path& db_path, std::string_view task_id, std::string_view items_json) {
  // Parsing comes first, so a text that cannot be read fails before the store is opened and the
  // stored list stays as it was.
  auto items = db_commands::parse_items_json(items_json);
  if (!items) return fail(items.error());
  return with_store(db_path, [&](task::db::Connection& conn) {
    // The parsed value is written out again, not the caller's text, so its whitespace does not
    // reach the column. The new list replaces the old one whole.
    return answer(task::db::set_task_messages_json(conn, task_id, json_read::compact(*items)));
  });
}

// Null stands for both no stored state and a stored value that cannot be read as one.
Result<Json> db_task_get_supervisor_state(const Path& db_path, std::string_view task_id) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::get_task_supervisor_state(conn, task_id));
  });
}

// Replaces the state as a whole, without merging it into the earlier one; other members of the
// task's metadata stay.
Result<Json> db_task_update_supervisor_state(const Path& db_path, std::string_view task_id,
                                             const TaskSupervisorState& state) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::update_task_supervisor_state(conn, task_id, state));
  });
}

Result<Json> db_task_repo_update_agent_status(const Path& db_path, std::string_view task_id, std::string_view repo_id,
                                              std::string_view agent_status) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::update_task_repo_agent_status(conn, task_id, repo_id, agent_status));
  });
}

Result<Json> db_task_repo_update_automation(const Path& db_path, std::string_view task_id, std::string_view repo_id,
                                            const task::db::AutomationUpdate& update) {
  return with_store(db_path, [&](task::db::Connection& conn) {
    return answer(task::db::update_task_repo_automation(conn, task_id, repo_id, update));
  });
}

void register_commands(::commands::Registry& registry) {
  // Short local commands: one at a time, in arrival order, on the delivering thread.
  auto on_delivering = [&registry](std::string_view name, ::commands::Body body) {
    // The shared helper fixes where the bodies run, so the registrations below cannot differ in
    // it. The body is moved on because the helper does not need it again.
    registry.add(name, std::move(body), ::commands::RunOn::DeliveringThread);
  };
  using ::commands::optional;
  using ::commands::required;
  using db_commands::with_db_path;
  using Text = std::string;
  // Arguments are matched to the function's parameters by position, after the database path that
  // with_db_path supplies. Several parameters are texts, so two entries in the wrong order would
  // still compile; a new parameter must take the same place in both lists.
  on_delivering("db_task_create",
               ::commands::body(with_db_path(db_task_create), required<Text>("title"), optional<Text>("prompt"),
                               optional<Text>("environment"), optional<Text>("repoName"), optional<bool>("handoff")));
  on_delivering("db_task_get", ::commands::body(with_db_path(db_task_get), required<Text>("taskId")));
  on_delivering("db_task_get_by_workspace", ::commands::body(with_db_path(db_task_get_by_workspace), required<Text>("workspaceId")));
  on_delivering("db_task_get_prompt", ::commands::body(with_db_path(db_task_get_prompt), required<Text>("taskId")));
  on_delivering("db_task_list_cloud", ::commands::body(with_db_path(db_task_list_cloud)));
  on_delivering("db_task_list_repos", ::commands::body(with_db_path(db_task_list_repos), required<Text>("taskId")));
  on_delivering("db_task_list_sessions", ::commands::body(with_db_path(db_task_list_sessions), required<Text>("taskId")));
  on_delivering("db_task_messages", ::commands::body(with_db_path(db_task_messages), required<Text>("taskId")));
  on_delivering("db_task_titles_for_workspaces", ::commands::body(with_db_path(db_task_titles_for_workspaces),
                                                                required<std::vector<Text>>("workspaceIds")));
  on_delivering("db_task_attach_repo",
               ::commands::body(with_db_path(
                   [](const Path& db_path, const Text& task_id, const Text& repo_id,
                      std::optional<Text> checkout_id, std::optional<Text> workspace_id,
                      std::optional<Text> session_id, const std::optional<Text>& role) {
                     // The braces fill RepoAttachment by position: checkout, workspace, session.
                     // All three are optional texts, so a change of field order in the struct must
                     // be followed here.
                     return db_task_attach_repo(db_path, task_id, repo_id,
                                                {std::move(checkout_id), std::move(workspace_id), std::move(session_id)},
                                                role);
                   }),
                   required<Text>("taskId"), required<Text>("repoId"), optional<Text>("checkoutId"),
                   optional<Text>("workspaceId"), optional<Text>("sessionId"), optional<Text>("role")));
  on_delivering("db_task_attach_primary_branch",
               ::commands::body(with_db_path(db_task_attach_primary_branch), required<Text>("taskId"), required<Text>("workspaceId"),
                               required<Text>("sessionId"), required<Text>("branchId")));
  on_delivering("db_task_update_status",
               ::commands::body(with_db_path(db_task_update_status), required<Text>("taskId"), required<Text>("status")));
  on_delivering("db_task_update_handoff",
               ::commands::body(with_db_path(db_task_update_handoff), required<Text>("taskId"), required<bool>("handoff")));
  on_delivering("db_task_messages_replace",
               ::commands::body(with_db_path(db_task_messages_replace), required<Text>("taskId"), required<Text>("itemsJson")));
  on_delivering("db_task_get_supervisor_state", ::commands::body(with_db_path(db_task_get_supervisor_state), required<Text>("taskId")));
  on_delivering("db_task_update_supervisor_state",
               ::commands::body(with_db_path(db_task_update_supervisor_state), required<Text>("taskId"),
                               required<TaskSupervisorState>("supervisorState")));
  on_delivering("db_task_repo_update_agent_status",
               ::commands::body(with_db_path(db_task_repo_update_agent_status), required<Text>("taskId"), required<Text>("repoId"),
                               required<Text>("agentStatus")));
  on_delivering("db_task_repo_update_automation",
               ::commands::body(with_db_path(
                   [](const Path& db_path, const Text& task_id, const Text& repo_id, Text automation_status,
                      std::optional<std::int64_t> pr_number, std::optional<Text> pr_url, std::optional<Text> pr_status,
                      std::optional<Text> last_error) {
                     // Filled by position as well: status, number, URL, pull request status, last
                     // error. The last three share a type, so only their order tells them apart.
                     return db_task_repo_update_automation(
                         db_path, task_id, repo_id,
                         {std::move(automation_status), pr_number, std::move(pr_url), std::move(pr_status),
                          std::move(last_error)});
                   }),
                   required<Text>("taskId"), required<Text>("repoId"), required<Text>("automationStatus"),
                   optional<std::int64_t>("prNumber"), optional<Text>("prUrl"), optional<Text>("prStatus"),
                   optional<Text>("lastError")));
}

}  // namespace task::commands
