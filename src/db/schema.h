// The schema of the database file and its check.
// The file carries schema version 6 in PRAGMA user_version. A file of version 5 is upgraded in place
// with its rows; a file of any other version, or one that lacks a core table, is rebuilt empty. Before
// either, a copy of it is kept beside it ("<file name>.bak-v<old version>-<UTC yyyymmddHHMMSS>") so the
// user's rows survive the change.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "db/db.h"
#include "core/result.h"

namespace db::schema {

inline constexpr int kSchemaVersion = 6;

// Makes sure the file at `path` exists with the current schema: creates the parent folder and the
// file, turns on the write-ahead log, and rebuilds an outdated schema. Opens and closes its own
// connection. Writes "[db] ..." lines to standard error only when it creates or rebuilds.
Result<void> init_file(const std::filesystem::path& path);

// What start-up does with the file: init_file; but a file that is not a database, or whose pages are damaged or
// cut short, is first moved aside whole ("<file name>.corrupt-<UTC yyyymmddHHMMSS>", its write-ahead log beside it
// under the same name and "-wal"), byte for byte, and a fresh file is made in its place. Answers where the damaged
// file went, or none when it was sound.
Result<std::optional<std::filesystem::path>> init_file_or_set_aside(const std::filesystem::path& path);

// True when the file is not a database (a wrong header) or is shorter than its header says: it was cut short.
// A missing or empty file is neither; a file with a write-ahead log that holds frames is judged by SQLite alone.
bool is_damaged_on_disk(const std::filesystem::path& path);

// init_file, answering its connection for one operation: what the openers that must not assume an
// earlier init_file use. Its failure is init_file's text unchanged.
Result<Connection> open_initialized(const std::filesystem::path& path);

// True when the file has a table named exactly `name`; indexes and views do not count.
Result<bool> table_exists(Connection& conn, std::string_view name);

}  // namespace db::schema
