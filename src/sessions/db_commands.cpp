#include "sessions/db_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/branches.h"
#include "db/kept_connections.h"
#include "db/schema.h"
#include "db/time.h"
#include "core/json_read.h"
#include "core/limits.h"
#include "db/users.h"
#include "core/text.h"
#include "sync/sync.h"
#include "sessions/items_scan.h"
#include "sessions/task_db.h"

namespace db_commands {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Far past any item an agent writes (a long command output) or a title a user types: a thread save is refused
// before anything is written rather than keep such a value and slow every later read of the thread.
constexpr std::size_t kMaxThreadItem = 16 * 1024 * 1024;
constexpr std::size_t kMaxThreadTitle = 1000;

constexpr std::size_t kPreviewCodePoints = 512;

// The value of a JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> as_int64(const json& value) {
  if (value.is_number_unsigned()) {
    auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The camelCase member, else the snake_case one; the snake_case key counts only when the camelCase
// key is absent altogether.
const json* member(const json& object, const char* camel, const char* snake) {
  if (auto it = object.find(camel); it != object.end()) return &*it;
  if (auto it = object.find(snake); it != object.end()) return &*it;
  return nullptr;
}

std::string_view sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// A column that must hold text or NULL; any other storage class fails the read, as the whole
// answer would otherwise carry a value of the wrong kind.
Result<std::optional<std::string>> text_or_null(const db::Statement& stmt, int column, std::string_view name) {
  int type = stmt.column_type(column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) {
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", sqlite_type_name(type), column, name));
  }
  return stmt.text(column);
}

// A text column that may hold NULL only when it is not `required`.
Result<std::optional<std::string>> read_text(const db::Statement& stmt, int column, std::string_view name,
                                             bool required) {
  auto value = text_or_null(stmt, column, name);
  if (value && !*value && required) {
    return fail(fmt::format("Invalid column type Null at index: {}, name: {}", column, name));
  }
  return value;
}

// A column that must hold text.
Result<std::string> text_column(const db::Statement& stmt, int column, std::string_view name) {
  auto value = read_text(stmt, column, name, true);
  if (!value) return fail(value.error());
  return std::move(**value);
}

json text_or_json_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// One session summary row: column i (named columns[i]) under keys[i], as text or null. The first
// four columns (id, branch_id, created_at, updated_at) must hold text; the rest may be NULL.
Result<json> read_summary_row(const db::Statement& stmt, std::span<const std::string_view> columns,
                              std::span<const std::string_view> keys) {
  json entry = json::object();
  for (std::size_t column = 0; column < columns.size(); ++column) {
    const int index = static_cast<int>(column);
    auto value = read_text(stmt, index, columns[column], column < 4);
    if (!value) return fail(value.error());
    entry[std::string(keys[column])] = text_or_json_null(*value);
  }
  return entry;
}

// The keys of a history entry, without its position.
json history_entry(const Envelope& envelope, std::string created_at) {
  return {{"createdAt", std::move(created_at)},
          {"itemId", envelope.item_id},
          {"kind", envelope.kind},
          {"payloadJson", envelope.payload}};
}

// The session a snapshot element names: its "sessionId", else (only when that key is absent) its
// "session_id", trimmed; empty when neither is a string.
std::string element_session_id(const json& element) {
  if (!element.is_object()) return {};
  const json* value = member(element, "sessionId", "session_id");
  if (value == nullptr || !value->is_string()) return {};
  return std::string(text::trim(value->get_ref<const std::string&>()));
}

void number_positions(std::vector<json>& elements) {
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elements[i].is_object()) elements[i]["sortIndex"] = i;
  }
}

json to_array(std::vector<json> elements) {
  json out = json::array();
  for (auto& element : elements) out.push_back(std::move(element));
  return out;
}

// Refreshes the session's task snapshot after a history change; a failure is only reported, since the
// history itself was stored.
void refresh_snapshot_after_change(db::Connection& conn, std::string_view session_id, std::string_view tag) {
  if (auto synced = sync_task_messages_json_for_session(conn, session_id); !synced) {
    fmt::print(stderr, "[{}] task messages_json sync failed session_id={}: {}\n", tag, session_id, synced.error());
  }
}

// Ties the session to the task unless it is tied to one already. Best effort: a failure leaves the
// session untied, so the result is dropped.
void link_session_if_untied(db::Connection& conn, std::string_view session_id, std::string_view task_id,
                            std::string_view now) {
  (void)conn.execute(
      "UPDATE sessions SET task_id = ?1, updated_at = ?2 WHERE id = ?3 "
      "AND (task_id IS NULL OR TRIM(task_id) = '')",
      task_id, now, session_id);
}

// Reads history rows (session_id, role, content, created_at, full_message) into history entries,
// sortIndex from 0; with `with_session` each entry also names its session. The content column is
// only a preview and is not used.
Result<json> read_history_entries(Result<db::Statement> stmt, bool with_session) {
  if (!stmt) return fail(stmt.error());
  json entries = json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return entries;
    auto session_id = text_column(*stmt, 0, "session_id");
    auto role = text_column(*stmt, 1, "role");
    auto created_at = text_column(*stmt, 3, "created_at");
    auto full_message = text_column(*stmt, 4, "full_message");
    for (const auto* column : {&session_id, &role, &created_at, &full_message}) {
      if (!*column) return fail(column->error());
    }
    json entry = history_entry(envelope_from_full_message(*role, *full_message), std::move(*created_at));
    if (with_session) entry["sessionId"] = std::move(*session_id);
    entry["sortIndex"] = entries.size();
    entries.push_back(std::move(entry));
  }
}

// The role of a "message" item whose payload is `payload`.
std::string role_of_message(const json& payload) {
  if (!payload.is_object()) return "assistant";
  auto role = payload.find("role");
  bool is_user = role != payload.end() && role->is_string() && role->get_ref<const std::string&>() == "user";
  return is_user ? "user" : "assistant";
}

std::string describe_json_type(const json& value) {
  if (value.is_object()) return "object";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_null()) return "null";
  return "array";
}

}  // namespace

Result<json> parse_items_json(std::string_view items_json) {
  auto items = json_read::parse(items_json);
  if (!items) return fail("items_json: " + items.error());
  if (!items->is_array()) return fail("items_json: expected a JSON array, found " + describe_json_type(*items));
  return items;
}

// ---- History items ----

Result<ItemFields> parse_item_fields(const json& item) {
  if (!item.is_object()) return fail("item missing sortIndex");
  ItemFields fields;
  const json* sort_index = member(item, "sortIndex", "sort_index");
  auto sort_value = sort_index ? as_int64(*sort_index) : std::nullopt;
  if (!sort_value) return fail("item missing sortIndex");
  fields.sort_index = *sort_value;

  const json* item_id = member(item, "itemId", "item_id");
  if (item_id == nullptr || !item_id->is_string()) return fail("item missing itemId");
  fields.item_id = item_id->get<std::string>();

  auto kind = item.find("kind");
  if (kind == item.end() || !kind->is_string()) return fail("item missing kind");
  fields.kind = kind->get<std::string>();

  const json* payload = member(item, "payloadJson", "payload_json");
  if (payload == nullptr) return fail("item missing payloadJson");
  fields.payload_is_json = !payload->is_string();
  fields.payload_text = payload->is_string() ? payload->get<std::string>() : json_read::compact(*payload);
  // The payload value is at hand, so an object payload needs no second parse of its text.
  fields.role = payload->is_string() || fields.kind != "message" ? role_for(fields.kind, fields.payload_text)
                                                                  : role_of_message(*payload);
  return fields;
}

std::optional<std::string> given_created_at(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const json* time = member(item, "createdAt", "created_at");
  if (time == nullptr) return std::nullopt;
  if (auto ms = as_int64(*time)) return db::time::ms_to_utc_display_timestamp(*ms);
  if (time->is_string() && !time->get_ref<const std::string&>().empty()) return time->get<std::string>();
  return std::nullopt;
}

std::string item_created_at_string(const json& item, TimeKeyMode mode, std::size_t position) {
  if (auto given = given_created_at(item)) return std::move(*given);
  if (mode == TimeKeyMode::Replace) {
    return db::time::utc_display_timestamp_plus_seconds(static_cast<std::int64_t>(position));
  }
  // One clock reading for both halves, so the second and the nanoseconds always agree.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  if (nanos < 0) return db::time::utc_display_timestamp() + "#0";
  return fmt::format("{}#{}", db::time::ms_to_utc_display_timestamp(nanos / 1'000'000), nanos);
}

std::string role_for(std::string_view kind, std::string_view payload_text) {
  if (kind != "message") return "system";
  auto payload = json_read::parse(payload_text);
  return payload ? role_of_message(*payload) : "assistant";
}

namespace {

constexpr std::string_view kEllipsis = "…";

// How many bytes of `payload_text` the preview keeps; none are dropped when the length is the whole text.
std::size_t preview_length(std::string_view payload_text) {
  // The leading ASCII first, each byte a code point: most texts are mostly ASCII.
  std::size_t i = text::ascii_run_end(payload_text.substr(0, kPreviewCodePoints), 0);
  std::size_t code_points = i;
  for (; i < payload_text.size(); ++i) {
    bool starts_code_point = (static_cast<unsigned char>(payload_text[i]) & 0xC0) != 0x80;
    if (!starts_code_point) continue;
    if (code_points == kPreviewCodePoints) return i;
    ++code_points;
  }
  return payload_text.size();
}

// True when `stored` is content_preview(payload_text), compared without making the preview.
bool is_preview_of(std::string_view stored, std::string_view payload_text) {
  const std::size_t kept = preview_length(payload_text);
  if (kept == payload_text.size()) return stored == payload_text;
  return stored.size() == kept + kEllipsis.size() && stored.substr(0, kept) == payload_text.substr(0, kept) &&
         stored.substr(kept) == kEllipsis;
}

}  // namespace

std::string content_preview(std::string_view payload_text) {
  const std::size_t kept = preview_length(payload_text);
  if (kept == payload_text.size()) return std::string(payload_text);
  std::string out;
  out.reserve(kept + kEllipsis.size());
  out += payload_text.substr(0, kept);
  out += kEllipsis;
  return out;
}

std::string envelope_full_message(std::string_view item_id, std::string_view kind, std::string_view payload_text) {
  // Written piece by piece: a long thread writes thousands of these per save.
  return fmt::format(R"({{"itemId":{},"kind":{},"payloadJson":{}}})", json_read::compact(json(item_id)),
                     json_read::compact(json(kind)), json_read::compact(json(payload_text)));
}

namespace {

// The JSON text of a string: printable ASCII without quotes or backslashes is only quoted (the JSON layer
// writes it so too); anything else goes through the JSON layer.
std::string json_string(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') return json_read::compact(json(text));
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// The stored texts of one item, without owning them: they point into the save's argument text or into what the
// save keeps beside it (the unescaped or written-out payloads), which outlive the writing of the rows.
struct ItemView {
  std::string_view item_id;
  std::string_view kind;
  std::string_view payload_text;
  std::string_view role;
  std::int64_t sort_index = 0;
  bool payload_is_json = false;
};

ItemView view_of(const ItemFields& fields) {
  return {.item_id = fields.item_id,
          .kind = fields.kind,
          .payload_text = fields.payload_text,
          .role = fields.role,
          .sort_index = fields.sort_index,
          .payload_is_json = fields.payload_is_json};
}

// The stored envelope of an item with a JSON payload, in pieces, so that it can be compared with a stored row
// without being written out. `item_id` and `kind` are the JSON strings of those fields.
std::array<std::string_view, 7> json_envelope_pieces(const ItemView& item, const std::string& item_id,
                                                     const std::string& kind) {
  return {R"({"itemId":)", item_id, R"(,"kind":)", kind, R"(,"payloadJson":)", item.payload_text, "}"};
}

// Writes the stored envelope of `item` into `out` (replacing what it held, keeping its room): a save writes
// thousands of these, one after the other, into one buffer.
void write_stored_full_message(const ItemView& item, std::string& out) {
  out.clear();
  if (!item.payload_is_json) {
    out += envelope_full_message(item.item_id, item.kind, item.payload_text);
    return;
  }
  const std::string item_id = json_string(item.item_id);
  const std::string kind = json_string(item.kind);
  out.reserve(40 + item_id.size() + kind.size() + item.payload_text.size());
  for (std::string_view piece : json_envelope_pieces(item, item_id, kind)) out += piece;
}

// True when `stored` is the stored envelope of `item`; an item with a JSON payload is compared piece by piece.
bool is_stored_form_of(std::string_view stored, const ItemView& item) {
  if (!item.payload_is_json) return stored == envelope_full_message(item.item_id, item.kind, item.payload_text);
  const std::string item_id = json_string(item.item_id);
  const std::string kind = json_string(item.kind);
  for (std::string_view piece : json_envelope_pieces(item, item_id, kind)) {
    if (!stored.starts_with(piece)) return false;
    stored.remove_prefix(piece.size());
  }
  return stored.empty();
}

}  // namespace

std::string stored_full_message(const ItemFields& fields) {
  std::string out;
  write_stored_full_message(view_of(fields), out);
  return out;
}

Envelope envelope_from_full_message(std::string_view fallback_kind, std::string_view full_message) {
  auto read = json_read::parse(full_message);
  json parsed = read ? std::move(*read) : json{{"itemId", ""}, {"kind", fallback_kind}, {"payloadJson", full_message}};
  Envelope envelope{.item_id = "", .kind = std::string(fallback_kind), .payload = nullptr};
  if (!parsed.is_object()) {
    envelope.payload = std::move(parsed);
    return envelope;
  }
  if (const json* item_id = member(parsed, "itemId", "item_id"); item_id && item_id->is_string()) {
    envelope.item_id = item_id->get<std::string>();
  }
  if (auto kind = parsed.find("kind"); kind != parsed.end() && kind->is_string()) {
    envelope.kind = kind->get<std::string>();
  }
  const json* payload = member(parsed, "payloadJson", "payload_json");
  if (payload == nullptr) {
    envelope.payload = std::move(parsed);
  } else if (payload->is_string()) {
    auto inner = json_read::parse(payload->get_ref<const std::string&>());
    envelope.payload = inner ? std::move(*inner) : *payload;
  } else {
    envelope.payload = *payload;
  }
  return envelope;
}

Result<json> session_messages_to_values(db::Connection& conn, std::string_view session_id) {
  return read_history_entries(
      conn.query("SELECT session_id, role, content, created_at, full_message FROM session_messages "
                 "WHERE session_id = ?1 ORDER BY created_at ASC",
                 session_id),
      false);
}

Result<json> task_messages_to_values(db::Connection& conn, std::string_view task_id) {
  return read_history_entries(
      conn.query("SELECT m.session_id, m.role, m.content, m.created_at, m.full_message FROM session_messages m "
                 "JOIN sessions s ON s.id = m.session_id WHERE s.task_id = ?1 ORDER BY m.created_at ASC",
                 task_id),
      true);
}

Result<std::optional<std::string>> resolve_task_id_for_session(db::Connection& conn, std::string_view session_id) {
  for (const char* sql : {"SELECT task_id FROM sessions WHERE id = ?1",
                          "SELECT task_id FROM task_repos WHERE session_id = ?1 LIMIT 1"}) {
    auto stmt = conn.query(sql, session_id);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    auto task_id = text_or_null(*stmt, 0, "task_id");
    if (!task_id) return fail(task_id.error());
    if (*task_id && !text::is_blank(**task_id)) return std::string(text::trim(**task_id));
  }
  return std::nullopt;
}

Result<void> sync_task_messages_json_for_session(db::Connection& conn, std::string_view session_id) {
  auto task_id = resolve_task_id_for_session(conn, session_id);
  if (!task_id) return fail(task_id.error());
  if (!*task_id) return {};
  // Linking is best effort: the snapshot below is rebuilt from the sessions already linked.
  link_session_if_untied(conn, session_id, **task_id, db::time::utc_display_timestamp());
  return task::db::sync_task_messages_json(conn, **task_id);
}

// ---- History commands ----

Result<json> db_session_message_append(const fs::path& db_path, std::string_view session_id,
                                       std::string_view item_json) {
  auto item = json_read::parse(item_json);
  if (!item) return fail("item_json: " + item.error());
  auto lease = db::schema::open_initialized(db_path);
  if (!lease) return fail(lease.error());
  db::Connection* conn = &*lease;
  std::string now = db::time::utc_display_timestamp();
  auto fields = parse_item_fields(*item);
  if (!fields) return fail(fields.error());
  if (auto checked = limits::check_length("Thread item", fields->payload_text, kMaxThreadItem); !checked) {
    return fail(checked.error());
  }

  std::string created_at = item_created_at_string(*item, TimeKeyMode::Append, 0);
  auto inserted = conn->execute(
      "INSERT OR REPLACE INTO session_messages (session_id, role, content, created_at, full_message) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      session_id, fields->role, content_preview(fields->payload_text), created_at, stored_full_message(*fields));
  if (!inserted) return fail(inserted.error());
  auto touched = conn->execute("UPDATE sessions SET updated_at = ?1 WHERE id = ?2", now, session_id);
  if (!touched) return fail(touched.error());

  refresh_snapshot_after_change(*conn, session_id, "db_session_message_append");
  return nullptr;
}

namespace {

// The text SQLite gives for a second row with the same key; a replace checks its keys before writing.
constexpr std::string_view kDuplicateKeyError =
    "UNIQUE constraint failed: session_messages.session_id, session_messages.created_at";

// One history row of a save: its key and its item, whose stored texts (preview and envelope) are made only
// for rows that are written; `generated_key` when its created_at was made from the clock.
struct HistoryRow {
  std::string created_at;
  ItemView item;
  bool generated_key = false;
};

// The rows of a save's item list and what their texts point into besides the list text itself: the items as the
// quick scan or the strict reading gave them. Moving it leaves those texts in place.
struct SaveRows {
  std::vector<HistoryRow> rows;
  std::optional<items_scan::ScannedItems> scanned;
  std::vector<ItemFields> fields;
};

Result<void> check_item_sizes(const std::vector<HistoryRow>& rows) {
  for (const HistoryRow& row : rows) {
    if (auto checked = limits::check_length("Thread item", row.item.payload_text, kMaxThreadItem); !checked) {
      return checked;
    }
  }
  return {};
}

// The rows of a save, in item order. A key that an earlier item already has is refused at the later
// item, where inserting its row would fail.
class HistoryRows {
 public:
  explicit HistoryRows(std::size_t count) {
    rows_.reserve(count);
    keys_.reserve(count);
  }

  Result<void> add(const ItemView& item, std::optional<std::string> given_key, std::size_t position) {
    const bool generated = !given_key;
    std::string key = given_key ? std::move(*given_key)
                                : db::time::utc_display_timestamp_plus_seconds(static_cast<std::int64_t>(position));
    if (!keys_.insert(key).second) return fail(std::string(kDuplicateKeyError));
    rows_.push_back({std::move(key), item, generated});
    return {};
  }

  std::vector<HistoryRow> take() { return std::move(rows_); }

 private:
  std::vector<HistoryRow> rows_;
  std::unordered_set<std::string> keys_;
};

// The rows of items read by the strict JSON layer; the first unusable item is the error.
Result<SaveRows> rows_of_items(const json& items) {
  SaveRows save;
  // Reserved once: the rows point into these fields.
  save.fields.reserve(items.size());
  HistoryRows rows(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    const json& item = items[position];
    auto fields = parse_item_fields(item);
    if (!fields) return fail(fields.error());
    const ItemFields& kept = save.fields.emplace_back(std::move(*fields));
    if (auto added = rows.add(view_of(kept), given_created_at(item), position); !added) return fail(added.error());
  }
  save.rows = rows.take();
  return save;
}

// The rows of items read by the quick scan, which has checked their fields already.
Result<SaveRows> rows_of_scanned(items_scan::ScannedItems scanned) {
  SaveRows save;
  save.scanned = std::move(scanned);
  const std::vector<items_scan::Item>& items = save.scanned->items;
  HistoryRows rows(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    const items_scan::Item& item = items[position];
    ItemView view{.item_id = item.item_id,
                  .kind = item.kind,
                  .payload_text = item.payload_text,
                  .role = {},
                  .sort_index = item.sort_index,
                  .payload_is_json = !item.payload_is_string};
    if (item.kind != "message") {
      view.role = "system";
    } else if (item.payload_is_string) {
      view.role = role_for(item.kind, item.payload_text) == "user" ? "user" : "assistant";
    } else {
      view.role = item.role_is_user ? "user" : "assistant";
    }
    std::optional<std::string> given;
    if (item.created_at_ms) given = db::time::ms_to_utc_display_timestamp(*item.created_at_ms);
    if (item.created_at_text) given = item.created_at_text;
    if (auto added = rows.add(view, std::move(given), position); !added) return fail(added.error());
  }
  save.rows = rows.take();
  return save;
}

// Columns of the stored rows a replace compares: created_at, role, content, full_message, rowid.
constexpr std::string_view kStoredRows =
    "SELECT created_at, role, content, full_message, rowid FROM session_messages WHERE session_id = ?1 "
    "ORDER BY created_at";

// True when the stored row holds the item of `row` (role, preview and envelope), all stored as text.
bool same_item(const db::Statement& stored, const HistoryRow& row) {
  for (int column = 0; column < 4; ++column) {
    if (stored.column_type(column) != SQLITE_TEXT) return false;
  }
  return stored.text_view(1) == row.item.role && is_preview_of(stored.text_view(2), row.item.payload_text) &&
         is_stored_form_of(stored.text_view(3), row.item);
}

// The stored texts of the row being written, made in buffers that are reused from row to row and bound to the
// statement without a copy: they stay as they are until the row has run.
class RowTexts {
 public:
  // The preview: the payload text itself when it is short enough, else its start and the ellipsis.
  std::string_view preview(std::string_view payload_text) {
    const std::size_t kept = preview_length(payload_text);
    if (kept == payload_text.size()) return payload_text;
    preview_.assign(payload_text.substr(0, kept));
    preview_ += kEllipsis;
    return preview_;
  }
  std::string_view envelope(const ItemView& item) {
    write_stored_full_message(item, envelope_);
    return envelope_;
  }

 private:
  std::string preview_;
  std::string envelope_;
};

Result<void> insert_rows(db::Connection& conn, std::string_view session_id, std::span<const HistoryRow> rows) {
  if (rows.empty()) return {};
  RowTexts texts;  // outlives the statement's runs that read it
  auto insert = conn.prepare(
      "INSERT INTO session_messages (session_id, role, content, created_at, full_message) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return fail(insert.error());
  for (const HistoryRow& row : rows) {
    const std::string_view values[] = {session_id, row.item.role, texts.preview(row.item.payload_text), row.created_at,
                                       texts.envelope(row.item)};
    for (int index = 0; index < 5; ++index) {
      if (auto bound = insert->bind_in_place(index + 1, values[index]); !bound) return bound;
    }
    if (auto ran = insert->run(); !ran) return ran;
  }
  return {};
}

// Items without a time of their own get keys from the clock, in item order, so they read back in that
// order. Stored rows that match the items from the first one on are kept with the keys they have (those
// keys are earlier than the new ones); the rest is deleted and written with the new keys.
Result<void> store_in_order(db::Connection& conn, std::string_view session_id, const std::vector<HistoryRow>& rows) {
  std::size_t kept = 0;
  std::string last_kept_key;
  {
    auto stored = conn.query(kStoredRows, session_id);
    if (!stored) return fail(stored.error());
    while (kept < rows.size()) {
      auto row = stored->step();
      if (!row) return fail(row.error());
      if (!*row || !same_item(*stored, rows[kept])) break;
      last_kept_key = stored->text(0);
      ++kept;
    }
  }
  // The clock went back, or the kept rows came from a longer list: the new keys would not sort after them.
  if (kept > 0 && kept < rows.size() && rows[kept].created_at <= last_kept_key) kept = 0;
  auto cleared = kept == 0 ? conn.execute("DELETE FROM session_messages WHERE session_id = ?1", session_id)
                           : conn.execute("DELETE FROM session_messages WHERE session_id = ?1 AND created_at > ?2",
                                          session_id, last_kept_key);
  if (!cleared) return cleared;
  return insert_rows(conn, session_id, std::span(rows).subspan(kept));
}

// Items with times of their own: each row is matched by its key; rows that differ are rewritten, rows
// no item has are deleted.
Result<void> store_by_key(db::Connection& conn, std::string_view session_id, const std::vector<HistoryRow>& rows) {
  std::unordered_map<std::string_view, std::size_t> wanted;
  wanted.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) wanted.emplace(rows[i].created_at, i);
  std::vector<bool> stored_already(rows.size(), false);
  std::vector<std::int64_t> stale;
  {
    auto stored = conn.query(kStoredRows, session_id);
    if (!stored) return fail(stored.error());
    for (;;) {
      auto row = stored->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto it = stored->column_type(0) == SQLITE_TEXT ? wanted.find(stored->text_view(0)) : wanted.end();
      if (it != wanted.end() && same_item(*stored, rows[it->second])) {
        stored_already[it->second] = true;
      } else {
        stale.push_back(stored->int64(4));
      }
    }
  }
  if (!stale.empty()) {
    auto remove = conn.prepare("DELETE FROM session_messages WHERE rowid = ?1");
    if (!remove) return fail(remove.error());
    for (std::int64_t rowid : stale) {
      if (auto bound = remove->bind_all(rowid); !bound) return bound;
      if (auto ran = remove->run(); !ran) return ran;
    }
  }
  std::vector<HistoryRow> missing;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!stored_already[i]) missing.push_back(rows[i]);
  }
  return insert_rows(conn, session_id, missing);
}

// The rows of an item list text, which must outlive them. The quick scan answers only for text the strict reading
// accepts alike; anything else is read strictly, which also gives the error texts.
Result<SaveRows> rows_of_text(std::string_view items_json) {
  if (auto scanned = items_scan::scan_items(items_json)) return rows_of_scanned(std::move(*scanned));
  auto items = parse_items_json(items_json);
  if (!items) return fail(items.error());
  return rows_of_items(*items);
}

// The keys and rowids of a session's stored rows from position `first` on, in created_at order, when the session
// has exactly `stored_count` rows; none when it has another number. Only the tail is read: a save after a new
// item touches the last rows of a long thread, and its cost must not grow with the thread. `known_count` is the
// session's number of rows when the caller knows it (RowCounts); otherwise they are counted.
struct StoredKey {
  std::string created_at;
  std::int64_t rowid = 0;
};
struct StoredTail {
  std::size_t first = 0;  // the position of keys[0]
  std::vector<StoredKey> keys;
};
Result<std::optional<StoredTail>> stored_tail(db::Connection& conn, std::string_view session_id,
                                              std::size_t stored_count, std::size_t first,
                                              std::optional<std::size_t> known_count) {
  if (!known_count) {
    auto counted = conn.query("SELECT count(*) FROM session_messages WHERE session_id = ?1", session_id);
    if (!counted) return fail(counted.error());
    if (auto row = counted->step(); !row) return fail(row.error());
    known_count = static_cast<std::size_t>(counted->int64(0));
  }
  if (*known_count != stored_count) return std::optional<StoredTail>();
  StoredTail tail{.first = std::min(first, stored_count), .keys = {}};
  const auto wanted = static_cast<std::int64_t>(stored_count - tail.first);
  auto stored = conn.query(
      "SELECT created_at, rowid FROM session_messages WHERE session_id = ?1 ORDER BY created_at DESC LIMIT ?2",
      session_id, wanted);
  if (!stored) return fail(stored.error());
  tail.keys.reserve(static_cast<std::size_t>(wanted));
  for (;;) {
    auto row = stored->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    tail.keys.push_back({stored->text(0), stored->int64(1)});
  }
  // Fewer rows than counted would leave positions without a key below.
  if (tail.keys.size() != static_cast<std::size_t>(wanted)) return std::optional<StoredTail>();
  std::reverse(tail.keys.begin(), tail.keys.end());
  return std::optional<StoredTail>(std::move(tail));
}

// Applies the changed rows of a thread that now has `count` items onto the `stored_count` rows its last save
// stored: a row at a position that is stored already is rewritten under its own key, rows past `count` are
// deleted, and rows past the stored ones are added with keys from the clock, which must sort after the last row
// kept. When the stored rows are not `stored_count` long, nothing is written and the answer is kStaleHistoryError.
Result<void> store_changes(db::Connection& conn, std::string_view session_id, std::vector<HistoryRow>& rows,
                           std::size_t stored_count, std::size_t count, std::optional<std::size_t> known_count) {
  const std::size_t kept = std::min(stored_count, count);
  std::vector<HistoryRow*> at(count, nullptr);
  std::size_t first_changed = kept;
  for (HistoryRow& row : rows) {
    const auto position = row.item.sort_index;
    if (position < 0 || static_cast<std::uint64_t>(position) >= count) {
      return fail(fmt::format("sortIndex {} is outside the thread's {} items", position, count));
    }
    if (at[static_cast<std::size_t>(position)] != nullptr) return fail(fmt::format("sortIndex {} is given twice", position));
    at[static_cast<std::size_t>(position)] = &row;
    first_changed = std::min(first_changed, static_cast<std::size_t>(position));
  }
  for (std::size_t position = kept; position < count; ++position) {
    if (at[position] == nullptr) return fail(fmt::format("the new item at sortIndex {} is missing", position));
  }
  // The stored rows from the first changed one on, and the last kept one (new keys must sort after it).
  auto tail =
      stored_tail(conn, session_id, stored_count, kept > 0 ? std::min(first_changed, kept - 1) : 0, known_count);
  if (!tail) return fail(tail.error());
  // The page's changes apply only to the rows it last saved; anything else asks for the whole thread.
  if (!*tail) return fail(std::string(kStaleHistoryError));
  const StoredTail& stored = **tail;
  auto stored_at = [&stored](std::size_t position) -> const StoredKey& { return stored.keys[position - stored.first]; };

  if (kept > 0) {
    RowTexts texts;  // outlives the statement's runs that read it
    auto update = conn.prepare("UPDATE session_messages SET role = ?1, content = ?2, full_message = ?3 WHERE rowid = ?4");
    if (!update) return fail(update.error());
    for (std::size_t position = stored.first; position < kept; ++position) {
      const HistoryRow* row = at[position];
      if (row == nullptr) continue;
      const std::string_view values[] = {row->item.role, texts.preview(row->item.payload_text),
                                         texts.envelope(row->item)};
      for (int index = 0; index < 3; ++index) {
        if (auto bound = update->bind_in_place(index + 1, values[index]); !bound) return bound;
      }
      if (auto bound = update->bind(4, stored_at(position).rowid); !bound) return bound;
      if (auto ran = update->run(); !ran) return ran;
    }
  }
  if (count < stored_count) {
    auto removed = count == 0 ? conn.execute("DELETE FROM session_messages WHERE session_id = ?1", session_id)
                              : conn.execute("DELETE FROM session_messages WHERE session_id = ?1 AND created_at > ?2",
                                             session_id, stored_at(count - 1).created_at);
    if (!removed) return removed;
  }
  std::vector<HistoryRow> added;
  for (std::size_t position = kept; position < count; ++position) {
    HistoryRow& row = *at[position];
    row.created_at = db::time::utc_display_timestamp_plus_seconds(static_cast<std::int64_t>(position));
    // The clock went back, or the kept rows have keys of their own that sort later.
    if (kept > 0 && row.created_at <= stored_at(kept - 1).created_at) return fail(std::string(kStaleHistoryError));
    added.push_back(std::move(row));
  }
  return insert_rows(conn, session_id, added);
}

// The number of rows of the sessions saved last, each as its save left it on one kept connection at one data
// version: while the connection still shows that version, no other connection has committed since, and the
// saves, the only writers of a session's rows on kept connections, keep the number. A save that finds its
// session here reads no count, which would walk all of a long thread's rows on every save.
class RowCounts {
 public:
  std::optional<std::size_t> find(const fs::path& db_path, std::string_view session_id, std::uint64_t connection,
                                  std::int64_t data_version) {
    std::lock_guard lock(mutex_);
    for (const Known& one : known_) {
      if (one.session_id == session_id && one.db_path == db_path && one.connection == connection &&
          one.data_version == data_version) {
        return one.count;
      }
    }
    return std::nullopt;
  }

  // Keeps `count` for the session, or forgets the session when there is none (a failed save).
  void keep(const fs::path& db_path, std::string_view session_id, std::uint64_t connection,
            std::int64_t data_version, std::optional<std::size_t> count) {
    std::lock_guard lock(mutex_);
    std::erase_if(known_, [&](const Known& one) { return one.session_id == session_id && one.db_path == db_path; });
    if (!count) return;
    if (known_.size() >= kSessionsAtMost) known_.erase(known_.begin());
    known_.push_back({db_path, std::string(session_id), connection, data_version, *count});
  }

 private:
  struct Known {
    fs::path db_path;
    std::string session_id;
    std::uint64_t connection = 0;  // the kept connection's serial
    std::int64_t data_version = 0;
    std::size_t count = 0;
  };
  // The threads open at once, each streaming; the most recently saved last.
  static constexpr std::size_t kSessionsAtMost = 16;
  std::mutex mutex_;
  std::vector<Known> known_;
};

RowCounts& row_counts() {
  static auto* counts = new RowCounts();  // never destroyed: a save may end during exit
  return *counts;
}

// Writes the session's rows in one transaction through `store`, then marks the session updated. `store` is
// given the session's number of rows when it is known, and answers the number it leaves.
template <typename Store>
Result<json> write_history(const fs::path& db_path, std::string_view session_id, std::string_view tag, Store&& store) {
  // Saves come every 800 ms while an agent streams: a kept connection makes each one commit once.
  auto lease = db::kept_connections::lease(db_path);
  if (!lease) return fail(lease.error());
  db::Connection& conn = **lease;
  std::string now = db::time::utc_display_timestamp();
  bool in_task = true;  // the task's snapshot of its threads is rebuilt after the save
  {
    // One transaction: a failure leaves the stored history as it was.
    auto transaction = db::Transaction::begin(conn);
    if (!transaction) return fail(transaction.error());
    // Read inside the transaction, which no other writer can commit through.
    auto version = conn.data_version();
    if (!version) return fail(version.error());
    auto saved = [&]() -> Result<std::size_t> {
      auto stored = store(conn, row_counts().find(db_path, session_id, lease->serial(), *version));
      if (!stored) return stored;
      if (auto touched = conn.execute("UPDATE sessions SET updated_at = ?1 WHERE id = ?2", now, session_id);
          !touched) {
        return fail(touched.error());
      }
      // Asked here, in the transaction already open: most threads belong to no task, and their saves then
      // read nothing after the commit.
      auto task_id = resolve_task_id_for_session(conn, session_id);
      in_task = !task_id || *task_id;
      if (auto committed = transaction->commit(); !committed) return fail(committed.error());
      return stored;
    }();
    row_counts().keep(db_path, session_id, lease->serial(), *version,
                      saved ? std::optional<std::size_t>(*saved) : std::nullopt);
    if (!saved) return fail(saved.error());
  }
  if (in_task) refresh_snapshot_after_change(conn, session_id, tag);
  return nullptr;
}

}  // namespace

Result<json> db_session_messages_update(const fs::path& db_path, std::string_view session_id,
                                        std::string_view items_json, std::uint32_t count, std::uint32_t stored_count) {
  auto save = rows_of_text(items_json);
  if (!save) return fail(save.error());
  std::vector<HistoryRow>& rows = save->rows;
  if (auto checked = check_item_sizes(rows); !checked) return fail(checked.error());
  for (const HistoryRow& row : rows) {
    if (!row.generated_key) return fail("a partial save takes no createdAt: it keeps the stored rows' keys");
  }
  return write_history(db_path, session_id, "db_session_messages_update",
                       [&](db::Connection& conn, std::optional<std::size_t> known_count) -> Result<std::size_t> {
                         auto stored = store_changes(conn, session_id, rows, stored_count, count, known_count);
                         if (!stored) return fail(stored.error());
                         return std::size_t{count};
                       });
}

Result<json> db_session_messages_replace(const fs::path& db_path, std::string_view session_id,
                                         std::string_view items_json) {
  auto save = rows_of_text(items_json);
  if (!save) return fail(save.error());
  const std::vector<HistoryRow>& rows = save->rows;
  if (auto checked = check_item_sizes(rows); !checked) return fail(checked.error());
  return write_history(db_path, session_id, "db_session_messages_replace",
                       [&](db::Connection& conn, std::optional<std::size_t>) -> Result<std::size_t> {
                         const bool in_order = std::all_of(rows.begin(), rows.end(),
                                                           [](const HistoryRow& row) { return row.generated_key; });
                         auto stored = in_order ? store_in_order(conn, session_id, rows)
                                                : store_by_key(conn, session_id, rows);
                         if (!stored) return fail(stored.error());
                         // Either way the session's rows are the items, one each (two items with one key fail).
                         return rows.size();
                       });
}

Result<json> db_session_messages(const fs::path& db_path, std::string_view session_id) {
  auto lease = db::schema::open_initialized(db_path);
  if (!lease) return fail(lease.error());
  db::Connection* conn = &*lease;
  auto task_id = resolve_task_id_for_session(*conn, session_id);
  if (!task_id) return fail(task_id.error());
  if (!*task_id) return session_messages_to_values(*conn, session_id);

  std::string_view wanted = text::trim(session_id);
  if (wanted.empty()) return json::array();
  auto elements = task::db::list_task_message_values(*conn, **task_id);
  if (!elements) return fail(elements.error());
  std::vector<json> kept;
  for (auto& element : *elements) {
    if (element_session_id(element) == wanted) kept.push_back(std::move(element));
  }
  number_positions(kept);
  return to_array(std::move(kept));
}

// ---- Session records ----

Result<json> db_session_create(const fs::path& db_path, std::string_view branch_id, std::string_view session_id,
                               const std::optional<std::string>& title,
                               const std::optional<std::string>& coding_agent,
                               const std::optional<std::string>& model) {
  if (title) {
    if (auto checked = limits::check_length("Thread title", *title, kMaxThreadTitle); !checked) {
      return fail(checked.error());
    }
  }
  auto lease = db::schema::open_initialized(db_path);
  if (!lease) return fail(lease.error());
  db::Connection* conn = &*lease;
  std::string now = db::time::utc_display_timestamp();

  // The lookup and the write of the session row form one write transaction, so two creates of one
  // new session cannot both insert.
  auto transaction = db::Transaction::begin(*conn);
  if (!transaction) return fail(transaction.error());
  bool exists = false;
  std::optional<std::string> stored_metadata;
  {
    auto stmt = conn->query("SELECT created_at, metadata_json FROM sessions WHERE id = ?1", session_id);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    exists = *row;
    if (exists) stored_metadata = stmt->optional_text(1);
  }

  // Every stored key (the Claude SDK session id among them) is kept; only the title changes.
  json metadata = json::object();
  if (stored_metadata) {
    auto parsed = json_read::parse(*stored_metadata);
    if (parsed && parsed->is_object()) metadata = std::move(*parsed);
  }
  if (title && !title->empty()) metadata["title"] = *title;
  std::optional<std::string> metadata_text;
  if (!metadata.empty()) metadata_text = json_read::compact(metadata);

  Result<void> written =
      exists ? conn->execute(
                   "UPDATE sessions SET branch_id = ?1, updated_at = ?2, metadata_json = ?3, "
                   "model = COALESCE(?4, model), coding_agent = COALESCE(?5, coding_agent) WHERE id = ?6",
                   branch_id, now, metadata_text, model, coding_agent, session_id)
             : conn->execute(
                   "INSERT INTO sessions (id, branch_id, status, model, coding_agent, thinking_enabled, "
                   "thinking_level, created_at, updated_at, metadata_json) "
                   "VALUES (?1, ?2, NULL, ?3, ?4, NULL, NULL, ?5, ?5, ?6)",
                   session_id, branch_id, model, coding_agent, now, metadata_text);
  if (!written) return fail(written.error());
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());

  // Tie the session to a task that already names it; a failure here leaves the session untied.
  if (auto stmt = conn->query("SELECT task_id FROM task_repos WHERE session_id = ?1 LIMIT 1", session_id)) {
    auto row = stmt->step();
    std::optional<std::string> task_id = (row && *row) ? stmt->optional_text(0) : std::nullopt;
    stmt->reset();
    if (task_id && !text::is_blank(*task_id)) link_session_if_untied(*conn, session_id, text::trim(*task_id), now);
  }

  auto activated =
      conn->execute("UPDATE branches SET active_session_id = ?1, updated_at = ?2 WHERE id = ?3", session_id, now,
                    branch_id);
  if (!activated) return fail(activated.error());

  record_sync::spawn_sync_task(db_path, "sessions", session_id, "sessions");
  record_sync::spawn_sync_task(db_path, "branches", branch_id, "branches");
  return nullptr;
}

Result<json> db_session_list(const fs::path& db_path, std::string_view workspace_id) {
  auto lease = db::schema::open_initialized(db_path);
  if (!lease) return fail(lease.error());
  db::Connection* conn = &*lease;
  auto stmt = conn->query(
      "SELECT s.id, s.branch_id, s.created_at, s.updated_at, s.metadata_json, "
      "json_extract(s.metadata_json, '$.title') AS title, s.in_tokens, s.out_tokens, s.cache_read_tokens, "
      "s.duration FROM sessions s JOIN branches b ON b.id = s.branch_id WHERE b.workspace_id = ?1 "
      "ORDER BY s.updated_at DESC",
      workspace_id);
  if (!stmt) return fail(stmt.error());
  static constexpr std::string_view kColumns[] = {"id",         "branch_id", "created_at", "updated_at",
                                                  "metadata_json", "title",  "in_tokens",  "out_tokens",
                                                  "cache_read_tokens", "duration"};
  static constexpr std::string_view kKeys[] = {"id",        "branchId",  "createdAt", "updatedAt",
                                               "metadataJson", "title",  "inTokens",  "outTokens",
                                               "cacheReadTokens", "duration"};
  json sessions = json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto entry = read_summary_row(*stmt, kColumns, kKeys);
    if (!entry) return fail(entry.error());
    sessions.push_back(std::move(*entry));
  }
  return sessions;
}

// ---- Branch history ----

Result<json> db_branch_history(const fs::path& db_path, std::string_view workspace_id) {
  auto lease = db::schema::open_initialized(db_path);
  if (!lease) return fail(lease.error());
  db::Connection* conn = &*lease;

  json branch;
  std::string branch_id;
  std::string active_session_id;
  {
    auto stmt = conn->query(
        "SELECT b.id, b.branch_name, b.active_session_id FROM branches b WHERE b.workspace_id = ?1 LIMIT 1",
        workspace_id);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return json{{"branch", nullptr}, {"sessions", json::array()}};
    auto id = text_column(*stmt, 0, "id");
    auto name = text_or_null(*stmt, 1, "branch_name");
    auto active = text_column(*stmt, 2, "active_session_id");
    if (!id) return fail(id.error());
    if (!name) return fail(name.error());
    if (!active) return fail(active.error());
    branch_id = *id;
    active_session_id = *active;
    branch = {{"activeSessionId", *active},
              {"branchName", text_or_json_null(*name)},
              {"id", *id},
              {"workspaceId", workspace_id}};
  }

  auto sessions_stmt = conn->query(
      "SELECT s.id, s.branch_id, s.created_at, s.updated_at, s.metadata_json, s.model, s.coding_agent, "
      "json_extract(s.metadata_json, '$.title') AS title, s.in_tokens, s.out_tokens, s.cache_read_tokens, "
      "s.duration FROM sessions s WHERE s.branch_id = ?1 ORDER BY s.updated_at DESC",
      branch_id);
  if (!sessions_stmt) return fail(sessions_stmt.error());

  // With a task, the task's snapshot is the record of the conversation: group it by session.
  std::optional<std::map<std::string, std::vector<json>>> task_groups;
  if (std::string_view trimmed = text::trim(workspace_id); !trimmed.empty()) {
    // A failed lookup counts as no task, as the sessions' own histories still answer.
    auto found = task::db::find_task_id_for_workspace(*conn, trimmed);
    std::optional<std::string> task_id = found ? std::move(*found) : std::nullopt;
    if (task_id) {
      task_groups.emplace();
      if (auto elements = task::db::list_task_message_values(*conn, *task_id)) {
        for (auto& element : *elements) {
          std::string owner = element_session_id(element);
          if (!owner.empty()) (*task_groups)[owner].push_back(std::move(element));
        }
        for (auto& [owner, group] : *task_groups) number_positions(group);
      }
    }
  }

  static constexpr std::string_view kColumns[] = {"id",    "branch_id",    "created_at", "updated_at",
                                                  "metadata_json", "model", "coding_agent", "title",
                                                  "in_tokens", "out_tokens", "cache_read_tokens", "duration"};
  static constexpr std::string_view kKeys[] = {"id",       "branchId",    "createdAt", "updatedAt",
                                               "metadataJson", "model",   "codingAgent", "title",
                                               "inTokens", "outTokens", "cacheReadTokens", "duration"};
  json sessions = json::array();
  for (;;) {
    auto row = sessions_stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto read = read_summary_row(*sessions_stmt, kColumns, kKeys);
    if (!read) return fail(read.error());
    json summary = std::move(*read);
    const std::string session_id = summary["id"].get<std::string>();
    summary["isActive"] = !active_session_id.empty() && active_session_id == session_id;
    // A thread that is neither in the snapshot nor tied to a task (one started later in the task's worktree)
    // has its own rows as its record, as `db_session_messages` reads them.
    bool from_snapshot = false;
    if (task_groups) {
      from_snapshot = task_groups->contains(session_id);
      if (!from_snapshot) {
        auto owner = resolve_task_id_for_session(*conn, session_id);
        if (!owner) return fail(owner.error());
        from_snapshot = owner->has_value();
      }
    }
    if (from_snapshot) {
      auto group = task_groups->find(session_id);
      summary["messages"] = group == task_groups->end() ? json::array() : to_array(group->second);
    } else {
      auto messages = session_messages_to_values(*conn, session_id);
      if (!messages) return fail(messages.error());
      summary["messages"] = std::move(*messages);
    }
    sessions.push_back(std::move(summary));
  }
  return json{{"branch", std::move(branch)}, {"sessions", std::move(sessions)}};
}

// ---- Branch registration, statistics and users ----

Result<json> db_branch_ensure(const fs::path& db_path, std::string_view workspace_id, std::string_view path,
                              std::string_view repo_name, const std::optional<std::string>& branch_name,
                              const std::optional<std::string>& workspace_kind,
                              const std::optional<std::string>& parent_workspace_id) {
  auto lease = db::schema::open_initialized(db_path);
  if (!lease) return fail(lease.error());
  db::Connection* conn = &*lease;
  auto as_view = [](const std::optional<std::string>& text) -> db::branches::OptionalText {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  auto branch_id =
      db::branches::ensure_branch_for_workspace(*conn, workspace_id, path, repo_name, as_view(branch_name),
                                                workspace_kind.value_or("main"), as_view(parent_workspace_id),
                                                std::nullopt);
  if (!branch_id) return fail(branch_id.error());
  record_sync::spawn_sync_task(db_path, "branches", *branch_id, "branches");
  return *branch_id;
}

Result<json> db_session_get_stats(const fs::path& db_path, std::string_view session_id) {
  auto lease = db::schema::open_initialized(db_path);
  if (!lease) return fail(lease.error());
  db::Connection* conn = &*lease;
  auto stmt = conn->query("SELECT in_tokens, out_tokens, cache_read_tokens, duration FROM sessions WHERE id = ?1",
                          session_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return nullptr;
  static constexpr std::string_view kColumns[] = {"in_tokens", "out_tokens", "cache_read_tokens", "duration"};
  static constexpr std::string_view kKeys[] = {"inTokens", "outTokens", "cacheReadTokens", "duration"};
  json stats = json::object();
  for (int column = 0; column < 4; ++column) {
    auto value = text_or_null(*stmt, column, kColumns[column]);
    if (!value) return fail(value.error());
    stats[std::string(kKeys[column])] = text_or_json_null(*value);
  }
  return stats;
}

Result<json> db_session_update_stats(const fs::path& db_path, std::string_view session_id,
                                     const db::sessions::SessionStatsDelta& increments) {
  auto lease = db::schema::open_initialized(db_path);
  if (!lease) return fail(lease.error());
  db::Connection* conn = &*lease;
  if (auto added = db::sessions::accumulate_session_stats(*conn, session_id, increments); !added) {
    return fail(added.error());
  }
  record_sync::spawn_sync_task(db_path, "sessions", session_id, "sessions");
  return nullptr;
}

Result<json> db_user_upsert(const fs::path& db_path, std::string_view user_id) {
  auto lease = db::schema::open_initialized(db_path);
  if (!lease) return fail(lease.error());
  db::Connection* conn = &*lease;
  if (auto stored = db::users::upsert_user(*conn, user_id); !stored) return fail(stored.error());
  return nullptr;
}

Result<json> db_user_get(const fs::path& db_path) {
  auto lease = db::schema::open_initialized(db_path);
  if (!lease) return fail(lease.error());
  db::Connection* conn = &*lease;
  auto user_id = db::users::get_user_id(*conn);
  if (!user_id) return fail(user_id.error());
  if (!*user_id) return nullptr;
  return **user_id;
}

std::pair<std::string, std::string> get_branch_and_repo_names(const fs::path& db_path,
                                                              std::optional<std::string_view> session_id) {
  if (!session_id || text::is_blank(*session_id)) return {};
  // Runs before every user message: skip the schema check and read one row by primary keys.
  auto conn = db::Connection::open(db_path);
  if (!conn) return {};
  auto stmt = conn->query(
      "SELECT b.branch_name, r.name FROM sessions s JOIN branches b ON s.branch_id = b.id "
      "JOIN repos r ON b.repo_id = r.id WHERE s.id = ?1",
      text::trim(*session_id));
  if (!stmt) return {};
  auto row = stmt->step();
  if (!row || !*row) return {};
  auto branch_name = text_or_null(*stmt, 0, "branch_name");
  auto repo_name = text_or_null(*stmt, 1, "name");
  if (!branch_name || !repo_name) return {};
  return {branch_name->value_or(""), repo_name->value_or("")};
}

// ---- Registration ----

namespace {

constexpr std::string_view kReplaceCommand = "db_session_messages_replace";

// A thread save reads its argument text itself, in one pass (the item list arrives as one long JSON text
// inside it). Text the quick scan does not take is read as every command's arguments are.
Result<commands::Value> replace_from_text(commands::Call& call) {
  const fs::path& db_path = call.app.state->db_path;
  if (auto args = items_scan::scan_replace_args(call.text)) {
    auto replaced = db_session_messages_replace(db_path, args->session_id, args->items_json);
    if (!replaced) return fail(replaced.error());
    return commands::Value(nullptr);
  }
  static const commands::Body strict =
      commands::body(with_db_path(db_session_messages_replace), commands::required<std::string>("sessionId"),
                     commands::required<std::string>("itemsJson"));
  auto object = commands::argument_object(kReplaceCommand, call.text);
  if (!object) return fail(object.error());
  commands::Call strict_call{call.app, call.window, commands::Args(std::string(kReplaceCommand), std::move(*object)),
                             call.text};
  return strict(strict_call);
}

}  // namespace

void register_commands(commands::Registry& registry) {
  // Short local commands: one at a time, in arrival order, on the delivering thread.
  auto on_delivering = [&registry](std::string_view name, commands::Body body) {
    registry.add(name, std::move(body), commands::RunOn::DeliveringThread);
  };
  using commands::optional;
  using commands::required;
  using Text = std::string;
  on_delivering("db_session_message_append", commands::body(with_db_path(db_session_message_append), required<Text>("sessionId"),
                                                            required<Text>("itemJson")));
  registry.add_reading_text(kReplaceCommand, replace_from_text, commands::RunOn::DeliveringThread);
  on_delivering("db_session_messages_update",
                commands::body(with_db_path(db_session_messages_update), required<Text>("sessionId"),
                               required<Text>("itemsJson"), required<std::uint32_t>("count"),
                               required<std::uint32_t>("storedCount")));
  on_delivering("db_session_messages", commands::body(with_db_path(db_session_messages), required<Text>("sessionId")));
  on_delivering("db_session_create",
               commands::body(with_db_path(db_session_create), required<Text>("branchId"), required<Text>("sessionId"),
                               optional<Text>("title"), optional<Text>("codingAgent"), optional<Text>("model")));
  on_delivering("db_session_list", commands::body(with_db_path(db_session_list), required<Text>("workspaceId")));
  on_delivering("db_branch_history", commands::body(with_db_path(db_branch_history), required<Text>("workspaceId")));
  on_delivering("db_branch_ensure",
               commands::body(with_db_path(db_branch_ensure), required<Text>("workspaceId"), required<Text>("path"),
                               required<Text>("repoName"), optional<Text>("branchName"),
                               optional<Text>("workspaceKind"), optional<Text>("parentWorkspaceId")));
  on_delivering("db_session_get_stats", commands::body(with_db_path(db_session_get_stats), required<Text>("sessionId")));
  on_delivering("db_session_update_stats",
               commands::body(with_db_path(
                   [](const fs::path& db_path, const Text& session_id, std::optional<std::int64_t> in_tokens,
                      std::optional<std::int64_t> out_tokens, std::optional<std::int64_t> cache_read_tokens,
                      std::optional<std::int64_t> duration) {
                     return db_session_update_stats(db_path, session_id,
                                                    {in_tokens, out_tokens, cache_read_tokens, duration});
                   }),
                   required<Text>("sessionId"), optional<std::int64_t>("inTokens"),
                   optional<std::int64_t>("outTokens"), optional<std::int64_t>("cacheReadTokens"),
                   optional<std::int64_t>("duration")));
  on_delivering("db_user_upsert", commands::body(with_db_path(db_user_upsert), required<Text>("userId")));
  on_delivering("db_user_get", commands::body(with_db_path(db_user_get)));
}

}  // namespace db_commands
