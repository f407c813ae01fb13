// page_storage.h
// What the page keeps from one start to the next (pinned and renamed threads, the active workspace, panel sizes,
// choices): a map of short texts in "page-storage.json" in the data folder. The page's address changes at every
// start (a new port, so that no origin another program could have served is ever the page's), and a browser keeps
// its storage per address: this file is where the page's choices outlive a start instead. Nothing secret is kept.
// The file is read once at start and rewritten whole after every change, like the other stores.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/app_handle.h"
#include "core/json_read.h"
#include "core/result.h"

namespace commands {
class Registry;
}

namespace page_storage {

inline constexpr std::string_view kFileName = "page-storage.json";
inline constexpr std::string_view kChangedEvent = "page-storage-changed";
// The page's kept texts together, and one key, at most: far above what it keeps (a few kilobytes), below what a
// browser would have allowed one address.
inline constexpr std::size_t kMaxTotalBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxKeyBytes = 512;

using Values = std::map<std::string, std::string>;
// A key's new text, or none to remove the key.
using Changes = std::map<std::string, std::optional<std::string>>;

// What "page-storage.json" holds.
struct Kept {
  Values values;
  // Whether a page has taken over what the page kept in the browser before its address began to change at every
  // start (see carry_over_origin).
  bool carried_over = false;
};

// The kept texts of the run: a part of the state, read at start (load_at_start).
struct Store {
  std::mutex write_mutex;  // held across a whole save, before `mutex`
  std::mutex mutex;        // guards the members below
  std::filesystem::path path;
  Kept kept;
  // Where the page's old fixed address is served for the carry-over, "http://127.0.0.1:PORT"; empty when not.
  std::string carry_over_origin;
  // Runs once a page has carried over (the old address is no longer needed).
  std::function<void()> on_carried_over;
};

// Reads "page-storage.json" of `dir` into the state's store. A file that exists but cannot be read is renamed aside
// ("<name>.corrupt-<UTC yyyymmddHHMMSS>"), and one sentence naming the copy is added to `told`.
void load_at_start(AppState& state, const std::filesystem::path& dir, std::vector<std::string>* told);

// {"values": {...}, "carryOverFrom": "http://127.0.0.1:PORT" or null}: the carry-over address only until a page has
// carried over.
json_read::ordered_json snapshot(AppState& state);

// Applies `changes` (a page's writes since its last save), rewrites the file, then tells every page
// (kChangedEvent {"changes", "from": `writer`}). `carried_over` marks the carry-over done. Nothing changes when
// the file cannot be written or the texts would pass the limits.
Result<void> save(const api::AppHandle& app, const Changes& changes, bool carried_over, const std::string& writer);

// Registers page_storage_load and page_storage_save.
void register_commands(commands::Registry& registry);

}  // namespace page_storage

JSON_READ_TYPE(page_storage::Kept);
