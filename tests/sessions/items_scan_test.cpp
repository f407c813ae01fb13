// The quick scan of a thread save against the strict JSON layer: what it answers must be what the strict
// reading answers, and what it is unsure of it must leave to the strict reading.
#include <gtest/gtest.h>

#include "core/json_read.h"
#include "db/time.h"
#include "sessions/db_commands.h"
#include "sessions/items_scan.h"

namespace {

using json = nlohmann::json;

// The item list text as the page sends it: one JSON text per save.
std::string list(std::initializer_list<std::string_view> items) {
  std::string out = "[";
  for (auto item : items) out += (out.size() > 1 ? "," : "") + std::string(item);
  return out + "]";
}

TEST(ItemsScan, AgreesWithTheStrictReading) {
  for (const std::string& text : std::vector<std::string>{
           list({}),
           "  [ ]  ",
           list({R"({"sortIndex":0,"itemId":"a","kind":"message","payloadJson":{"id":"a","role":"user","text":"hi"}})"}),
           // Key order, white space, snake_case keys and a camelCase key that wins over its twin.
           list({R"( { "payloadJson" : [1, -2.5e+10, true, null, {"x":{}}] , "kind":"tool", "item_id":"b",
                     "sortIndex":-7, "sort_index":"ignored" } )"}),
           list({R"({"sort_index":3,"item_id":"c","kind":"k","payload_json":"plain \"text\" \n é \u00e9 \/"})"}),
           // Roles: the later of two, only a plain "user", only for messages and object payloads.
           list({R"({"sortIndex":0,"itemId":"d","kind":"message","payloadJson":{"role":"user","role":"assistant"}})",
                 R"({"sortIndex":1,"itemId":"e","kind":"message","payloadJson":{"role":"assistant","role":"user"}})",
                 R"({"sortIndex":2,"itemId":"f","kind":"message","payloadJson":{"role":{"x":"user"}}})",
                 R"({"sortIndex":3,"itemId":"g","kind":"message","payloadJson":{"inner":{"role":"user"}}})",
                 R"({"sortIndex":4,"itemId":"h","kind":"message","payloadJson":"{\"role\":\"user\"}"})",
                 R"({"sortIndex":5,"itemId":"i","kind":"tool","payloadJson":{"role":"user"}})",
                 R"({"sortIndex":6,"itemId":"j","kind":"message","payloadJson":[{"role":"user"}]})"}),
           // Times: milliseconds, text, and the values that count as none.
           list({R"({"sortIndex":0,"itemId":"t1","kind":"k","payloadJson":1,"createdAt":1999})",
                 R"({"sortIndex":1,"itemId":"t2","kind":"k","payloadJson":1,"created_at":"2024-01-01 00:00:00"})",
                 R"({"sortIndex":2,"itemId":"t3","kind":"k","payloadJson":1,"createdAt":""})",
                 R"({"sortIndex":3,"itemId":"t4","kind":"k","payloadJson":1,"createdAt":1.5})",
                 R"({"sortIndex":4,"itemId":"t5","kind":"k","payloadJson":1,"createdAt":null,"created_at":5})",
                 R"({"sortIndex":5,"itemId":"t6","kind":"k","payloadJson":1,"createdAt":-1})"}),
           list({R"({"sortIndex":0,"itemId":"\u00e9\ud7ff","kind":"k\tk","payloadJson":"\u0000","extra":{"a":[]}})"}),
       }) {
    SCOPED_TRACE(text);
    auto scanned = items_scan::scan_items(text);
    ASSERT_TRUE(scanned);
    auto strict = db_commands::parse_items_json(text);
    ASSERT_TRUE(strict) << strict.error();
    ASSERT_EQ(scanned->items.size(), strict->size());
    for (std::size_t i = 0; i < scanned->items.size(); ++i) {
      const auto& quick = scanned->items[i];
      const json& item = (*strict)[i];
      auto fields = db_commands::parse_item_fields(item);
      ASSERT_TRUE(fields) << fields.error();
      EXPECT_EQ(quick.sort_index, fields->sort_index);
      EXPECT_EQ(quick.item_id, fields->item_id);
      EXPECT_EQ(quick.kind, fields->kind);
      EXPECT_EQ(!quick.payload_is_string, fields->payload_is_json);
      if (quick.payload_is_string) {
        EXPECT_EQ(quick.payload_text, fields->payload_text);
      } else {
        // Kept as it came; it reads as the same value.
        EXPECT_EQ(json_read::parse(quick.payload_text).value(), json_read::parse(fields->payload_text).value());
      }
      if (fields->kind == "message" && !quick.payload_is_string) {
        EXPECT_EQ(quick.role_is_user, fields->role == "user") << quick.payload_text;
      }
      std::optional<std::string> given;
      if (quick.created_at_ms) given = db::time::ms_to_utc_display_timestamp(*quick.created_at_ms);
      if (quick.created_at_text) given = quick.created_at_text;
      EXPECT_EQ(given, db_commands::given_created_at(item));
    }
  }
}

TEST(ItemsScan, LeavesWhatItIsUnsureOfToTheStrictReading) {
  const std::string good = R"("sortIndex":0,"itemId":"a","kind":"k","payloadJson")";
  for (const std::string& text : std::vector<std::string>{
           "", "{}", "[1]", "[{}]", "[",
           list({"{" + good + ":1}"}) + "x",
           "\xEF\xBB\xBF" + list({}),
           // Fields missing or of the wrong kind: the strict reading names the error.
           list({R"({"itemId":"a","kind":"k","payloadJson":1})"}),
           list({R"({"sortIndex":1.0,"itemId":"a","kind":"k","payloadJson":1})"}),
           list({R"({"sortIndex":9223372036854775808,"itemId":"a","kind":"k","payloadJson":1})"}),
           list({R"({"sortIndex":0,"itemId":5,"kind":"k","payloadJson":1})"}),
           list({R"({"sortIndex":0,"itemId":"a","payloadJson":1})"}),
           list({R"({"sortIndex":0,"itemId":"a","kind":"k"})"}),
           // A key given twice, an escaped key, an escaped role.
           list({"{" + good + R"(:1,"kind":"x"})"}),
           list({"{" + good + R"(:1,"kin\u0064":"x"})"}),
           list({R"({"sortIndex":0,"itemId":"a","kind":"message","payloadJson":{"rol\u0065":"user"}})"}),
           list({R"({"sortIndex":0,"itemId":"a","kind":"message","payloadJson":{"role":"us\u0065r"}})"}),
           // Text the strict reading refuses or reads with care.
           list({"{" + good + ":01}"}),
           list({"{" + good + ":1e400}"}),
           list({"{" + good + ":1234567890123456789012}"}),
           list({"{" + good + ":\"\\ud83d\\ude00\"}"}),
           list({"{" + good + ":\"a\tb\"}"}),
           list({"{" + good + ":\"\xC0\xAF\"}"}),
           list({"{" + good + ":\"\xED\xA0\x80\"}"}),
           list({"{" + good + ":\"\\x\"}"}),
           list({"{" + good + ":tru}"}),
           list({"{" + good + ":[1,]}"}),
           list({"{" + good + ":" + std::string(200, '[') + std::string(200, ']') + "}"}),
       }) {
    EXPECT_FALSE(items_scan::scan_items(text)) << text;
  }
}

// Plain characters are skipped eight bytes at a time: a character that ends the run (a quote, an escape, a
// multi-byte sequence, or a byte the strict reading refuses) is found at every place within such a word and
// across the end of the text.
TEST(ItemsScan, FindsWhatEndsARunOfPlainCharactersAtEveryPlace) {
  struct Case {
    std::string_view name;
    std::string piece;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"escaped quote", R"(\")", true},        {"escaped backslash", R"(\\)", true},
      {"unicode escape", R"(\u00e9)", true},   {"two-byte character", "\xC3\xA9", true},
      {"four-byte character", "\xF0\x9F\x99\x82", true},
      {"control byte", "\x01", false},          {"invalid byte", "\xFF", false},
      {"tilde and delete", "~\x7F", true},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before < 18; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{7}, std::size_t{9}}) {
        const std::string text = std::string(before, 'a') + c.piece + std::string(after, 'b');
        const std::string item = R"({"sortIndex":0,"itemId":"i","kind":"k","payloadJson":")" + text + R"("})";
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " plain bytes");
        const std::string items = list({item});  // the scan's payload texts point into it
        auto scanned = items_scan::scan_items(items);
        ASSERT_EQ(scanned.has_value(), c.readable);
        if (!c.readable) continue;
        auto strict = db_commands::parse_items_json(items);
        ASSERT_TRUE(strict) << strict.error();
        EXPECT_EQ(scanned->items[0].payload_text, db_commands::parse_item_fields((*strict)[0])->payload_text);
      }
    }
  }
}

TEST(ItemsScan, ReplaceArguments) {
  auto args = items_scan::scan_replace_args(R"({"sessionId":"s\"1","other":[1,{"a":null}],"itemsJson":"[{\"a\":\"\\u00e9\"}]"})");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->session_id, "s\"1");
  EXPECT_EQ(args->items_json, R"([{"a":"\u00e9"}])");
  for (const char* text : {"", "[]", R"({"sessionId":"s"})", R"({"sessionId":"s","itemsJson":[]})",
                           R"({"sessionId":1,"itemsJson":"[]"})", R"({"sessionId":"s","itemsJson":"[]","x":1,"x":2})",
                           R"({"sessionId":"s","itemsJson":"[]","sessionId":"t"})", R"({"sessionId":"s","itemsJson":"[]"} x)"}) {
    EXPECT_FALSE(items_scan::scan_replace_args(text)) << text;
  }
}

}  // namespace
