/*
 * Turns failed results of the database layer into exceptions, so a test stops at the cause.
 */
#include "support/test_db.h"

#include <stdexcept>

#include "db/schema.h"

namespace testkit {

// dir_ is declared before path_, so it is constructed first.
TestDb::TestDb() : path_(dir_ / "korvanth.db") {
  if (auto ready = db::schema::init_file(path_); !ready) throw std::runtime_error(ready.error());
}

db::Connection TestDb::connect() const {
  auto conn = db::Connection::open(path_);
  if (!conn) throw std::runtime_error(conn.error());
  return std::move(*conn);
}

}  // namespace testkit
