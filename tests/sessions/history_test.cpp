// Message history: reading items, the stored envelope, replace and append, and task snapshots.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/json_read.h"
#include "db/time.h"
#include "sessions/db_commands.h"
#include "sessions/store_fixture.h"

namespace {

using namespace sessions_test;
using namespace db_commands;

// An item lacking several fields is answered with the first missing one, sortIndex before the
// rest: `[1]` has none of them and reports sortIndex. The index must be a JSON integer that fits
// in 64 signed bits, so 1.5, "1" and null are refused, and so is 9223372036854775808, one past the
// largest.
TEST(HistoryItem, FieldErrorsComeInOrder) {
  struct Case {
    const char* item;
    const char* error;
  };
  for (const auto& [item, error] : std::initializer_list<Case>{
           {R"([1])", "item missing sortIndex"},
           {R"({"itemId":"a","kind":"message","payloadJson":"x"})", "item missing sortIndex"},
           {R"({"sortIndex":1.5,"itemId":"a","kind":"k","payloadJson":"x"})", "item missing sortIndex"},
           {R"({"sortIndex":"1","itemId":"a","kind":"k","payloadJson":"x"})", "item missing sortIndex"},
           {R"({"sortIndex":null,"itemId":"a","kind":"k","payloadJson":"x"})", "item missing sortIndex"},
           // The camelCase key is present, so its snake_case twin is not consulted.
           {R"({"sortIndex":null,"sort_index":1,"itemId":"a","kind":"k","payloadJson":"x"})",
            "item missing sortIndex"},
           {R"({"sortIndex":9223372036854775808,"itemId":"a","kind":"k","payloadJson":"x"})",
            "item missing sortIndex"},
           {R"({"sortIndex":0,"itemId":5,"kind":"k","payloadJson":"x"})", "item missing itemId"},
           {R"({"sortIndex":0,"itemId":"a","payloadJson":"x"})", "item missing kind"},
           {R"({"sortIndex":0,"itemId":"a","kind":"k"})", "item missing payloadJson"},
       }) {
    auto fields = parse_item_fields(json::parse(item));
    // ASSERT rather than EXPECT, because the next line calls error(), which needs a result that
    // failed.
    ASSERT_FALSE(fields) << item;
    EXPECT_EQ(fields.error(), error) << item;
  }
}

// A payload given as a JSON string is taken as its contents, valid JSON or not. Other values
// become compact JSON text with sorted keys, so `{"b":1,"a":"é"}` turns into `{"a":"é","b":1}`. A
// payload of null is present and becomes the text "null", unlike a missing key, which is an error.
// A negative index is accepted.
TEST(HistoryItem, PayloadTextAndSnakeCaseKeys) {
  struct Case {
    const char* item;
    const char* item_id;
    const char* payload_text;
  };
  for (const auto& [item, item_id, payload_text] : std::initializer_list<Case>{
           {R"({"sort_index":-3,"item_id":"i1","kind":"k","payload_json":"not json"})", "i1", "not json"},
           {R"({"sortIndex":0,"itemId":"i2","kind":"k","payloadJson":{"b":1,"a":"é"}})", "i2",
            R"({"a":"é","b":1})"},
           {R"({"sortIndex":0,"itemId":"i3","kind":"k","payloadJson":[1, null, true]})", "i3", "[1,null,true]"},
           {R"({"sortIndex":0,"itemId":"i4","kind":"k","payloadJson":null})", "i4", "null"},
       }) {
    auto fields = parse_item_fields(json::parse(item));
    ASSERT_TRUE(fields) << item << ": " << fields.error();
    EXPECT_EQ(fields->item_id, item_id);
    EXPECT_EQ(fields->payload_text, payload_text);
  }
}

// The kind is weighed before the payload: outside the exact, case-sensitive "message" the role is
// "system", even when the payload says "user". Within "message" just the exact role "user" gives
// "user"; "User", a missing role and text that is not JSON fall back to "assistant".
TEST(HistoryItem, RoleFromKindAndPayload) {
  struct Case {
    const char* kind;
    const char* payload;
    const char* role;
  };
  for (const auto& [kind, payload, role] : std::initializer_list<Case>{
           {"message", R"({"role":"user","text":"hi"})", "user"},
           {"message", R"({"role":"User"})", "assistant"},
           {"message", R"({"role":"assistant"})", "assistant"},
           {"message", R"({"text":"no role"})", "assistant"},
           {"message", "not json", "assistant"},
           {"tool", R"({"role":"user"})", "system"},
           {"Message", R"({"role":"user"})", "system"},
       }) {
    EXPECT_EQ(role_for(kind, payload), role) << kind << " " << payload;
  }
}

// The limit is 512 code points, not bytes, and the ellipsis is added only when something was cut.
// 512 letters pass unchanged, and so do 300 two-byte characters, although they take 600 bytes.
TEST(HistoryItem, PreviewCountsCodePoints) {
  EXPECT_EQ(content_preview(std::string(600, 'a')), std::string(512, 'a') + "…");
  EXPECT_EQ(content_preview(std::string(512, 'a')), std::string(512, 'a'));
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "é";
  EXPECT_EQ(content_preview(two_byte), two_byte);
  std::string long_two_byte;
  for (int i = 0; i < 513; ++i) long_two_byte += "é";
  // 513 characters of two bytes are one too many; the first 512 take 1024 bytes, so a cut counted
  // in bytes would keep half of them.
  EXPECT_EQ(content_preview(long_two_byte), long_two_byte.substr(0, 1024) + "…");
  // ASCII is counted eight bytes at a time: a two-byte character at every place before, at and after the cut,
  // alone in ASCII or starting a run of them.
  for (std::size_t ascii = 490; ascii <= 520; ++ascii) {
    std::string lone = std::string(ascii, 'a') + "é" + std::string(40, 'b');
    // With 511 letters the two-byte character is the 512th code point and is kept, which makes 511
    // + 2 = 513 bytes. With 512 letters it is the 513th and falls away, leaving 512 bytes.
    EXPECT_EQ(content_preview(lone), lone.substr(0, ascii < 512 ? 513 : 512) + "…") << ascii;
    std::string run(ascii, 'a');
    for (int i = 0; i < 30; ++i) run += "é";
    // The kept part is the letters plus two bytes for each place left up to 512. For 490 letters
    // that is 22 characters of the run, so 490 + 44 = 534 bytes. Even there the text has 520 code
    // points, so the ellipsis is expected throughout.
    EXPECT_EQ(content_preview(run), run.substr(0, ascii < 512 ? ascii + 2 * (512 - ascii) : 512) + "…") << ascii;
  }
}

// Reading must not fail on odd stored text. An id that is not a string reads as empty, and a
// missing or non-string kind reads as "system" here. When there is no payload key, the whole
// parsed value stands in as the payload, and text that is not JSON becomes a string payload.
TEST(HistoryItem, EnvelopeReadsBackWithFallbacks) {
  EXPECT_EQ(envelope_full_message("i", "message", R"({"a":1})"),
            R"({"itemId":"i","kind":"message","payloadJson":"{\"a\":1}"})");
  struct Case {
    const char* full_message;
    const char* item_id;
    const char* kind;
    // Held as a JSON value so that the comparison tells types apart: the string "plain" and an
    // object are different answers, where comparing dumped text would blur how the payload was
    // read.
    json payload;
  };
  for (const auto& [full_message, item_id, kind, payload] : std::initializer_list<Case>{
           {R"({"itemId":"i","kind":"tool","payloadJson":"{\"a\":1}"})", "i", "tool", json{{"a", 1}}},
           {R"({"item_id":"i","kind":"tool","payload_json":"plain"})", "i", "tool", "plain"},
           {R"({"itemId":7,"kind":3,"payloadJson":{"x":true}})", "", "system", json{{"x", true}}},
           {"not json {", "", "system", "not json {"},
           {"[1,2]", "", "system", json::array({1, 2})},
           {R"({"itemId":"i","kind":"k"})", "i", "k", json{{"itemId", "i"}, {"kind", "k"}}},
       }) {
    auto envelope = envelope_from_full_message("system", full_message);
    EXPECT_EQ(envelope.item_id, item_id) << full_message;
    EXPECT_EQ(envelope.kind, kind) << full_message;
    EXPECT_EQ(envelope.payload, payload) << full_message;
  }
}

// With payload_is_json set, the payload's text goes into the envelope unescaped; otherwise the
// result equals envelope_full_message, with the payload as an escaped string. Ids and kinds with
// quotes, backslashes, a newline and a control character check that the surrounding fields are
// still escaped.
TEST(HistoryItem, StoredFormKeepsAJsonPayloadAsItsText) {
  struct Case {
    const char* item_id;
    const char* kind;
    const char* payload_text;
    bool payload_is_json;
  };
  for (const auto& [item_id, kind, payload_text, payload_is_json] : std::initializer_list<Case>{
           {"plain", "message", R"({"b": 1, "a":[true,null]})", true},
           {"q\"uote\\d", "ki\nnd", "[1,2.5]", true},
           {"é", "k\x7f", "null", true},
           {"s", "tool", R"({"looks":"like json"})", false},
           {"s", "tool", "not json", false},
       }) {
    ItemFields fields{.item_id = item_id, .kind = kind, .sort_index = 0, .payload_text = payload_text, .role = "",
                      .payload_is_json = payload_is_json};
    const std::string stored = stored_full_message(fields);
    if (payload_is_json) {
      // Searches for the exact text, spaces and key order included: `{"b": 1, "a":[true,null]}`
      // would not be found if the payload had been parsed and dumped again, since that sorts the
      // keys and drops the spaces.
      EXPECT_NE(stored.find(payload_text), std::string::npos) << stored;
    } else {
      EXPECT_EQ(stored, envelope_full_message(item_id, kind, payload_text));
    }
    auto envelope = envelope_from_full_message("system", stored);
    EXPECT_EQ(envelope.item_id, item_id) << stored;
    EXPECT_EQ(envelope.kind, kind) << stored;
    // Reading parses string payloads too, so the flag does not survive the round trip: the string
    // `{"looks":"like json"}` comes back as an object, and "not json" stays a string.
    auto payload = json_read::parse(payload_text);
    EXPECT_EQ(envelope.payload, payload ? *payload : json(payload_text)) << stored;
  }
}

// The helpers build the JSON the commands take from short descriptions and read the result back
// two ways: through the messages command, as a page would see it, and through SQL, to see which
// rows were kept or rewritten.
class History : public Store {
 protected:
  // The payload is a JSON value, so passing text makes a string payload and passing an object
  // makes a structured one. A null created_at leaves the key out altogether, which makes the save
  // take its key from the clock; a number or a string is passed on as it is.
  std::string item(int sort_index, const std::string& id, const std::string& kind = "message",
                   json payload = json{{"role", "assistant"}, {"text", "t"}}, json created_at = nullptr) {
    json out = {{"sortIndex", sort_index}, {"itemId", id}, {"kind", kind}, {"payloadJson", std::move(payload)}};
    if (!created_at.is_null()) out["createdAt"] = std::move(created_at);
    return out.dump();
  }

  // The explicit vector selects the overload below; handing `list` on unchanged would call this
  // function again.
  std::string items(std::initializer_list<std::string> list) { return items(std::vector<std::string>(list)); }
  std::string items(const std::vector<std::string>& list) {
    std::string out = "[";
    // `out` is longer than its opening bracket once an item has been added, so the first item gets
    // no comma and an empty list gives "[]".
    for (const auto& one : list) out += (out.size() > 1 ? "," : "") + one;
    return out + "]";
  }

  // A thread written as words: "a b=2 c@2024-01-01 00:00:05" is item a, item b whose text is "2", and item c
  // with its own time (the time runs to the end of the word list, so it comes last).
  std::string thread(const std::string& words) {
    std::vector<std::string> list;
    std::size_t at = words.find('@');
    std::string given = at == std::string::npos ? "" : words.substr(at + 1);
    // When there is no '@', `at` is npos and substr takes the whole string. With one, the space
    // inside the time never reaches the word loop.
    std::istringstream in(words.substr(0, at));
    for (std::string word; in >> word;) {
      std::size_t eq = word.find('=');
      std::string id = word.substr(0, eq);
      std::string text = eq == std::string::npos ? "t" : word.substr(eq + 1);
      int position = static_cast<int>(list.size());
      // The last two digits of the given time are replaced by 10 plus the position, so under
      // "2024-01-01 00:00:00" the third item gets "2024-01-01 00:00:12". When a time is given, all
      // items of the thread get one. Starting at 10 keeps the seconds two digits wide in these
      // short threads, so that text order is also item order.
      json time = given.empty() ? json(nullptr) : json(given.substr(0, 17) + std::to_string(10 + position));
      // sortIndex is the position in the word list, so an item that moves differs from its earlier
      // self even when its id and text are the same.
      list.push_back(item(position, id, "message", json{{"role", "assistant"}, {"text", text}}, time));
    }
    return items(list);
  }

  // The stored thread as the page reads it; without the keys made from the clock unless `with_times`.
  json read_thread(const std::string& session, bool with_times) {
    json entries = ok(db_session_messages(db_path, session));
    if (!with_times) {
      for (auto& entry : entries) entry.erase("createdAt");
    }
    return entries;
  }

  // rowid of each stored row of the session, in key order.
  std::vector<std::string> rowids(const std::string& session) {
    // A row left alone keeps its rowid, while one deleted and inserted again usually gets another,
    // so comparing two of these lists shows which rows a save rewrote. The order follows the keys,
    // which makes the list index the item's position.
    std::vector<std::string> out;
    for (const auto& row : rows("SELECT rowid FROM session_messages WHERE session_id = '" + session +
                                "' ORDER BY created_at")) {
      out.push_back(*row[0]);
    }
    return out;
  }

  // Goes through the command rather than the table, so for a session that belongs to a task it
  // shows the ids in the task's snapshot.
  std::vector<std::string> stored_item_ids(const std::string& session) {
    std::vector<std::string> ids;
    for (const auto& entry : ok(db_session_messages(db_path, session))) ids.push_back(entry["itemId"]);
    return ids;
  }
};

// The order of the array counts, not the sortIndex values sent: 7, 3 and 9 come back as 0, 1 and
// 2, with a, b and c in the order given.
TEST_F(History, ReplaceWithoutTimesStoresRisingSecondsAndReadsBackInOrder) {
  std::string before = db::time::utc_display_timestamp();
  ok(db_session_messages_replace(db_path, "s1", items({item(7, "a"), item(3, "b"), item(9, "c")})));
  auto keys = rows("SELECT created_at FROM session_messages WHERE session_id = 's1' ORDER BY created_at");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_GE(*keys[0][0], before);
  // The first key is the clock's second at the save and the others follow one second apart, so the
  // third is two seconds on. The clock is read again here, after the save, which can only move the
  // bound later.
  EXPECT_LE(*keys[2][0], db::time::utc_display_timestamp_plus_seconds(2));
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(*keys[i - 1][0], *keys[i][0]);

  json entries = ok(db_session_messages(db_path, "s1"));
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["sortIndex"], i);
    EXPECT_EQ(entries[i]["itemId"], std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(entries[i]["createdAt"], *keys[i][0]);
  }
  // Keys of an entry, in the order they are answered.
  std::vector<std::string> keys_of_entry;
  for (const auto& [key, value] : entries[0].items()) keys_of_entry.push_back(key);
  EXPECT_EQ(keys_of_entry, (std::vector<std::string>{"createdAt", "itemId", "kind", "payloadJson", "sortIndex"}));
}

// A replace is all or nothing. The bad item comes third, after two good ones, and the repeated
// time shows up only when the second row is inserted, so a replace that had already cleared the
// old rows would be caught here.
TEST_F(History, FailedReplaceKeepsTheStoredHistory) {
  ok(db_session_messages_replace(db_path, "s1", items({item(0, "old1"), item(1, "old2")})));
  json bad_third = {{"sortIndex", 2}, {"itemId", "c"}, {"payloadJson", "x"}};
  struct Case {
    std::string items_json;
    std::string error_prefix;
  };
  for (const auto& [items_json, error_prefix] : std::vector<Case>{
           {items({item(0, "a"), item(1, "b"), bad_third.dump()}), "item missing kind"},
           {items({item(0, "a", "k", "x", "2024-01-01 00:00:00"), item(1, "b", "k", "y", "2024-01-01 00:00:00")}),
            "UNIQUE constraint failed"},
           {"{}", "items_json: "},
           {"[1,", "items_json: "},
       }) {
    auto replaced = db_session_messages_replace(db_path, "s1", items_json);
    ASSERT_FALSE(replaced) << items_json;
    // rfind with position 0 tests whether the error starts with the prefix. The remainder is the
    // library's own wording and is left unchecked.
    EXPECT_EQ(replaced.error().rfind(error_prefix, 0), 0u) << replaced.error();
    EXPECT_EQ(stored_item_ids("s1"), (std::vector<std::string>{"old1", "old2"})) << items_json;
  }
}

TEST_F(History, EmptyReplaceClearsTheHistoryAndTouchesTheSession) {
  exec("INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', '2000-01-01 00:00:00', "
       "'2000-01-01 00:00:00')");
  ok(db_session_messages_replace(db_path, "s1", items({item(0, "a")})));
  // Set back again because the save just before may have moved the time itself; the check below
  // must see the change made by the empty replace.
  exec("UPDATE sessions SET updated_at = '2000-01-01 00:00:00'");
  ok(db_session_messages_replace(db_path, "s1", "[]"));
  EXPECT_TRUE(stored_item_ids("s1").empty());
  EXPECT_NE(scalar("SELECT updated_at FROM sessions WHERE id = 's1'"), "2000-01-01 00:00:00");
}

// Keys are compared as text, so a given time can outrank the place in the array: "late" is sent
// first and read last. The blank one gets a clock key, which falls between 1970 and 2030.
TEST_F(History, GivenTimesDecideTheKey) {
  // 1999 ms is still the first second; "" counts as no time at all.
  ok(db_session_messages_replace(db_path, "s1",
                                 items({item(0, "late", "k", "x", "2030-01-01 00:00:00"),
                                        item(1, "ms", "k", "x", 1999), item(2, "blank", "k", "x", "")})));
  auto stored = rows("SELECT created_at, full_message FROM session_messages ORDER BY created_at", 2);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(*stored[0][0], "1970-01-01 00:00:01");
  EXPECT_EQ(*stored[2][0], "2030-01-01 00:00:00");
  EXPECT_EQ(stored_item_ids("s1"), (std::vector<std::string>{"ms", "blank", "late"}));
}

// Appending at a time that is already taken replaces the row, so "second" is all that remains.
// This differs from a replace, where two items with the same time make the whole save fail.
TEST_F(History, AppendKeysSortAfterTheBareSecondAndOverwriteEqualKeys) {
  ok(db_session_message_append(db_path, "s1", item(0, "first", "k", "x", "2024-01-01 00:00:00")));
  ok(db_session_message_append(db_path, "s1", item(0, "second", "k", "y", "2024-01-01 00:00:00")));
  EXPECT_EQ(stored_item_ids("s1"), (std::vector<std::string>{"second"}));

  ok(db_session_message_append(db_path, "s2", item(0, "generated")));
  auto key = scalar("SELECT created_at FROM session_messages WHERE session_id = 's2'");
  ASSERT_TRUE(key);
  // "YYYY-MM-DD HH:MM:SS#" and the nanoseconds since the epoch.
  ASSERT_EQ(key->size(), 39u) << *key;
  EXPECT_EQ(key->at(19), '#') << *key;
  EXPECT_EQ(key->find_first_not_of("0123456789", 20), std::string::npos) << *key;
  // A key that extends the bare second sorts after it, so an appended message follows a row saved
  // under that same second.
  EXPECT_GT(*key, key->substr(0, 19));
  // Raises the last digit of the seconds by one to get an upper bound: a key starting with "…:05#"
  // must sort before "…:06". A 9 becomes ':', the next character in ASCII, so the bound holds
  // there as well.
  EXPECT_LT(*key, key->substr(0, 18) + std::string(1, static_cast<char>(key->at(18) + 1)));

  auto bad = db_session_message_append(db_path, "s1", "{oops");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("item_json: ", 0), 0u);
}

// Three columns come from one item: the role from kind and payload, the preview from the payload's
// text, and the envelope with the payload in full.
TEST_F(History, StoredRowsCarryRolePreviewAndEnvelope) {
  std::string long_text(600, 'z');
  ok(db_session_messages_replace(
      db_path, "s1",
      items({item(0, "u", "message", json{{"text", "hi"}, {"role", "user"}}), item(1, "t", "tool", long_text)})));
  auto stored = rows("SELECT role, content, full_message FROM session_messages ORDER BY created_at", 3);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0][0], "user");
  EXPECT_EQ(stored[0][1], R"({"role":"user","text":"hi"})");
  // A payload that is not a string is kept as the JSON text it came as; a string payload is escaped.
  EXPECT_EQ(stored[0][2], R"({"itemId":"u","kind":"message","payloadJson":{"role":"user","text":"hi"}})");
  EXPECT_EQ(stored[1][2], R"({"itemId":"t","kind":"tool","payloadJson":")" + long_text + R"("})");
  EXPECT_EQ(stored[1][0], "system");
  EXPECT_EQ(stored[1][1], std::string(512, 'z') + "…");

  json entries = ok(db_session_messages(db_path, "s1"));
  EXPECT_EQ(entries[0]["payloadJson"], (json{{"role", "user"}, {"text", "hi"}}));
  // The preview column was cut at 512 characters, but reading takes the payload from the envelope,
  // so all 600 come back.
  EXPECT_EQ(entries[1]["payloadJson"], long_text);
}

// Whatever rows the earlier saves left behind, the last save must read the same as if its thread
// had been stored into an empty session. Ids need not be unique, so rows cannot be matched by id
// alone: "a a b" followed by "a b a" has to work too.
TEST_F(History, PartialSavesStoreWhatOneFullSaveStores) {
  struct Case {
    const char* name;
    std::vector<std::string> saves;  // in order; the last is the thread a single save stores
  };
  const std::vector<Case> cases = {
      {"add at the end", {"a b", "a b c", "a b c d e"}},
      {"change the last", {"a b c", "a b c=more", "a b c=even-more"}},
      {"change the middle", {"a b c", "a b=2 c"}},
      {"remove the middle", {"a b c", "a c"}},
      {"remove the last", {"a b c", "a b"}},
      {"reorder", {"a b c", "c a b"}},
      {"insert at the front", {"b c", "a b c"}},
      {"duplicate ids", {"a a b", "a a b c", "a b a"}},
      {"clear", {"a b", ""}},
      {"from nothing", {"", "a"}},
      {"own times: add", {"a b@2024-01-01 00:00:00", "a b c@2024-01-01 00:00:00"}},
      {"own times: change and remove", {"a b c@2024-01-01 00:00:00", "a b=2@2024-01-01 00:00:00"}},
      {"own times: reorder", {"a b c@2024-01-01 00:00:00", "c b a@2024-01-01 00:00:00"}},
      {"own times, then clock times", {"a b@2024-01-01 00:00:00", "a b c"}},
      {"clock times, then own times", {"a b c", "a b@2024-01-01 00:00:00"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string partial = "partial-" + std::to_string(i);
    // The index in the names gives each case two sessions of its own, so no case starts from
    // another's rows.
    const std::string full = "full-" + std::to_string(i);
    for (const auto& save : c.saves) ok(db_session_messages_replace(db_path, partial, thread(save)));
    ok(db_session_messages_replace(db_path, full, thread(c.saves.back())));
    // Keys made from the clock differ between two saves; times given by the items must match exactly.
    const bool own_times = c.saves.back().find('@') != std::string::npos;
    EXPECT_EQ(read_thread(partial, own_times), read_thread(full, own_times));
  }
}

// Saving an unchanged thread must keep its rows even though the clock may have moved on since:
// without given times, the kept rows keep their old keys instead of getting new ones.
TEST_F(History, ASaveWritesOnlyTheItemsThatChanged) {
  ok(db_session_messages_replace(db_path, "s1", thread("a b c")));
  auto before = rowids("s1");
  ok(db_session_messages_replace(db_path, "s1", thread("a b c")));
  EXPECT_EQ(rowids("s1"), before);
  ok(db_session_messages_replace(db_path, "s1", thread("a b c=2 d")));
  auto after = rowids("s1");
  // Just the first two rowids are compared. The changed row was the one with the highest rowid,
  // and SQLite may hand that number out again once the row is deleted, so its rowid proves
  // nothing.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);

  ok(db_session_messages_replace(db_path, "s2", thread("a b c@2024-01-01 00:00:00")));
  before = rowids("s2");
  ok(db_session_messages_replace(db_path, "s2", thread("a b=2 c@2024-01-01 00:00:00")));
  after = rowids("s2");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  // Here the number can be relied on to change: the row for c still holds the highest rowid while
  // b is rewritten, so b's new row gets a higher one.
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
}

// The changes the page sends after a save of `before` when the thread is now `after` (both as words, see
// thread()): the items whose id or text differ at their position, and the new ones.
struct Changes {
  std::string items_json;
  std::uint32_t count = 0;
  // The length the sender believes is stored. The update is refused when the table disagrees,
  // since positions would then point at other rows.
  std::uint32_t stored_count = 0;
};
// Removal has no entry of its own; it shows in the counts. From "a b c" to "a b" the array is
// empty with count 2 and stored_count 3. From "a b c d" to "a c d", c and d have moved up, so both
// are sent for positions 1 and 2 and the last row is dropped.
Changes changes_between(const json& before, const json& after) {
  json changed = json::array();
  for (std::size_t i = 0; i < after.size(); ++i) {
    // The size test has to come first, because indexing a const JSON array past its end is
    // undefined.
    if (i >= before.size() || before[i] != after[i]) changed.push_back(after[i]);
  }
  return {changed.dump(), static_cast<std::uint32_t>(after.size()), static_cast<std::uint32_t>(before.size())};
}

// The same change goes through two routes, an update of the stored thread and a full save into
// another session, and both must read alike. The update must also leave the unchanged rows in
// place, which a full rewrite would fail.
TEST_F(History, AnUpdateStoresWhatAFullSaveStoresAndKeepsTheRowsThatDidNotChange) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"add at the end", "a b", "a b c d"},
      {"change the middle", "a b c", "a b=2 c"},
      {"change and add", "a b c", "a b c=2 d"},
      {"remove the last", "a b c", "a b"},
      {"remove the middle", "a b c d", "a c d"},
      {"reorder", "a b c", "c a b"},
      {"clear", "a b", ""},
      {"from nothing", "", "a b"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string updated = "updated-" + std::to_string(i);
    const std::string full = "full-" + std::to_string(i);
    ok(db_session_messages_replace(db_path, updated, thread(c.before)));
    // Taken before the update, as the rowids cannot be recovered once rows have been rewritten.
    const auto rowids_before = rowids(updated);
    const json before = json::parse(thread(c.before));
    const json after = json::parse(thread(c.after));
    const Changes sent = changes_between(before, after);
    ok(db_session_messages_update(db_path, updated, sent.items_json, sent.count, sent.stored_count));
    ok(db_session_messages_replace(db_path, full, thread(c.after)));
    EXPECT_EQ(read_thread(updated, false), read_thread(full, false));
    // Rows at positions that did not change are the same rows, still in order under their keys.
    const auto rowids_after = rowids(updated);
    ASSERT_EQ(rowids_after.size(), after.size());
    // Runs over the positions that both threads have; beyond the shorter one there is no pair of
    // rows to compare.
    for (std::size_t position = 0; position < std::min(before.size(), after.size()); ++position) {
      if (before[position] == after[position]) EXPECT_EQ(rowids_after[position], rowids_before[position]) << position;
    }
  }
}

TEST_F(History, ARefusedUpdateLeavesTheStoredThreadAsItWas) {
  // Reads the key along with the three text columns, so a refused update that merely gave a row a
  // new key would show up too.
  const auto stored_rows = [&](const std::string& session) {
    return rows("SELECT created_at, role, content, full_message FROM session_messages WHERE session_id = '" + session +
                    "' ORDER BY created_at",
                4);
  };
  struct Case {
    const char* name;
    std::string items_json;
    // `count` is the thread's length after the update and `stored_count` its length before.
    // Positions from stored_count up to count are new and must all be sent: with 4 and 2, items 2
    // and 3 are needed, and sending only 2 is refused for 3.
    std::uint32_t count, stored_count;
    std::string error;
  };
  const std::string c = item(2, "c");
  const std::vector<Case> cases = {
      {"stored count differs", items({c}), 3, 3, std::string(kStaleHistoryError)},
      {"a new item is missing", items({c}), 4, 2, "the new item at sortIndex 3 is missing"},
      {"position past the count", items({item(5, "x")}), 3, 2, "sortIndex 5 is outside the thread's 3 items"},
      {"position given twice", items({c, item(2, "d")}), 3, 2, "sortIndex 2 is given twice"},
      {"own time", items({item(2, "c", "message", json{{"text", "t"}}, "2024-01-01 00:00:00")}), 3, 2,
       "a partial save takes no createdAt: it keeps the stored rows' keys"},
      {"unreadable item", items({R"({"sortIndex":2,"itemId":"c","payloadJson":"x"})"}), 3, 2, "item missing kind"},
  };
  // Stored once, before the loop: a refusal leaves the rows alone, so all cases start from the
  // same two rows.
  ok(db_session_messages_replace(db_path, "s1", thread("a b")));
  const auto kept = stored_rows("s1");
  for (const Case& one : cases) {
    auto updated = db_session_messages_update(db_path, "s1", one.items_json, one.count, one.stored_count);
    ASSERT_FALSE(updated) << one.name;
    EXPECT_EQ(updated.error(), one.error) << one.name;
    EXPECT_EQ(stored_rows("s1"), kept) << one.name;
  }

  // Kept rows whose keys sort after the clock (given times in the future): a new row could not follow them.
  ok(db_session_messages_replace(db_path, "s2", thread("a b@2999-01-01 00:00:00")));
  const auto future = stored_rows("s2");
  // Both counts are right here, so the refusal comes from the keys alone. The kept rows lie in the
  // year 2999, and a clock key for position 2 would sort ahead of them and break the order.
  auto refused = db_session_messages_update(db_path, "s2", items({c}), 3, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kStaleHistoryError);
  EXPECT_EQ(stored_rows("s2"), future);
  // The whole thread is still taken, as the page sends it next.
  ok(db_session_messages_replace(db_path, "s2", thread("a b c")));
  EXPECT_EQ(stored_item_ids("s2"), (std::vector<std::string>{"a", "b", "c"}));
}

// Saves in a row know the thread's length from the save before; a write by anyone else in between must still
// send the page back to a full save instead of applying its changes to rows it never saw.
TEST_F(History, AnUpdateAfterAnotherWritersChangeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> other_write;
  };
  const std::vector<Case> cases = {
      {"another connection adds a row",
       [&](const std::string& session) {
         // The row is keyed in the year 2000, so it sorts before the others and would shift all
         // positions by one.
         exec("INSERT INTO session_messages (session_id, role, content, created_at, full_message) VALUES ('" +
              session + "', 'user', 'x', '2000-01-01 00:00:00', '{}')");
       }},
      {"another connection removes a row",
       [&](const std::string& session) {
         exec("DELETE FROM session_messages WHERE rowid = (SELECT min(rowid) FROM session_messages WHERE "
              "session_id = '" + session + "')");
       }},
      {"an append through its own command",
       [&](const std::string& session) { ok(db_session_message_append(db_path, session, item(9, "z"))); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string session = "other-" + std::to_string(i);
    ok(db_session_messages_replace(db_path, session, thread("a b")));
    ok(db_session_messages_update(db_path, session, items({item(2, "c")}), 3, 2));
    ok(db_session_messages_update(db_path, session, items({item(3, "d")}), 4, 3));
    cases[i].other_write(session);
    // Read after the other write, since the refused update must leave that writer's change in
    // place as well.
    const auto written = rowids(session);
    // The sender still counts four stored rows, while the table now holds five after an added row
    // or an append, or three after the removal.
    auto refused = db_session_messages_update(db_path, session, items({item(4, "e")}), 5, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kStaleHistoryError);
    EXPECT_EQ(rowids(session), written);
    // The full save the page sends next is taken, and saves in a row go on from it.
    ok(db_session_messages_replace(db_path, session, thread("a b c d e")));
    ok(db_session_messages_update(db_path, session, items({item(5, "f")}), 6, 5));
    EXPECT_EQ(stored_item_ids(session), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  }
}

// A stored row is kept only when its role, preview and envelope are each what the save would write.
TEST_F(History, ASaveRewritesARowWhoseStoredTextsDiffer) {
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "\xc3\xa9";  // past the preview's 512 code points
  const std::string saved = items({item(0, "u", "message", json{{"role", "user"}, {"text", long_text}}),
                                   item(1, "s", "tool", "a string payload"), item(2, "a")});
  const std::string query = "SELECT role, content, full_message FROM session_messages WHERE session_id = 's' "
                            "ORDER BY created_at";
  for (const char* column : {"role", "content", "full_message"}) {
    for (const char* which : {"0", "1"}) {
      SCOPED_TRACE(std::string(column) + " of row " + which);
      exec("DELETE FROM session_messages");
      ok(db_session_messages_replace(db_path, "s", saved));
      const auto written = rows(query, 3);
      // Cuts one character off the end, turning "user" into "use": a near match that a comparison
      // by prefix could miss. SQLite counts characters here, not bytes, so the preview loses its
      // whole ellipsis.
      exec(std::string("UPDATE session_messages SET ") + column + " = substr(" + column + ", 1, length(" + column +
           ") - 1) WHERE rowid = (SELECT rowid FROM session_messages ORDER BY created_at LIMIT 1 OFFSET " + which +
           ")");
      // Makes sure the damage took effect; otherwise the last comparison would pass without
      // proving anything.
      ASSERT_NE(rows(query, 3), written);
      ok(db_session_messages_replace(db_path, "s", saved));
      EXPECT_EQ(rows(query, 3), written);
    }
  }
}

TEST_F(History, RowsOfTheEarlierFormReadBackAlike) {
  // The earlier form: the payload's text escaped into a string inside the envelope.
  exec(R"sql(INSERT INTO session_messages (session_id, role, content, created_at, full_message) VALUES
    ('old', 'user', 'p', '2024-01-01 00:00:01',
     '{"itemId":"u","kind":"message","payloadJson":"{\"text\":\"say \\\"hi\\\"\",\"role\":\"user\",\"n\":[1,2.5]}"}'),
    ('old', 'system', 'p', '2024-01-01 00:00:02', '{"itemId":"t","kind":"tool","payloadJson":"plain text"}'),
    ('old', 'system', 'p', '2024-01-01 00:00:03', '{"itemId":"x","kind":"tool","payloadJson":"null"}'))sql");
  // The times equal those of the old rows, so createdAt can be compared along with the rest. The
  // null payload is the counterpart of the old string "null", which reads back as JSON null.
  const std::string same_items =
      items({item(0, "u", "message", json{{"text", "say \"hi\""}, {"role", "user"}, {"n", {1, 2.5}}},
                  "2024-01-01 00:00:01"),
             item(1, "t", "tool", "plain text", "2024-01-01 00:00:02"),
             item(2, "x", "tool", nullptr, "2024-01-01 00:00:03")});
  ok(db_session_messages_replace(db_path, "new", same_items));
  const json old_thread = read_thread("old", true);
  ASSERT_EQ(old_thread.size(), 3u);
  EXPECT_EQ(old_thread, read_thread("new", true));
  // Two layers of escaping are undone, that of the envelope's string and that of the payload's own
  // text, leaving plain quotes.
  EXPECT_EQ(old_thread[0]["payloadJson"]["text"], "say \"hi\"");

  // Saving the same items over rows of the earlier form leaves the thread as it reads.
  ok(db_session_messages_replace(db_path, "old", same_items));
  EXPECT_EQ(read_thread("old", true), old_thread);
}

// The expected text is not written out: a plain insert over a separate connection breaks the same
// constraint, and the command must report exactly what the library says there. Equal times clash
// only within one session, as the other tests store the same times in several.
TEST_F(History, ADuplicateKeyFailsWithTheLibrarysText) {
  exec("INSERT INTO session_messages (session_id, role, content, created_at, full_message) VALUES "
       "('s', 'r', 'c', 'k', 'f')");
  auto conn = connect();
  auto twice = conn.exec("INSERT INTO session_messages (session_id, role, content, created_at, full_message) VALUES "
                         "('s', 'r', 'c', 'k', 'f')");
  // The error text is read further down, so the second insert must really have failed.
  ASSERT_FALSE(twice);
  auto replaced = db_session_messages_replace(
      db_path, "s1", items({item(0, "a", "k", "x", "2024-01-01 00:00:00"), item(1, "b", "k", "y", "2024-01-01 00:00:00")}));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), twice.error());
}

TEST_F(History, TaskSessionsReadFromTheTaskSnapshot) {
  // The two sessions belong to the task in different ways: sB names it in its own task_id, while
  // sA's row has no task_id and is tied to it through task_repos.
  exec("INSERT INTO tasks (id, title, status, created_at, updated_at) VALUES ('task_1', 't', 'active', "
       "'2024-01-01 00:00:00', '2024-01-01 00:00:00');"
       "INSERT INTO task_repos (task_id, repo_id, session_id, created_at, updated_at) VALUES ('task_1', 'repo_1', "
       "'sA', '2024-01-01 00:00:00', '2024-01-01 00:00:00');"
       "INSERT INTO sessions (id, created_at, updated_at) VALUES ('sA', '2024-01-01 00:00:00', "
       "'2024-01-01 00:00:00');"
       "INSERT INTO sessions (id, task_id, created_at, updated_at) VALUES ('sB', 'task_1', "
       "'2024-01-01 00:00:00', '2024-01-01 00:00:00');");
  // sA is known to the task only through task_repos: its first replace links it.
  ok(db_session_messages_replace(db_path, "sA",
                                 items({item(0, "a1", "k", "x", "2024-01-01 00:00:01"),
                                        item(1, "a2", "k", "x", "2024-01-01 00:00:03")})));
  EXPECT_EQ(scalar("SELECT task_id FROM sessions WHERE id = 'sA'"), "task_1");
  ok(db_session_message_append(db_path, "sB", item(0, "b1", "k", "x", "2024-01-01 00:00:02")));

  json snapshot = json::parse(*scalar("SELECT messages_json FROM tasks WHERE id = 'task_1'"));
  std::vector<std::string> order;
  for (const auto& entry : snapshot) order.push_back(entry["sessionId"].get<std::string>() + ":" +
                                                     entry["itemId"].get<std::string>());
  // The snapshot merges the messages of both sessions by time, so b1 at second 02 lands between a1
  // at 01 and a2 at 03, although it was stored last.
  EXPECT_EQ(order, (std::vector<std::string>{"sA:a1", "sB:b1", "sA:a2"}));

  json mine = ok(db_session_messages(db_path, "sA"));
  ASSERT_EQ(mine.size(), 2u);
  for (std::size_t i = 0; i < mine.size(); ++i) {
    // Positions are counted within the session: a2 is the third entry of the snapshot but gets
    // sortIndex 1 here.
    EXPECT_EQ(mine[i]["sortIndex"], i);
    EXPECT_EQ(mine[i]["sessionId"], "sA");
  }
  // The snapshot, not the rows, answers for a task's session.
  exec("UPDATE tasks SET messages_json = '[{\"sessionId\":\"sB\",\"itemId\":\"only\"}]'");
  EXPECT_EQ(stored_item_ids("sB"), (std::vector<std::string>{"only"}));
  // The two rows of sA are still in the table; it reads as empty because the snapshot has no entry
  // for it.
  EXPECT_TRUE(stored_item_ids("sA").empty());
}

}  // namespace
