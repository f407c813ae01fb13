// A database file with the current schema in a temporary data directory, for tests.
//
//   testkit::TestDb db;
//   db::Connection conn = db.connect();
#pragma once
#include <filesystem>

#include "db/db.h"
#include "support/temp_dir.h"

namespace testkit {

class TestDb {
 public:
  // Creates <temporary folder>/korvanth.db with db::schema::init_file; throws when that fails.
  TestDb();

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& path() const { return path_; }

  // A new connection with the application's settings; throws when it cannot be opened.
  db::Connection connect() const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace testkit
