// A quick reader of a thread save's argument text, in one pass and without a JSON tree: the argument object,
// the item list inside its "itemsJson" text, and each item's fields, with each payload kept as the bytes it
// arrived as. It answers only what the strict JSON layer would answer for the same text; anything it is not
// sure of (a malformed or unusual text, a field of the wrong kind, a key given twice, an escaped key) makes it
// answer none, and the caller reads the text the strict way, which also gives the error texts.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace items_scan {

// The named arguments of a save: the session id and the item list text, both unescaped.
struct ReplaceArgs {
  std::string session_id;
  std::string items_json;
};

// The arguments of `body` when it is an object with string members "sessionId" and "itemsJson" (other
// members are allowed and skipped); none otherwise.
std::optional<ReplaceArgs> scan_replace_args(std::string_view body);

// One item as the page sends it.
struct Item {
  std::int64_t sort_index = 0;
  std::string item_id;
  std::string kind;
  // The payload's text: a string payload unescaped, any other payload exactly as it arrived. It points into the
  // scanned text, or into ScannedItems::unescaped for a string payload that held escapes.
  std::string_view payload_text;
  bool payload_is_string = false;
  // For a "message" item with an object payload: whether its top-level "role" is the string "user".
  bool role_is_user = false;
  // createdAt (else created_at): epoch milliseconds, or a non-empty text; neither when absent or unusable.
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::string> created_at_text;
};

// The items of a list, and the unescaped texts of string payloads with escapes, which their items point into (a
// deque, so that they stay in place as it grows and when it is moved).
struct ScannedItems {
  std::vector<Item> items;
  std::deque<std::string> unescaped;
};

// The items of `items_json` when it is an array of well-formed items; none otherwise. The payload texts point
// into `items_json`, which must outlive the answer.
std::optional<ScannedItems> scan_items(std::string_view items_json);

}  // namespace items_scan
