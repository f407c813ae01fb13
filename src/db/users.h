// The user ids of the product account; the most recently inserted one is the current user.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "core/result.h"

namespace db::users {

// The most recently inserted user id; none when the table is empty.
Result<std::optional<std::string>> get_user_id(Connection& conn);

// Inserts the trimmed id unless it is present (it then keeps its place); a blank id changes nothing.
Result<void> upsert_user(Connection& conn, std::string_view user_id);

}  // namespace db::users
