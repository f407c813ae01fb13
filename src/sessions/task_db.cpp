/*
 * Keeps tasks, the repositories attached to them and their stored message list in SQL tables.
 * Creating a task writes its row with a metadata JSON object; attaching a repository adds or
 * updates a task_repos row, links the session and then rebuilds the messages_json snapshot.
 * Metadata edits, single-event appends and snapshot rebuilds each read and save in one write
 * transaction, because they rewrite a whole JSON text. Readers treat a missing row or unreadable
 * JSON as empty or none and report database failures as errors.
 */
#include "sessions/task_db.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/branches.h"
#include "db/time.h"
#include "core/text.h"
#include "sessions/db_commands.h"
#include "core/id.h"
#include "core/json_read.h"
#include "core/utils.h"

namespace task::db {

using json = nlohmann::json;

namespace {

constexpr std::string_view kUntitled = "Untitled work";

// Structural equality in which an integer never equals a fractional number of the same value, so
// that 1 and 1.0 count as different events.
bool same_json(const json& a, const json& b) {
  // Numbers are settled before the type check because the library keeps an integer as signed or
  // unsigned depending on how it was made, and a 5 of either kind must match. Only the float flag
  // is compared: 1 against 1.0 fails on it, although the library's own == calls them equal.
  if (a.is_number() && b.is_number()) return a.is_number_float() == b.is_number_float() && a == b;
  // Equal sizes let the loop below watch only one iterator, since both run out together. A string
  // counts as size 1 whatever its length, so its text is compared on the next line.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (!a.is_structured()) return a == b;
  // Objects iterate in key order, so equal objects line up member by member.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    // Only objects have keys, and asking an array iterator for one throws, hence the order of the
    // two tests.
    if (a.is_object() && ia.key() != ib.key()) return false;
    if (!same_json(*ia, *ib)) return false;
  }
  return true;
}

// Runs `change` inside one write transaction: the read and the write it does cannot be interleaved
// with another writer's.
template <class Change>
Result<void> in_write_transaction(Connection& conn, Change&& change) {
  auto transaction = ::db::Transaction::begin(conn);
  if (!transaction) return fail(transaction.error());
  // An error leaves without a commit. A change that returns success without writing is committed
  // too, which append_cloud_run_event relies on when it finds a duplicate.
  if (auto changed = change(); !changed) return changed;
  return transaction->commit();
}

// The numbers are column positions in the SELECT of list_task_repos, so the two must be changed
// together. Column 11 comes from the outer join and is none when the repos table has no matching
// row.
Result<TaskRepoRow> read_task_repo_row(const ::db::Statement& stmt) {
  TaskRepoRow row;
  row.task_id = stmt.text(0);
  row.repo_id = stmt.text(1);
  row.checkout_id = stmt.optional_text(2);
  row.workspace_id = stmt.optional_text(3);
  row.session_id = stmt.optional_text(4);
  row.role = stmt.text(5);
  row.agent_status = stmt.text(6);
  row.automation_status = stmt.text(7);
  row.pr_number = stmt.optional_int64(8);
  row.pr_url = stmt.optional_text(9);
  row.pr_status = stmt.optional_text(10);
  row.repo_name = stmt.optional_text(11);
  return row;
}

// Reads every row of `stmt` with `read_row`.
template <class T, class ReadRow>
Result<std::vector<T>> collect_rows(::db::Statement& stmt, ReadRow&& read_row) {
  std::vector<T> rows;
  for (;;) {
    auto row = stmt.step();
    // A failure partway drops the rows gathered so far, so a caller gets the full list or an
    // error.
    if (!row) return fail(row.error());
    if (!*row) return rows;
    auto value = read_row(stmt);
    if (!value) return fail(value.error());
    rows.push_back(std::move(*value));
  }
}

}  // namespace

// ---- Message list ----

Result<std::vector<json>> list_task_message_values(Connection& conn, std::string_view task_id) {
  auto stmt = conn.query("SELECT messages_json FROM tasks WHERE id = ?1", task_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::vector<json>{};
  auto text = stmt->optional_text(0);
  if (!text || text::is_blank(*text)) return std::vector<json>{};
  auto list = json_read::parse(*text);
  if (!list || !list->is_array()) return std::vector<json>{};
  return list->get<std::vector<json>>();
}

// Overwrites the whole list with the text as given; nothing is parsed here. Moving updated_at also
// counts in list_task_titles_for_workspaces, which orders by it.
Result<void> set_task_messages_json(Connection& conn, std::string_view task_id, std::string_view text) {
  return conn.execute("UPDATE tasks SET messages_json = ?1, updated_at = ?2 WHERE id = ?3", text,
                      ::db::time::utc_display_timestamp(), task_id);
}

// ---- Tasks ----

Result<std::string> create_task(Connection& conn, const NewTask& task) {
  std::string id = id::new_id(id::IdKind::Task);
  std::string now = ::db::time::utc_display_timestamp();
  std::string title(text::trim(task.title));
  // The trim comes first, so a title of only blanks ends up as the fallback and not as an empty
  // column.
  if (title.empty()) title = kUntitled;

  json metadata = {{"handoff", task.handoff}};
  // Pointers let one loop handle the three optionals without copying them. A prompt of "  fix it "
  // is stored as "fix it"; a missing or blank one adds no key at all, so readers must expect each
  // of the three to be absent.
  for (auto [key, value] : {std::pair{"prompt", &task.prompt}, std::pair{"environment", &task.environment},
                            std::pair{"repoName", &task.repo_name}}) {
    if (auto trimmed = utils::trimmed_non_blank(*value)) metadata[key] = *trimmed;
  }
  // A task starts as 'spawning' and becomes 'active' in attach_task_primary_branch. The timestamp
  // is bound once as ?3 and used twice, so both times are equal on a new row.
  auto inserted = conn.execute(
      "INSERT INTO tasks (id, title, status, created_at, updated_at, metadata_json) "
      "VALUES (?1, ?2, 'spawning', ?3, ?3, ?4)",
      id, title, now, json_read::compact(metadata));
  if (!inserted) return fail(inserted.error());
  return id;
}

Result<std::optional<TaskRow>> get_task_row(Connection& conn, std::string_view task_id) {
  auto stmt = conn.query("SELECT id, title, status, metadata_json FROM tasks WHERE id = ?1", task_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  // Handoff starts as true and only a boolean in the metadata can change it; a missing key,
  // unreadable metadata or a value such as "false" in quotes leaves it true.
  TaskRow task{.id = stmt->text(0), .title = stmt->text(1), .status = stmt->text(2), .handoff = true};
  if (auto metadata = stmt->optional_text(3)) {
    auto parsed = json_read::parse(*metadata);
    if (parsed && parsed->is_object()) {
      auto handoff = parsed->find("handoff");
      if (handoff != parsed->end() && handoff->is_boolean()) task.handoff = handoff->get<bool>();
    }
  }
  return task;
}

Result<std::optional<std::string>> get_task_prompt(Connection& conn, std::string_view task_id) {
  auto metadata = load_task_metadata(conn, task_id);
  if (!metadata) return fail(metadata.error());
  auto prompt = metadata->find("prompt");
  if (prompt == metadata->end() || !prompt->is_string()) return std::nullopt;
  return utils::trimmed_non_blank(prompt->get_ref<const std::string&>());
}

Result<std::vector<TaskRepoRow>> list_task_repos(Connection& conn, std::string_view task_id) {
  // The outer join keeps an attached repository in the list even when repos has no row for it.
  // Ordering by the role text puts "primary" before "secondary", and within a role the earliest
  // attachment comes first.
  auto stmt = conn.query(
      "SELECT tr.task_id, tr.repo_id, tr.checkout_id, tr.workspace_id, tr.session_id, tr.role, tr.agent_status, "
      "tr.automation_status, tr.pr_number, tr.pr_url, tr.pr_status, r.name AS repo_name "
      "FROM task_repos tr LEFT JOIN repos r ON r.id = tr.repo_id "
      "WHERE tr.task_id = ?1 ORDER BY tr.role, tr.created_at",
      task_id);
  if (!stmt) return fail(stmt.error());
  return collect_rows<TaskRepoRow>(*stmt, read_task_repo_row);
}

Result<void> attach_task_repo(Connection& conn, std::string_view task_id, std::string_view repo_id,
                              const RepoAttachment& attachment, const std::optional<std::string>& role) {
  std::string now = ::db::time::utc_display_timestamp();
  // A new attach and a repeated one both land here: a repeat sets the agent status back to
  // "pending", and the role to "secondary" unless one is given.
  auto upserted =
      upsert_task_repo_row(conn, task_id, repo_id, attachment, role.value_or("secondary"), "pending", now);
  if (!upserted) return upserted;
  if (auto session_id = utils::trimmed_non_blank(attachment.session_id)) {
    auto linked = conn.execute("UPDATE sessions SET task_id = ?1, updated_at = ?2 WHERE id = ?3", task_id, now,
                               *session_id);
    if (!linked) return linked;
  }
  auto touched = conn.execute("UPDATE tasks SET updated_at = ?1 WHERE id = ?2", now, task_id);
  if (!touched) return touched;
  // The attach stands even when the snapshot cannot be rebuilt; the next history change rebuilds it.
  (void)sync_task_messages_json(conn, task_id);
  return {};
}

Result<void> attach_task_primary_branch(Connection& conn, std::string_view task_id, std::string_view workspace_id,
                                        std::string_view branch_id, std::string_view session_id) {
  // The repository is not passed in but derived from the branch. An unknown branch ends the call
  // before anything is written.
  auto repo_id = ::db::branches::get_repo_id_by_branch_id(conn, branch_id);
  if (!repo_id) {
    if (repo_id.error() == ::db::kNoRowsError) {
      return fail(fmt::format("Invalid parameter name: no repo for branch {}", branch_id));
    }
    return fail(repo_id.error());
  }
  std::string now = ::db::time::utc_display_timestamp();
  RepoAttachment attachment{.checkout_id = std::string(branch_id),
                            .workspace_id = std::string(workspace_id),
                            .session_id = std::string(session_id)};
  auto upserted = upsert_task_repo_row(conn, task_id, *repo_id, attachment, "primary", "running", now);
  if (!upserted) return upserted;
  auto linked =
      conn.execute("UPDATE sessions SET task_id = ?1, updated_at = ?2 WHERE id = ?3", task_id, now, session_id);
  if (!linked) return linked;
  // Comes after the repository and session are linked, so a failure in either leaves the status
  // unchanged.
  auto activated = conn.execute("UPDATE tasks SET status = 'active', updated_at = ?1 WHERE id = ?2", now, task_id);
  if (!activated) return activated;
  (void)sync_task_messages_json(conn, task_id);
  return {};
}

Result<std::optional<TaskContext>> get_task_context(Connection& conn, std::string_view task_id) {
  auto task = get_task_row(conn, task_id);
  if (!task) return fail(task.error());
  if (!*task) return std::nullopt;
  auto repos = list_task_repos(conn, task_id);
  if (!repos) return fail(repos.error());
  return TaskContext{.task = std::move(**task), .repos = std::move(*repos)};
}

Result<std::optional<std::string>> find_task_id_for_workspace(Connection& conn, std::string_view workspace_id) {
  auto stmt = conn.query("SELECT task_id FROM task_repos WHERE workspace_id = ?1 LIMIT 1", workspace_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return stmt->text(0);
}

Result<std::optional<TaskContext>> get_task_by_workspace(Connection& conn, std::string_view workspace_id) {
  auto task_id = find_task_id_for_workspace(conn, workspace_id);
  if (!task_id) return fail(task_id.error());
  if (!*task_id) return std::nullopt;
  return get_task_context(conn, **task_id);
}

Result<std::vector<CloudTaskRow>> list_cloud_tasks(Connection& conn) {
  // Rows whose metadata is not JSON are skipped rather than failing the whole listing.
  auto stmt = conn.query(
      "SELECT id, title, status, created_at, json_extract(metadata_json, '$.repoName') AS repo_name, "
      "json_extract(metadata_json, '$.prUrl') AS pr_url FROM tasks "
      "WHERE json_valid(metadata_json) AND json_extract(metadata_json, '$.environment') = 'cloud' "
      "ORDER BY created_at DESC");
  if (!stmt) return fail(stmt.error());
  return collect_rows<CloudTaskRow>(*stmt, [](const ::db::Statement& row) -> Result<CloudTaskRow> {
    // The initializers follow the struct's field order, the numbers the SELECT's column order,
    // which is why created_at, the last field, reads column 3.
    return CloudTaskRow{.id = row.text(0),
                        .title = row.text(1),
                        .status = row.text(2),
                        .repo_name = row.optional_text(4),
                        .pr_url = row.optional_text(5),
                        .created_at = row.text(3)};
  });
}

Result<std::vector<TaskTitleByWorkspace>> list_task_titles_for_workspaces(
    Connection& conn, const std::vector<std::string>& workspace_ids) {
  if (workspace_ids.empty()) return std::vector<TaskTitleByWorkspace>{};
  std::string placeholders;
  // Only the question marks are formatted into the SQL, "?,?,?" for three ids; the ids themselves
  // are bound as values, so quotes in them cannot alter the statement.
  for (std::size_t i = 0; i < workspace_ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  auto stmt = conn.prepare(fmt::format(
      "SELECT tr.workspace_id, t.id, t.title, t.created_at FROM task_repos tr JOIN tasks t ON t.id = tr.task_id "
      "WHERE tr.workspace_id IN ({}) AND t.status != 'failed' ORDER BY t.updated_at DESC",
      placeholders));
  if (!stmt) return fail(stmt.error());
  for (std::size_t i = 0; i < workspace_ids.size(); ++i) {
    if (auto bound = stmt->bind(static_cast<int>(i + 1), workspace_ids[i]); !bound) return fail(bound.error());
  }
  auto rows = collect_rows<TaskTitleByWorkspace>(*stmt, [](const ::db::Statement& row) -> Result<TaskTitleByWorkspace> {
    return TaskTitleByWorkspace{
        .workspace_id = row.text(0), .task_id = row.text(1), .title = row.text(2), .created_at = row.text(3)};
  });
  if (!rows) return rows;
  // Each workspace keeps its first row: its most recently updated task.
  std::vector<TaskTitleByWorkspace> newest;
  // Rows for workspaces A, B, A, most recently updated task first, keep the first A and the B, and
  // the result stays in that order.
  for (auto& row : *rows) {
    bool seen = std::any_of(newest.begin(), newest.end(),
                            [&](const TaskTitleByWorkspace& kept) { return kept.workspace_id == row.workspace_id; });
    if (!seen) newest.push_back(std::move(row));
  }
  return newest;
}

Result<std::vector<std::string>> list_task_session_ids(Connection& conn, std::string_view task_id) {
  auto stmt = conn.query("SELECT id FROM sessions WHERE task_id = ?1 ORDER BY updated_at DESC", task_id);
  if (!stmt) return fail(stmt.error());
  return collect_rows<std::string>(*stmt, [](const ::db::Statement& row) -> Result<std::string> { return row.text(0); });
}

// ---- Metadata ----

Result<json> load_task_metadata(Connection& conn, std::string_view task_id) {
  auto stmt = conn.query("SELECT metadata_json FROM tasks WHERE id = ?1", task_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return json::object();
  auto text = stmt->optional_text(0);
  if (!text) return json::object();
  auto metadata = json_read::parse(*text);
  // Every path that ends without an error yields an object, so callers can use find and assign by
  // key without checking the type first.
  if (!metadata || !metadata->is_object()) return json::object();
  return std::move(*metadata);
}

// Replaces the whole metadata text, so the object passed in must hold the members to be kept, not
// just the changed ones.
Result<void> save_task_metadata(Connection& conn, std::string_view task_id, const json& metadata) {
  return conn.execute("UPDATE tasks SET metadata_json = ?1, updated_at = ?2 WHERE id = ?3",
                      json_read::compact(metadata), ::db::time::utc_display_timestamp(), task_id);
}

namespace {

// Loads the metadata, lets `edit` change it and saves it, all in one write transaction.
template <class Edit>
Result<void> edit_task_metadata(Connection& conn, std::string_view task_id, Edit&& edit) {
  return in_write_transaction(conn, [&]() -> Result<void> {
    // The load is inside the transaction, so members another writer saved just before are seen and
    // kept. The save runs even when the edit changed nothing, which still moves updated_at.
    auto metadata = load_task_metadata(conn, task_id);
    if (!metadata) return fail(metadata.error());
    edit(*metadata);
    return save_task_metadata(conn, task_id, *metadata);
  });
}

}  // namespace

Result<void> merge_task_metadata(Connection& conn, std::string_view task_id, const json& patch) {
  return edit_task_metadata(conn, task_id, [&](json& metadata) {
    if (!patch.is_object()) return;
    // The merge is one level deep: {"a":{"x":1}} patched with {"a":{"y":2}} becomes {"a":{"y":2}}.
    // A null in the patch is stored as null and does not remove the member.
    for (auto it = patch.begin(); it != patch.end(); ++it) metadata[it.key()] = it.value();
  });
}

Result<void> update_task_handoff(Connection& conn, std::string_view task_id, bool handoff) {
  return edit_task_metadata(conn, task_id, [&](json& metadata) { metadata["handoff"] = handoff; });
}

Result<void> update_task_status(Connection& conn, std::string_view task_id, std::string_view status) {
  return conn.execute("UPDATE tasks SET status = ?1, updated_at = ?2 WHERE id = ?3", status,
                      ::db::time::utc_display_timestamp(), task_id);
}

Result<std::optional<TaskSupervisorState>> get_task_supervisor_state(Connection& conn, std::string_view task_id) {
  auto metadata = load_task_metadata(conn, task_id);
  if (!metadata) return fail(metadata.error());
  auto stored = metadata->find("supervisor");
  // The key "orchestrator" is tried only when "supervisor" is absent. Updates write "supervisor"
  // alone, so from the first update on the other key is no longer read.
  if (stored == metadata->end()) stored = metadata->find("orchestrator");
  if (stored == metadata->end()) return std::nullopt;
  auto state = supervisor_state_from_json(*stored);
  if (!state) return std::nullopt;
  return *state;
}

Result<void> update_task_supervisor_state(Connection& conn, std::string_view task_id,
                                          const TaskSupervisorState& state) {
  return edit_task_metadata(conn, task_id, [&](json& metadata) { metadata["supervisor"] = json(json_read::to_json(state)); });
}

// ---- Task repositories ----

Result<void> upsert_task_repo_row(Connection& conn, std::string_view task_id, std::string_view repo_id,
                                  const RepoAttachment& attachment, std::string_view role,
                                  std::string_view agent_status, std::string_view timestamp) {
  // Missing and blank ids are bound as null, and COALESCE then keeps the stored value: a row with
  // session s1 attached again without a session still has s1. Role, agent status and updated_at
  // are overwritten, while automation_status and created_at are set on insert only. The conflict
  // clause needs a unique key over task_id and repo_id.
  return conn.execute(
      "INSERT INTO task_repos (task_id, repo_id, checkout_id, workspace_id, session_id, role, agent_status, "
      "automation_status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'idle', ?8, ?8) "
      "ON CONFLICT(task_id, repo_id) DO UPDATE SET "
      "checkout_id = COALESCE(excluded.checkout_id, task_repos.checkout_id), "
      "workspace_id = COALESCE(excluded.workspace_id, task_repos.workspace_id), "
      "session_id = COALESCE(excluded.session_id, task_repos.session_id), "
      "role = excluded.role, agent_status = excluded.agent_status, updated_at = excluded.updated_at",
      task_id, repo_id, utils::trimmed_non_blank(attachment.checkout_id),
      utils::trimmed_non_blank(attachment.workspace_id), utils::trimmed_non_blank(attachment.session_id), role,
      agent_status, timestamp);
}

Result<void> update_task_repo_automation(Connection& conn, std::string_view task_id, std::string_view repo_id,
                                         const AutomationUpdate& update) {
  // The pull request fields keep their stored values when left out: number 12 stays 12 if the
  // update has none. The last error is assigned directly, so leaving it out clears it.
  return conn.execute(
      "UPDATE task_repos SET automation_status = ?1, pr_number = COALESCE(?2, pr_number), "
      "pr_url = COALESCE(?3, pr_url), pr_status = COALESCE(?4, pr_status), last_error = ?5, updated_at = ?6 "
      "WHERE task_id = ?7 AND repo_id = ?8",
      update.automation_status, update.pr_number, update.pr_url, update.pr_status, update.last_error,
      ::db::time::utc_display_timestamp(), task_id, repo_id);
}

Result<void> update_task_repo_agent_status(Connection& conn, std::string_view task_id, std::string_view repo_id,
                                           std::string_view agent_status) {
  return conn.execute("UPDATE task_repos SET agent_status = ?1, updated_at = ?2 WHERE task_id = ?3 AND repo_id = ?4",
                      agent_status, ::db::time::utc_display_timestamp(), task_id, repo_id);
}

// ---- Cloud-run events and the snapshot ----

Result<void> replace_cloud_run_events(Connection& conn, std::string_view task_id, const std::vector<json>& events) {
  // Starting from an explicit array matters for an empty vector: a default json value would be
  // written as null, not as [].
  json list = json::array();
  for (const auto& event : events) list.push_back(event);
  return set_task_messages_json(conn, task_id, json_read::compact(list));
}

Result<void> append_cloud_run_event(Connection& conn, std::string_view task_id, const json& event) {
  // Anything but an object is ignored and reported as success.
  if (!event.is_object()) return {};
  return in_write_transaction(conn, [&]() -> Result<void> {
    auto events = list_task_message_values(conn, task_id);
    if (!events) return fail(events.error());
    for (const auto& stored : *events) {
      // An event already in the list is not added again: the call succeeds, nothing is written and
      // updated_at stays. {"n":1} repeats {"n":1} but not {"n":1.0}.
      if (same_json(stored, event)) return {};
    }
    events->push_back(event);
    return replace_cloud_run_events(conn, task_id, *events);
  });
}

Result<void> sync_task_messages_json(Connection& conn, std::string_view task_id) {
  // Read and write together: a rebuild never overwrites a newer one with older rows.
  return in_write_transaction(conn, [&]() -> Result<void> {
    auto entries = db_commands::task_messages_to_values(conn, task_id);
    // A failed rebuild returns before the write, so the earlier snapshot stays; a successful one
    // replaces it whole, without merging.
    if (!entries) return fail(entries.error());
    return set_task_messages_json(conn, task_id, json_read::compact(*entries));
  });
}

}  // namespace task::db
