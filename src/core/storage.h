// The three JSON stores of the data directory: "settings.json", "keys.json" and "workspaces.json".
// Each is read once at start and rewritten whole after every change. A write never leaves a half-written
// file: the text goes to a temporary file in the same folder, is flushed to disk, and is then renamed over
// the old file. "keys.json" is owner-only (0600) from its first byte. A store that exists but cannot be read
// at start is moved aside, never silently overwritten by the next write.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"

namespace storage {

using WorkspaceMap = std::map<std::string, types::WorkspaceEntry>;

// Plain reads: a path that cannot be looked up gives the empty value (defaults, no keys, no workspaces) and
// creates nothing; an unreadable file, invalid UTF-8 or a JSON fault gives the error text.
Result<types::AppSettings> read_settings(const std::filesystem::path& path);
Result<types::AppKeys> read_keys(const std::filesystem::path& path);
// Keyed by id; of two entries with the same id the later one wins.
Result<WorkspaceMap> read_workspaces(const std::filesystem::path& path);

// Whole-file writes in the pretty file form; missing folders are created (owner-only).
Result<void> write_settings(const std::filesystem::path& path, const types::AppSettings& settings);
Result<void> write_keys(const std::filesystem::path& path, const types::AppKeys& keys);
// `entries` in the order given.
Result<void> write_workspaces(const std::filesystem::path& path, const std::vector<types::WorkspaceEntry>& entries);
// Every entry of `workspaces`, in id order.
Result<void> write_workspace_map(const std::filesystem::path& path, const WorkspaceMap& workspaces);

// Start-up reads: never fail. A file that exists but cannot be read is renamed to
// "<name>.corrupt-<UTC yyyymmddHHMMSS>" with one line on standard error, and the empty value is used.
types::AppSettings load_settings(const std::filesystem::path& path);
types::AppKeys load_keys(const std::filesystem::path& path);
WorkspaceMap load_workspaces(const std::filesystem::path& path);

// The write lock of one store file. The write functions take it themselves; a caller that reads, changes
// and writes back a store holds it across all three steps. Recursive, so holding it while writing is fine.
std::unique_lock<std::recursive_mutex> lock_store(const std::filesystem::path& path);

// Replaces the whole file: temporary file in the same folder, fsync, rename. `mode` is the new file's
// permission; without one an existing file keeps its permission and a new one gets 0644. Missing folders
// are created owner-only. On failure the old file is untouched and no temporary file is left behind.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               std::optional<mode_t> mode = std::nullopt);

// The whole file, which must be valid UTF-8 ("stream did not contain valid UTF-8" otherwise), or the
// operating system's error text.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Where a damaged file is moved aside: the first "<path>.corrupt-<UTC yyyymmddHHMMSS>[-n]" (n from 2) such that
// neither that name nor that name followed by any of `also_free` exists.
std::string aside_name(const std::filesystem::path& path, std::initializer_list<std::string_view> also_free = {});

// Creates `dir` with its missing ancestors, owner-only (0700); an existing `dir` is made owner-only.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

namespace testing {
// Runs between writing the temporary file and renaming it into place; an error aborts that write.
// Pass nullptr to remove the hook.
using BeforeReplaceHook = std::function<Result<void>(const std::filesystem::path& temp,
                                                     const std::filesystem::path& target)>;
void set_before_replace_hook(BeforeReplaceHook hook);
}  // namespace testing

}  // namespace storage
