// Stored agent sessions: their records, message histories, statistics, the branch history of a
// workspace, branch registration and the local user record.
// The history formats are read back by the page and by the task store, so the item envelope
// ({"itemId","kind","payloadJson"} as compact JSON) and the history entry keys must not change. Rows of
// either payload form (a JSON value, or its text in a string) read back alike.
// Every command opens its own connection (`db::schema::open_initialized`) and closes it before it answers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/commands.h"
#include "db/db.h"
#include "db/sessions.h"
#include "core/result.h"

namespace db_commands {

// Parses the text of a JSON array; the error is "items_json: " and the reader's description.
Result<nlohmann::json> parse_items_json(std::string_view items_json);

// ---- History items ----

// The fields of one history item as the page hands it in.
struct ItemFields {
  std::string item_id;
  std::string kind;
  std::int64_t sort_index = 0;
  // The payload as text: a JSON string unchanged, any other value as compact JSON.
  std::string payload_text;
  // The stored role (`role_for` of the kind and the payload).
  std::string role;
  // The payload was a JSON value other than a string, so `payload_text` is its JSON text.
  bool payload_is_json = false;
};

// Reads sortIndex, itemId, kind and payloadJson (camelCase first, snake_case only when the camelCase
// key is absent); the first missing or unusable field is the error ("item missing sortIndex", ...).
Result<ItemFields> parse_item_fields(const nlohmann::json& item);

enum class TimeKeyMode { Replace, Append };

// The item's own created_at key: its createdAt (epoch milliseconds or a non-empty text); none without one.
std::optional<std::string> given_created_at(const nlohmann::json& item);

// The created_at key of an item: its createdAt (epoch milliseconds or a non-empty text), else a key
// made from the clock: now plus `position` seconds in a replace, now with "#" and the epoch
// nanoseconds in an append.
std::string item_created_at_string(const nlohmann::json& item, TimeKeyMode mode, std::size_t position);

// "user" for a message whose payload has role "user", "assistant" for other messages, else "system".
std::string role_for(std::string_view kind, std::string_view payload_text);

// The first 512 code points of `payload_text`, with "…" appended when there were more.
std::string content_preview(std::string_view payload_text);

// The stored item envelope: compact {"itemId","kind","payloadJson"} with all three values strings.
std::string envelope_full_message(std::string_view item_id, std::string_view kind, std::string_view payload_text);

// The stored form of an item: the envelope, whose payloadJson is the payload's JSON text as it came
// (not escaped into a string) when the payload was not a string. Both forms read back alike.
std::string stored_full_message(const ItemFields& fields);

struct Envelope {
  std::string item_id;
  std::string kind;
  nlohmann::json payload;
};

// Reads a stored envelope back; never fails (unreadable parts fall back to "", `fallback_kind` and
// the stored text).
Envelope envelope_from_full_message(std::string_view fallback_kind, std::string_view full_message);

// The history entries of a session in created_at order, sortIndex from 0.
Result<nlohmann::json> session_messages_to_values(db::Connection& conn, std::string_view session_id);

// The history entries of every session whose task_id is `task_id`, each with its sessionId.
Result<nlohmann::json> task_messages_to_values(db::Connection& conn, std::string_view task_id);

// The task of a session: its own task_id, else the first task_repos row naming it; none when neither.
Result<std::optional<std::string>> resolve_task_id_for_session(db::Connection& conn, std::string_view session_id);

// Rebuilds the message snapshot of the session's task from the histories of all its sessions, after
// linking the session to the task. Does nothing for a session without a task.
Result<void> sync_task_messages_json_for_session(db::Connection& conn, std::string_view session_id);

// ---- Commands (each answers JSON, null for nothing, or the error text) ----

Result<nlohmann::json> db_session_message_append(const std::filesystem::path& db_path, std::string_view session_id,
                                                 std::string_view item_json);
Result<nlohmann::json> db_session_messages_replace(const std::filesystem::path& db_path,
                                                   std::string_view session_id, std::string_view items_json);
// The items of a thread that changed since its last save: `items_json` holds the new and changed items, each
// with its position as sortIndex, `count` is how many items the thread has now and `stored_count` how many
// the last save stored. Rows at other positions keep what they hold; rows past `count` are deleted. When the
// stored rows are not `stored_count` long (or new keys would not sort after the kept rows) nothing is written
// and the answer is kStaleHistoryError: the caller saves the whole thread with db_session_messages_replace.
Result<nlohmann::json> db_session_messages_update(const std::filesystem::path& db_path, std::string_view session_id,
                                                  std::string_view items_json, std::uint32_t count,
                                                  std::uint32_t stored_count);
inline constexpr std::string_view kStaleHistoryError =
    "The stored thread is not the one these changes were made against: save the whole thread";
Result<nlohmann::json> db_session_messages(const std::filesystem::path& db_path, std::string_view session_id);

Result<nlohmann::json> db_session_create(const std::filesystem::path& db_path, std::string_view branch_id,
                                         std::string_view session_id, const std::optional<std::string>& title,
                                         const std::optional<std::string>& coding_agent,
                                         const std::optional<std::string>& model);
Result<nlohmann::json> db_session_list(const std::filesystem::path& db_path, std::string_view workspace_id);

Result<nlohmann::json> db_branch_history(const std::filesystem::path& db_path, std::string_view workspace_id);

Result<nlohmann::json> db_branch_ensure(const std::filesystem::path& db_path, std::string_view workspace_id,
                                        std::string_view path, std::string_view repo_name,
                                        const std::optional<std::string>& branch_name,
                                        const std::optional<std::string>& workspace_kind,
                                        const std::optional<std::string>& parent_workspace_id);

Result<nlohmann::json> db_session_get_stats(const std::filesystem::path& db_path, std::string_view session_id);

// Adds the increments (absent ones add nothing) to the session's four counters.
Result<nlohmann::json> db_session_update_stats(const std::filesystem::path& db_path, std::string_view session_id,
                                               const db::sessions::SessionStatsDelta& increments);

Result<nlohmann::json> db_user_upsert(const std::filesystem::path& db_path, std::string_view user_id);
Result<nlohmann::json> db_user_get(const std::filesystem::path& db_path);

// The branch name and repository name of a session, for the agent's message preamble; empty texts
// when unknown. Never fails, and opens the file without the schema check.
std::pair<std::string, std::string> get_branch_and_repo_names(const std::filesystem::path& db_path,
                                                              std::optional<std::string_view> session_id);

// ---- Registration ----

// `command` with the database path of the application state before the decoded values, for commands::body.
template <class Command>
auto with_db_path(Command command) {
  return [command](commands::Call& call, const auto&... values) { return command(call.app.state->db_path, values...); };
}

// Gives the session, history, branch history, statistics and user commands their bodies.
void register_commands(commands::Registry& registry);

}  // namespace db_commands
