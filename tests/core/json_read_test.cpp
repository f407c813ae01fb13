#include "core/json_read.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "core/types.h"

namespace {

using json_read::json;
using json_read::ordered_json;

// A record that uses the less common field kinds.
struct Probe {
  std::int64_t count = 0;
  std::optional<std::string> note;
  std::optional<std::uint32_t> line;
  std::vector<std::string> tags;
  json extra;
  bool operator==(const Probe&) const = default;
};

}  // namespace

JSON_READ_TYPE(Probe);
JSON_READ_DEFINE_RECORD(Probe, "Probe", json_read::required<&Probe::count>("count"),
                        json_read::field<&Probe::note>("note"),
                        json_read::omit_when_absent<&Probe::line>("line"),
                        json_read::field<&Probe::tags>("tags"), json_read::field<&Probe::extra>("extra"))

namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = json_read::read_text<T>(text);
  return r ? std::string("<accepted>") : r.error();
}

TEST(JsonRead, RejectsFaultsWithTheirTextAndPosition) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  for (const auto& [text, error] : std::initializer_list<Case>{
           {"{\"theme\": \"a\",\n \"theme\": \"b\"}", "duplicate field `theme` at line 2 column 8"},
           {"{\"theme\": null}", "invalid type: null, expected a string at line 1 column 14"},
           {"{\"uiScale\": \"big\"}", "invalid type: string \"big\", expected f64 at line 1 column 17"},
           {"{\"dictationEnabled\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 22"},
           {"{\"codexBin\": false}", "invalid type: boolean `false`, expected a string at line 1 column 18"},
           {"{\"theme\": {}}", "invalid type: map, expected a string at line 1 column 11"},
           {"{\"preferredCodingAgent\": \"Claude\"}",
            "unknown variant `Claude`, expected one of `codex`, `claude`, `opencode` at line 1 column 33"},
           {"{\"repoBranchSetup\": {\"k\": {\"onWorktreeCreate\": [\n  {}\n]}}}",
            "missing field `command` at line 2 column 4"},
           {"{\"repoBranchSetup\": []}", "invalid type: sequence, expected a map at line 1 column 21"},
           {"[]", "invalid type: sequence, expected struct AppSettings at line 1 column 1"},
           {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at "
                "line 1 column 1"},
           {"{\n  \"theme\": \"a\",\n}", "syntax error while parsing object key - unexpected '}'; expected "
                                         "string literal at line 3 column 1"},
           {"{} {}", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 4"},
       }) {
    EXPECT_EQ(error_of<types::AppSettings>(text), error) << text;
  }
}

TEST(JsonRead, UnsignedFieldsRejectFractionsNegativesAndOverflow) {
  struct Case {
    std::string_view value;
    std::string error;  // empty: accepted
  };
  for (const auto& [value, error] : std::initializer_list<Case>{
           {"0", ""},
           {"4294967295", ""},
           {"null", ""},
           {"-1", "invalid value: integer `-1`, expected u32"},
           {"4294967296", "invalid value: integer `4294967296`, expected u32"},
           {"1.5", "invalid type: floating point `1.5`, expected u32"},
           {"1.0", "invalid type: floating point `1.0`, expected u32"},
           {"\"3\"", "invalid type: string \"3\", expected u32"},
       }) {
    const std::string text = fmt::format("{{\"sortOrder\": {}}}", value);
    auto r = json_read::read_text<types::WorkspaceSettings>(text);
    if (error.empty()) {
      EXPECT_TRUE(r.has_value()) << text << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), fmt::format("{} at line 1 column {}", error, 14 + value.size())) << text;
  }
}

TEST(JsonRead, MissingKeysTakeDefaultsAndNullNeverDoes) {
  auto settings = json_read::read_text<types::AppSettings>(
      R"({"composerModelShortcut": null, "uiScale": 2, "unknown": {"x": [1, {"y": null}]}, "theme": "dark"})");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->composer_model_shortcut, std::nullopt);
  EXPECT_EQ(settings->composer_access_shortcut, "cmd+shift+a");
  EXPECT_EQ(settings->ui_scale, 2.0);
  EXPECT_EQ(settings->theme, "dark");
  EXPECT_TRUE(settings->notification_sounds_enabled);

  auto empty = json_read::read_text<types::AppSettings>(" \n{}\t");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, types::AppSettings{});

  EXPECT_EQ(error_of<types::WorkspaceSettings>(R"({"agentProvider": null})"),
            "invalid type: null, expected one of `codex`, `claude`, `opencode` at line 1 column 22");
  auto no_provider = json_read::read_text<types::WorkspaceSettings>(R"({"sidebarCollapsed": true})");
  ASSERT_TRUE(no_provider.has_value());
  EXPECT_EQ(no_provider->agent_provider, types::AgentProvider::Codex);
}

TEST(JsonRead, RecordKeysMayNotRepeatButMapKeysKeepTheLaterValue) {
  // Also an unlisted key given twice in one record.
  EXPECT_EQ(error_of<types::AppKeys>(R"({"other": 1, "other": 2})"), "duplicate field `other` at line 1 column 20");

  auto settings = json_read::read_text<types::AppSettings>(
      R"({"repoBranchSetup": {"k": {"onWorktreeCreate": [{"command": "a"}]}, "k": {}}})");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  ASSERT_EQ(settings->repo_branch_setup.size(), 1u);
  EXPECT_TRUE(settings->repo_branch_setup.at("k").on_worktree_create.empty());

  auto any = json_read::parse(R"({"a": 1, "a": {"b": 2}})");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(*any, json::parse(R"({"a": {"b": 2}})"));
}

TEST(JsonRead, ValuesFromCommandArgumentsFollowTheSameRulesWithoutPositions) {
  struct Case {
    json value;
    std::string error;  // empty: accepted
  };
  for (const auto& [value, error] : std::initializer_list<Case>{
           {json::parse(R"({"count": 3, "note": null, "tags": ["a"], "extra": {"z": 1}})"), ""},
           {json::parse(R"({"note": "x"})"), "missing field `count`"},
           {json::parse(R"({"count": 1.0})"), "invalid type: floating point `1.0`, expected i64"},
           {json::parse(R"({"count": 1, "tags": [1]})"), "invalid type: integer `1`, expected a string"},
           {json::parse(R"({"count": 1, "line": -2})"), "invalid value: integer `-2`, expected u32"},
           {json::parse(R"({"count": 18446744073709551615})"),
            "invalid value: integer `18446744073709551615`, expected i64"},
           {json::parse(R"("count")"), "invalid type: string \"count\", expected struct Probe"},
       }) {
    auto r = json_read::read_value<Probe>(value);
    if (error.empty()) {
      EXPECT_TRUE(r.has_value()) << value.dump() << ": " << r.error();
    } else {
      EXPECT_EQ(r ? "<accepted>" : r.error(), error) << value.dump();
    }
  }
}

TEST(JsonRead, NestingDeeperThanTheLimitIsRefused) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json_read::parse(nested(json_read::kMaxDepth - 1)).has_value());
  auto deep = json_read::parse(nested(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column ")) << deep.error();
}

TEST(JsonWrite, EscapesOnlyWhatTheFileFormRequires) {
  struct Case {
    std::string text;
    std::string written;
  };
  for (const auto& [text, written] : std::initializer_list<Case>{
           {"plain", R"("plain")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
           {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
           {"\x1b[0m", R"("\u001b[0m")"},
           {"a/b</script>", R"("a/b</script>")"},
           {"\x7f", "\"\x7f\""},
           {"Grüße, 日本, 🙂", "\"Grüße, 日本, 🙂\""},
           {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
       }) {
    EXPECT_EQ(json_read::compact(json(text)), written);
    if (text.find('\xff') != std::string::npos) continue;
    auto back = json_read::parse(written);
    ASSERT_TRUE(back.has_value()) << written;
    EXPECT_EQ(back->get<std::string>(), text);
  }
}

// Runs that need no escape are copied whole: an escape at any offset of a long text must still be written
// as nlohmann writes it.
TEST(JsonWrite, EscapesAtEveryOffsetOfALongText) {
  for (std::size_t at = 0; at < 40; ++at) {
    for (std::string_view inserted : {"\"", "\\", "\n", "\r\n", "\x01", "\x7f", "\xc3\xa9"}) {
      const std::string text = std::string(at, 'x') + std::string(inserted) + std::string(40 - at, 'y');
      EXPECT_EQ(json_read::compact(json(text)), json(text).dump()) << at;
    }
  }
}

TEST(JsonWrite, NumbersInShortestRoundTripForm) {
  struct Case {
    double value;
    std::string_view written;
  };
  for (const auto& [value, written] : std::initializer_list<Case>{
           {1.0, "1.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {2.5, "2.5"}, {0.1, "0.1"}, {100.0, "100.0"},
           {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.25e17, "1.25e17"}, {1e-5, "0.00001"},
           {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {123.456, "123.456"}, {1e100, "1e100"}, {5e-324, "5e-324"},
           {1.7976931348623157e308, "1.7976931348623157e308"}, {NAN, "null"}, {INFINITY, "null"},
       }) {
    EXPECT_EQ(json_read::format_double(value), written);
  }
  EXPECT_EQ(json_read::compact(json{{"i", -7}, {"u", 18446744073709551615ull}, {"f", 3.0}}),
            R"({"f":3.0,"i":-7,"u":18446744073709551615})");

  // Whatever the value, the text reads back to the same bits.
  std::mt19937_64 random(42);
  for (int i = 0; i < 5000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = json_read::format_double(value);
    auto back = json_read::read_text<double>(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

TEST(JsonWrite, PrettyAndCompactLayout) {
  const ordered_json value = ordered_json::parse(R"({"b": [1, {"c": [], "d": {}}], "a": "x", "e": {"f": null}})");
  EXPECT_EQ(json_read::pretty(value),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": [],\n"
            "      \"d\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"a\": \"x\",\n"
            "  \"e\": {\n"
            "    \"f\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(json_read::compact(value), R"({"b":[1,{"c":[],"d":{}}],"a":"x","e":{"f":null}})");
  // Generic maps come out sorted, whatever the order they were read in.
  EXPECT_EQ(json_read::compact(*json_read::parse(R"({"params": {"z": 1, "a": 2}, "method": "m"})")),
            R"({"method":"m","params":{"a":2,"z":1}})");
  EXPECT_EQ(json_read::pretty(json::array()), "[]");
}

TEST(JsonWrite, OptionalFieldsAreNullUnlessDeclaredOmittedWhenAbsent) {
  Probe probe;
  probe.count = 2;
  EXPECT_EQ(json_read::to_compact(probe), R"({"count":2,"note":null,"tags":[],"extra":null})");
  probe.line = 7;
  probe.extra = json::parse(R"({"b": 1, "a": [true]})");
  EXPECT_EQ(json_read::to_compact(probe), R"({"count":2,"note":null,"line":7,"tags":[],"extra":{"a":[true],"b":1}})");
  auto back = json_read::read_text<Probe>(json_read::to_pretty(probe));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, probe);
}

// Records are written to text without building their value first; the text must be the value's, byte for byte.
TEST(JsonWrite, RecordsWrittenDirectlyReadAsTheirValues) {
  Probe bare;
  Probe full{.count = -3, .note = "quote \" slash \\ tab \t bell \x07 bad \xff end", .line = 4294967295u,
             .tags = {"", "é", "a\nb"}, .extra = json::parse(R"({"z": [1.5, null, {"y": false}], "a": 1e100})")};
  for (const Probe& probe : {bare, full}) {
    EXPECT_EQ(json_read::to_compact(probe), json_read::compact(json_read::to_json(probe)));
  }
  auto settings = json_read::read_text<types::AppSettings>(
      R"({"theme": "dark", "uiScale": 1.25, "preferredCodingAgent": "claude",
          "repoBranchSetup": {"b": {"onWorktreeCreate": [{"command": "make"}]}, "a": {}}})");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  for (const types::AppSettings& value : {types::AppSettings{}, *settings}) {
    EXPECT_EQ(json_read::to_compact(value), json_read::compact(json_read::to_json(value)));
  }
  const std::vector<std::optional<Probe>> list = {std::nullopt, full};
  EXPECT_EQ(json_read::to_compact(list), json_read::compact(json_read::to_json(list)));
}

// The quick readers decode string bytes a strict scan accepted; the text must be what the strict reader reads.
TEST(JsonRead, UnescapedTextMatchesTheStrictReader) {
  for (std::string_view raw : {R"(plain)", R"(a\"b\\c\/d)", R"(\b\f\n\r\t)", R"(\u0041\u00e9\u20ac)",
                               R"(\ud83d\ude00 and \uD834\uDD1E)", "caf\xc3\xa9 \\u0000 end", R"()"}) {
    auto strict = json_read::parse("\"" + std::string(raw) + "\"");
    ASSERT_TRUE(strict.has_value()) << raw << ": " << strict.error();
    EXPECT_EQ(json_read::unescape_checked(raw), strict->get<std::string>()) << raw;
  }
}

}  // namespace
