/*
 * Sends one database row to the sync service and then, as long as the service asks for it, the
 * parent records it names. The spawn functions check the settings and start a background task; the
 * task takes one token and loops, and each round loads a row as ordered JSON, posts it and reads
 * from the reply which record comes next. Children therefore go before their parents. Errors
 * travel up as results until the task or the workspace lookup logs them as a warning, so callers
 * of the spawn functions learn nothing of the outcome.
 */
#include "sync/sync.h"

#include <fmt/core.h>

#include "sync/cloud_runtime.h"
#include "sync/endpoints.h"
#include "sync/product_api.h"
#include "core/http_client.h"
#include "core/text.h"
#include "db/branches.h"
#include "db/schema.h"

JSON_READ_DEFINE_RECORD(record_sync::ParentDataToSync, "ParentDataToSync",
                        json_read::required<&record_sync::ParentDataToSync::table>("table"),
                        json_read::required<&record_sync::ParentDataToSync::id>("id"));
JSON_READ_DEFINE_RECORD(record_sync::SyncResponse, "SyncResponse",
                        json_read::field<&record_sync::SyncResponse::need_parent_sync>("needParentSync"),
                        json_read::field<&record_sync::SyncResponse::parent_data_to_sync>("parentDataToSync"));

namespace record_sync {

namespace {

using json_read::ordered_json;

Result<db::Connection> open_conn(const std::filesystem::path& db_path) {
  // Initialisation runs before every open, and its error is passed on as it stands, while an open
  // error gets the "db open" prefix.
  if (auto initialised = db::schema::init_file(db_path); !initialised) return fail(initialised.error());
  auto conn = db::Connection::open(db_path);
  if (!conn) return fail(fmt::format("db open: {}", conn.error()));
  return conn;
}

// How a column becomes a payload member.
enum class Column { Text, OptionalText, OptionalInteger, OptionalBoolean };

struct ColumnSpec {
  std::string_view key;
  Column kind;
};

// Reads column `index` of the current row into `data` under `spec.key`; false for a value of another storage
// class (the row is then unreadable).
bool read_column(const db::Statement& row, int index, const ColumnSpec& spec, ordered_json& data) {
  const int type = row.column_type(index);
  // A NULL in an optional column succeeds without writing, so the key is absent from the payload
  // instead of null. A NULL in a required text column goes on to the type check below and makes
  // the row unreadable.
  if (type == SQLITE_NULL && spec.kind != Column::Text) return true;
  switch (spec.kind) {
    case Column::Text:
    case Column::OptionalText:
      if (type != SQLITE_TEXT) return false;
      data[std::string(spec.key)] = row.text(index);
      return true;
    case Column::OptionalInteger:
      if (type != SQLITE_INTEGER) return false;
      data[std::string(spec.key)] = row.int64(index);
      return true;
    case Column::OptionalBoolean:
      if (type != SQLITE_INTEGER) return false;
      // SQLite has no boolean storage class, so the flag is read as an integer and any value but 0
      // is true.
      data[std::string(spec.key)] = row.int64(index) != 0;
      return true;
  }
  return false;
}

// Selects `columns` (in that order) of the row of `table` with `id` and writes them in `key_order`; keys that
// are not columns ("project_id") are the empty text.
Result<ordered_json> load_row(db::Connection& conn, std::string_view table, std::string_view id,
                              const std::vector<ColumnSpec>& columns, const std::vector<std::string_view>& key_order) {
  // Table and column names cannot be bound as SQL parameters, so they are written into the
  // statement and must come from the fixed lists in this code. Only the id is caller data, and it
  // is bound as ?1.
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columns[i].key;
  }
  sql += fmt::format(" FROM {} WHERE id = ?1", table);
  auto stmt = conn.query(sql, id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("no row with this id");
  // First pass, in SELECT order: the position in `columns` is also the result column's index, so
  // both loops over it must keep the same order.
  ordered_json read = ordered_json::object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!read_column(*stmt, static_cast<int>(i), columns[i], read)) {
      return fail(fmt::format("column `{}` holds a value of the wrong type", columns[i].key));
    }
  }
  // The JSON object keeps insertion order, so a second object is filled by `key_order`. A branch
  // with a NULL pr_number has no such key in `read` and goes out without it.
  ordered_json data = ordered_json::object();
  for (std::string_view key : key_order) {
    if (key == "project_id") {
      data["project_id"] = "";
    } else if (auto it = read.find(std::string(key)); it != read.end()) {
      data[std::string(key)] = *it;
    }
  }
  return data;
}

Result<ordered_json> load_repo_for_sync(db::Connection& conn, std::string_view id) {
  static const std::vector<ColumnSpec> columns = {
      {"id", Column::Text},         {"name", Column::Text},       {"remote_url", Column::Text},
      {"default_branch", Column::Text}, {"created_at", Column::Text}, {"updated_at", Column::Text},
      {"metadata_json", Column::OptionalText}};
  // A column added above is sent only if its key is listed here too; one left out is read,
  // type-checked and then dropped.
  static const std::vector<std::string_view> keys = {"id",         "project_id", "name",         "remote_url",
                                                     "default_branch", "created_at", "updated_at", "metadata_json"};
  auto data = load_row(conn, "repos", id, columns, keys);
  if (!data) return fail(fmt::format("load repo for sync: {}", data.error()));
  return data;
}

Result<ordered_json> load_branch_for_sync(db::Connection& conn, std::string_view id) {
  // The order differs from the payload's: pr_url is selected near the end but sent right after
  // pr_description, as the key list below says.
  static const std::vector<ColumnSpec> columns = {
      {"id", Column::Text},
      {"repo_id", Column::Text},
      {"active_session_id", Column::Text},
      {"created_at", Column::Text},
      {"updated_at", Column::Text},
      {"branch_name", Column::OptionalText},
      {"pr_title", Column::OptionalText},
      {"pr_number", Column::OptionalInteger},
      {"pr_description", Column::OptionalText},
      {"metadata_json", Column::OptionalText},
      {"kind", Column::OptionalText},
      {"root_path", Column::OptionalText},
      {"parent_workspace_id", Column::OptionalText},
      {"pr_url", Column::OptionalText},
      {"pr_status", Column::OptionalText},
      {"is_deleted", Column::OptionalBoolean}};
  static const std::vector<std::string_view> keys = {
      "id",       "project_id", "repo_id",   "active_session_id", "created_at", "updated_at",
      "branch_name", "pr_title", "pr_number", "pr_description",    "pr_url",     "pr_status",
      "metadata_json", "kind",  "root_path", "parent_workspace_id", "is_deleted"};
  auto data = load_row(conn, "branches", id, columns, keys);
  if (!data) return fail(fmt::format("load branch for sync: {}", data.error()));
  return data;
}

Result<ordered_json> load_session_for_sync(db::Connection& conn, std::string_view id) {
  static const std::vector<ColumnSpec> columns = {
      {"id", Column::Text},
      {"branch_id", Column::Text},
      {"created_at", Column::Text},
      {"updated_at", Column::Text},
      {"status", Column::OptionalText},
      {"model", Column::OptionalText},
      {"coding_agent", Column::OptionalText},
      {"thinking_enabled", Column::OptionalBoolean},
      {"thinking_level", Column::OptionalText},
      {"metadata_json", Column::OptionalText},
      {"in_tokens", Column::OptionalText},
      {"out_tokens", Column::OptionalText},
      {"cache_read_tokens", Column::OptionalText},
      {"duration", Column::OptionalText}};
  std::vector<std::string_view> keys;
  // Sessions are sent in column order and carry no "project_id", so the key list is derived from
  // the columns.
  for (const auto& column : columns) keys.push_back(column.key);
  auto data = load_row(conn, "sessions", id, columns, keys);
  if (!data) return fail(fmt::format("load session for sync: {}", data.error()));
  return data;
}

// Projects are not read from the database: any id gets this fixed record, so a chain that climbs
// to a project cannot fail for want of a row.
ordered_json stub_project_for_sync(std::string_view id) {
  ordered_json data = ordered_json::object();
  data["id"] = id;
  data["name"] = "Repos";
  data["created_at"] = "";
  data["updated_at"] = "";
  return data;
}

Result<SyncResponse> post_sync(std::string_view table, const ordered_json& payload, const std::string& token) {
  const std::string url = endpoints::sync_url();
  if (url.empty()) return fail(product_api::request_failed("sync", "no sync service is configured (KORVANTH_SYNC_URL is empty)"));
  ordered_json body = ordered_json::object();
  body["tableToUpdate"] = table;
  body["data"] = payload;
  auto answer = product_api::send({.method = "POST", .url = url, .json_body = json_read::compact(body)}, token);
  if (!answer) return fail(product_api::request_failed("sync", answer.error()));
  if (!http_client::is_success(answer->status)) {
    return fail(product_api::refusal("sync failed", answer->status, text::trim(answer->body)));
  }
  // A successful status with a blank body is accepted as a default response, because parsing an
  // empty text as JSON would fail.
  if (text::is_blank(answer->body)) return SyncResponse{};
  auto parsed = json_read::read_text<SyncResponse>(answer->body);
  if (!parsed) return fail(fmt::format("sync response parse failed: {}", parsed.error()));
  return parsed;
}

void sync_with_parents(const std::filesystem::path& db_path, std::string table, std::string id,
                       const std::string& label) {
  // Two layers: no value means cloud services are off and the task ends silently; a value holding
  // an error means the token could not be had and is logged. The one token serves the whole chain.
  auto token = cloud_runtime::access_token();
  if (!token) return;
  auto fail_chain = [&](std::string_view error) {
    cloud_runtime::log(cloud_runtime::Level::Warning, kLogTarget, fmt::format("sync {} failed: {}", label, error));
  };
  if (!*token) return fail_chain(token->error());
  for (int step = 0;; ++step) {
    // Checked before sending, so at most kMaxChainSteps records go out, the first being the child
    // itself; hence the minus one in the text. With a limit of 4, the child and three parents are
    // sent and the request for a fourth parent ends in the warning. This also stops a service
    // whose parent requests form a loop.
    if (step == kMaxChainSteps) {
      return fail_chain(fmt::format("the server asked for more than {} parent records", kMaxChainSteps - 1));
    }
    auto answer = sync_record(db_path, table, id, **token);
    if (!answer) return fail_chain(answer.error());
    if (!answer->need_parent_sync || !answer->parent_data_to_sync) return;
    // The reply's texts are copied into the loop's own strings, since `answer` dies at the end of
    // this round.
    table = std::string(text::trim(answer->parent_data_to_sync->table));
    id = std::string(text::trim(answer->parent_data_to_sync->id));
    // A parent request with a blank table or id ends the chain quietly, as if no parent had been
    // asked for.
    if (table.empty() || id.empty()) return;
  }
}

}  // namespace

Result<ordered_json> load_payload(const std::filesystem::path& db_path, std::string_view table, std::string_view id) {
  auto conn = open_conn(db_path);
  if (!conn) return fail(conn.error());
  // The table name may come from the service's reply, so it is compared with the known names
  // before any SQL is built; another name becomes an error. The database is opened first, even for
  // "projects", which reads nothing from it.
  if (table == "repos") return load_repo_for_sync(*conn, id);
  if (table == "branches") return load_branch_for_sync(*conn, id);
  if (table == "sessions") return load_session_for_sync(*conn, id);
  if (table == "projects") return stub_project_for_sync(id);
  return fail(fmt::format("unknown sync table: {}", table));
}

Result<SyncResponse> sync_record(const std::filesystem::path& db_path, std::string_view table, std::string_view id,
                                 const std::string& token) {
  auto payload = load_payload(db_path, table, id);
  // A row that cannot be loaded ends here, before any request is made.
  if (!payload) return fail(payload.error());
  return post_sync(table, *payload, token);
}

void spawn_sync_task(const std::filesystem::path& db_path, std::string_view table, std::string_view record_id,
                     std::string_view label) {
  if (text::is_blank(record_id) || !cloud_runtime::enabled()) return;
  // The task may outlive the caller's buffers, so the views are copied into strings it owns.
  cloud_runtime::spawn([db_path, table = std::string(table), id = std::string(record_id), label = std::string(label)] {
    sync_with_parents(db_path, table, id, label);
  });
}

void spawn_sync_branch_for_workspace(const std::filesystem::path& db_path, std::string_view workspace_id) {
  workspace_id = text::trim(workspace_id);
  // Asked here as well as in the spawn below, so that the database is not opened when nothing
  // could be sent.
  if (workspace_id.empty() || !cloud_runtime::enabled()) return;
  auto skipped = [](std::string_view error) {
    cloud_runtime::log(cloud_runtime::Level::Warning, kLogTarget,
                       fmt::format("sync branch for workspace skipped: {}", error));
  };
  // Declared outside the block so that the id survives it, while the connection closes before the
  // task opens its own. The lookup runs on the caller's thread; only the sending is in the
  // background.
  std::optional<std::string> branch_id;
  {
    auto conn = open_conn(db_path);
    if (!conn) return skipped(conn.error());
    auto found = db::branches::find_branch_by_workspace(*conn, workspace_id);
    if (!found) return skipped(found.error());
    // A workspace without a branch row is no failure and leaves no log line.
    if (!*found) return;
    branch_id = **found;
  }
  spawn_sync_task(db_path, "branches", *branch_id, "branches");
}

}  // namespace record_sync
