/*
 * Stores user ids and reads the one with the highest rowid.
 */
#include "db/users.h"

#include "core/text.h"

namespace db::users {

Result<std::optional<std::string>> get_user_id(Connection& conn) {
  return conn.query_text("SELECT user_id FROM users ORDER BY rowid DESC LIMIT 1");
}

Result<void> upsert_user(Connection& conn, std::string_view user_id) {
  const std::string_view id = text::trim(user_id);
  if (id.empty()) return {};
  // A conflict keeps the old rowid, so adding an earlier id again does not make it current.
  return conn.execute("INSERT INTO users (user_id) VALUES (?1) ON CONFLICT(user_id) DO NOTHING", id);
}

}  // namespace db::users
