/*
 * Keeps the page's key and value texts in memory and in one file in the data folder. load_at_start
 * fills the Store part of the state and sets its path, and must run before save, which refuses to
 * work without one. snapshot then answers reads from memory, while save applies changes to a copy,
 * writes the file and only then publishes the copy and emits an event. One mutex guards the texts
 * and path, a second keeps saves in sequence.
 */
#include "shell/page_storage.h"

#include <fmt/format.h>

#include "api/commands.h"
#include "api/event_sink.h"
#include "core/json_read.h"
#include "core/storage.h"
#include "core/text.h"

namespace page_storage {
namespace {

namespace fs = std::filesystem;

// Keys count as well as values: key "ab" with value "xyz" adds 5 bytes.
std::size_t total_bytes(const Values& values) {
  std::size_t total = 0;
  for (const auto& [key, value] : values) total += key.size() + value.size();
  return total;
}

// Used both on texts read from the file and on the result of a save, so neither path can put texts
// beyond the limits into memory.
Result<void> check_limits(const Values& values) {
  for (const auto& [key, value] : values) {
    if (key.empty() || key.size() > kMaxKeyBytes) {
      return fail(fmt::format("A kept key must have 1 to {} characters", kMaxKeyBytes));
    }
  }
  if (total_bytes(values) > kMaxTotalBytes) {
    // The shift by 20 turns bytes into whole MiB: 1048576 >> 20 gives 1.
    return fail(fmt::format("The page's kept texts would pass {} MiB; nothing was kept", kMaxTotalBytes >> 20));
  }
  return {};
}

Result<Kept> read_file(const fs::path& path) {
  std::error_code error;
  // No file is the normal first start and gives empty texts, not a failure that would set
  // something aside.
  if (!fs::exists(path, error)) return Kept{};
  auto text = storage::read_text_file(path);
  if (!text) return fail(text.error());
  auto kept = json_read::read_text<Kept>(*text);
  if (!kept) return fail(kept.error());
  // A well-formed file that breaks the limits fails like a damaged one, so load_at_start moves it
  // aside too.
  if (auto checked = check_limits(kept->values); !checked) return fail(checked.error());
  return kept;
}

}  // namespace

void load_at_start(AppState& state, const fs::path& dir, std::vector<std::string>* told) {
  auto& store = state.part<Store>();
  std::lock_guard lock(store.mutex);
  // Set before the read, so that saves work even when the old file turns out to be unreadable.
  store.path = dir / kFileName;
  auto kept = read_file(store.path);
  if (kept) {
    store.kept = std::move(*kept);
    return;
  }
  // Set aside, never overwritten: the next save would otherwise replace what could still be read by hand.
  const std::string aside = storage::aside_name(store.path);
  std::error_code error;
  fs::rename(store.path, aside, error);
  fmt::print(stderr, "[page] cannot read {} ({}); {}\n", text::path_text(store.path), kept.error(),
             error ? "it is left in place" : "moved to " + aside);
  if (told == nullptr) return;
  told->push_back(error ? fmt::format("Korvanth could not read the page's kept choices in {} ({}), so pinned threads, "
                                      "names and panel sizes start afresh.",
                                      text::path_text(store.path), kept.error())
                        : fmt::format("Korvanth could not read the page's kept choices, so pinned threads, names and "
                                      "panel sizes start afresh. The damaged file is kept unchanged as {}.",
                                      aside));
}

json_read::ordered_json snapshot(AppState& state) {
  auto& store = state.part<Store>();
  std::lock_guard lock(store.mutex);
  json_read::ordered_json values = json_read::ordered_json::object();
  for (const auto& [key, value] : store.kept.values) values[key] = value;
  json_read::ordered_json carry_over = nullptr;
  // The origin is offered only until a save reports the carry-over done; after that, or without an
  // origin, the page gets null.
  if (!store.kept.carried_over && !store.carry_over_origin.empty()) carry_over = store.carry_over_origin;
  return json_read::ordered_json{{"values", std::move(values)}, {"carryOverFrom", std::move(carry_over)}};
}

Result<void> save(const api::AppHandle& app, const Changes& changes, bool carried_over, const std::string& writer) {
  auto& store = app.state->part<Store>();
  // One save at a time, and the file written outside the texts' lock, so that a read never waits for the disk.
  std::lock_guard writing(store.write_mutex);
  Kept next;
  fs::path path;
  {
    std::lock_guard lock(store.mutex);
    if (store.path.empty()) return fail("The page's kept texts were not read at start");
    next = store.kept;
    path = store.path;
  }
  const bool was_carried_over = next.carried_over;
  // A change without a value removes its key, while an empty text is a value and stays.
  for (const auto& [key, value] : changes) {
    if (value) {
      next.values[key] = *value;
    } else {
      next.values.erase(key);
    }
  }
  // Limits are checked on the outcome of all changes together, so removals can make room for
  // additions in the same save. A failure here drops the copy and leaves memory and file as they
  // were.
  if (auto checked = check_limits(next.values); !checked) return fail(checked.error());
  // Once true, the flag stays true, whatever later saves pass.
  next.carried_over = next.carried_over || carried_over;
  // The file comes before memory: if the write fails, readers still see the texts that were last
  // kept. Mode 0600 limits it to the owner.
  if (auto written = storage::write_file_atomic(path, json_read::to_pretty(next), 0600); !written) {
    return fail("Failed to keep the page's choices: " + written.error());
  }
  std::function<void()> after_carry_over;
  {
    std::lock_guard lock(store.mutex);
    // The exchange empties the stored callback, so it runs at most once, on the change from false
    // to true.
    if (next.carried_over && !was_carried_over) after_carry_over = std::exchange(store.on_carried_over, nullptr);
    store.kept = std::move(next);
  }
  // Called after the texts' lock is released, so the callback may read the texts; write_mutex is
  // still held, so it must not call save.
  if (after_carry_over) after_carry_over();
  // A save that only sets the carry-over flag emits nothing. In the payload, null marks a removed
  // key.
  if (app.events && !changes.empty()) {
    json_read::ordered_json payload_changes = json_read::ordered_json::object();
    for (const auto& [key, value] : changes) payload_changes[key] = value ? json_read::ordered_json(*value) : nullptr;
    app.events->emit(kChangedEvent, json_read::ordered_json{{"changes", std::move(payload_changes)}, {"from", writer}});
  }
  return {};
}

void register_commands(commands::Registry& registry) {
  using commands::body;
  // Read from memory before the page draws: answered at once, also while the database is being readied.
  registry.add("page_storage_load", body([](commands::Call& call) { return snapshot(*call.app.state); }),
               commands::RunOn::Inline);
  registry.add("page_storage_save",
               body([](commands::Call& call, const Changes& changes, const std::optional<bool>& carried_over,
                       const std::optional<std::string>& writer) {
                 return save(call.app, changes, carried_over.value_or(false), writer.value_or(""));
               },
                    commands::required<Changes>("changes"), commands::optional<bool>("carriedOver"),
                    commands::optional<std::string>("writer")));
}

}  // namespace page_storage

// These names are the keys in the kept file, so renaming one breaks the match with files already
// written.
JSON_READ_DEFINE_RECORD(page_storage::Kept, "PageStorage",
                        json_read::field<&page_storage::Kept::carried_over>("carriedOver"),
                        json_read::field<&page_storage::Kept::values>("values"))
