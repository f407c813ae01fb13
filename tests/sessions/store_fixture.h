// A fresh database in a temporary data directory (the shared test kit), with small helpers to seed
// and inspect rows. Shared by the session and task suites.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "core/result.h"
#include "support/test_db.h"

namespace sessions_test {

using json = nlohmann::json;

// The value of a command that must succeed; a failure is reported and answers a default value.
template <class T>
T ok(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << "unexpected error: " << result.error();
    return T{};
  }
  return std::move(*result);
}

class Store : public ::testing::Test {
 protected:
  db::Connection connect() { return store.connect(); }

  void exec(const std::string& sql) {
    auto conn = connect();
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }

  // Every row of a query, the first `columns` columns of each as text (nullopt for NULL).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql, int columns = 1) {
    auto conn = connect();
    auto stmt = conn.query(sql);
    if (!stmt) throw std::runtime_error(stmt.error());
    std::vector<std::vector<std::optional<std::string>>> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) throw std::runtime_error(row.error());
      if (!*row) return out;
      std::vector<std::optional<std::string>> values;
      for (int column = 0; column < columns; ++column) values.push_back(stmt->optional_text(column));
      out.push_back(std::move(values));
    }
  }

  // The first column of the first row; nullopt when NULL or when there is no row.
  std::optional<std::string> scalar(const std::string& sql) {
    auto all = rows(sql);
    if (all.empty()) return std::nullopt;
    return all.front().front();
  }

  testkit::TestDb store;
  const std::filesystem::path& dir = store.dir();
  const std::filesystem::path& db_path = store.path();

};

}  // namespace sessions_test
