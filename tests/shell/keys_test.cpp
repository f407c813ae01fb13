// The API-key commands: what is stored, what is answered, and that a key never comes back out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/file_io.h"
#include "settings_fixture.h"
#include "core/storage.h"

namespace {

using settings_test::TestApp;

TEST(NormalizeSecret, TrimsUnicodeWhiteSpaceAndTreatsBlankAsNone) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  };
  // The escapes are a no-break space, an ideographic space and an em space, which a trim limited
  // to ASCII would leave in place. The last row shows that a space inside the secret is kept.
  for (const auto& [in, out] : std::initializer_list<Case>{
           {std::nullopt, std::nullopt},
           {"", std::nullopt},
           {" \t\n ", std::nullopt},
           {"\u00a0\u3000", std::nullopt},
           {" sk-x ", "sk-x"},
           {"\u2003sk-x\u00a0", "sk-x"},
           {"sk a", "sk a"},
       }) {
    EXPECT_EQ(keys::normalize_secret(in), out) << (in ? *in : "none");
  }
  // The lookups normalize too, so a stored value with stray blanks still gives a usable key, and a
  // blank one counts as none.
  types::AppKeys stored{.anthropic_api_key = "  ant  ", .openai_api_key = "   "};
  EXPECT_EQ(keys::anthropic_api_key_from(stored), "ant");
  EXPECT_EQ(keys::openai_api_key_from(stored), std::nullopt);
}

// Sends the key commands through a bridge harness and compares three views of the result: the
// answer, the keys in the app state and the file at keys_path. The bridge is built from t.app, so
// t must stay declared before it.
class KeyCommands : public ::testing::Test {
 protected:
  // A failed read is recorded as a test failure and yields empty keys, since ASSERT macros cannot
  // be used in a function that returns a value.
  types::AppKeys stored_file() {
    auto keys = storage::read_keys(t.app.state->keys_path);
    EXPECT_TRUE(keys) << keys.error();
    return keys.value_or(types::AppKeys{});
  }
  // Reads the raw file to check the names used on disk, such as openaiApiKey. The file must exist,
  // as the read result is dereferenced directly.
  nlohmann::json stored_json() {
    return nlohmann::json::parse(*file_io::read_bytes(t.app.state->keys_path));
  }

  TestApp t;
  testkit::BridgeHarness bridge{t.app, settings_test::settings_registry()};
};

TEST_F(KeyCommands, CodexKeyIsStoredTrimmedOwnerOnly) {
  // Set in memory alone, so finding it in the file afterwards shows that setting one key writes
  // out the other one as well.
  t.app.state->keys.anthropic_api_key = "ant-1";
  auto answer = bridge.call("set_codex_api_key", R"({"apiKey":" sk-x "})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"configured":true})");
  EXPECT_EQ(stored_file(), (types::AppKeys{.anthropic_api_key = "ant-1", .openai_api_key = "sk-x"}));
  EXPECT_EQ(t.app.state->keys_copy().openai_api_key, "sk-x");
  struct stat info {};
  ASSERT_EQ(::stat(t.app.state->keys_path.c_str(), &info), 0);
  // The mask keeps just the permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(bridge.call("get_codex_api_key_status").body, R"({"configured":true})");
}

TEST_F(KeyCommands, NoKeyClearsOnlyThatKey) {
  // Null, a missing argument and a blank string all mean "remove". The state is refilled each
  // round because the round before has cleared the key.
  for (const char* body : {R"({"apiKey":null})", R"({})", R"({"apiKey":"   "})"}) {
    t.app.state->keys = {.anthropic_api_key = "ant-1", .openai_api_key = "sk-old"};
    auto answer = bridge.call("set_codex_api_key", body);
    ASSERT_EQ(answer.status, 200) << body << answer.body;
    EXPECT_EQ(answer.body, R"({"configured":false})") << body;
    EXPECT_TRUE(stored_json()["openaiApiKey"].is_null()) << body;
    EXPECT_EQ(stored_json()["anthropicApiKey"], "ant-1") << body;
    EXPECT_EQ(t.app.state->keys_copy(), (types::AppKeys{.anthropic_api_key = "ant-1"})) << body;
  }
}

TEST_F(KeyCommands, StatusReadsBlankHandEditedKeysAsNone) {
  ASSERT_TRUE(storage::write_file_atomic(t.dir / "hand.json", R"({"openaiApiKey":"  ","anthropicApiKey":" ant "})"));
  // The hand-written file is loaded into the state directly, so the status answers below reflect
  // its blank and padded values.
  t.app.state->keys = storage::load_keys(t.dir / "hand.json");
  EXPECT_EQ(bridge.call("get_codex_api_key_status").body, R"({"configured":false})");
  EXPECT_EQ(bridge.call("get_claude_code_api_key_status").body, R"({"configured":true})");
}

TEST_F(KeyCommands, ClaudeKeyRestartsTheSidecarEveryTimeAndStaysStoredWhenItCannotStart) {
  // The sidecar's executable is missing, so each restart fails with the start's error text; the key is kept.
  for (const char* body : {R"({"apiKey":" ant-secret "})", R"({"apiKey":"ant-secret"})"}) {
    auto answer = bridge.call("set_claude_code_api_key", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, "No such file or directory") << body;
    EXPECT_EQ(stored_file().anthropic_api_key, "ant-secret");
    EXPECT_EQ(bridge.call("get_claude_code_api_key_status").body, R"({"configured":true})");
  }
  // Removing the key restarts the sidecar too, so the start's error comes back although the key is
  // already gone from the file.
  auto removed = bridge.call("set_claude_code_api_key", R"({"apiKey":null})");
  EXPECT_EQ(removed.body, "No such file or directory");
  EXPECT_EQ(stored_file().anthropic_api_key, std::nullopt);
  EXPECT_EQ(bridge.call("get_claude_code_api_key_status").body, R"({"configured":false})");
  EXPECT_FALSE(sidecar::client(*t.app.state)->is_running());
}

TEST_F(KeyCommands, FailedWriteKeepsTheOldKeysAndNeverShowsTheNewOne) {
  t.app.state->keys = {.anthropic_api_key = "ant-1", .openai_api_key = "sk-old"};
  // The hook makes the atomic write fail before the new file replaces the old. It stays installed
  // until it is reset, so it is cleared before any later write.
  storage::testing::set_before_replace_hook(
      [](const std::filesystem::path&, const std::filesystem::path&) -> Result<void> { return fail("Read-only file system"); });
  auto codex = bridge.call("set_codex_api_key", R"({"apiKey":"sk-new-secret"})");
  auto claude = bridge.call("set_claude_code_api_key", R"({"apiKey":"ant-new-secret"})");
  storage::testing::set_before_replace_hook(nullptr);
  for (const auto& answer : {codex, claude}) {
    EXPECT_EQ(answer.status, 400);
    // The Claude command also reports the write's error rather than the missing executable's, so
    // the key is written before the restart is tried.
    EXPECT_EQ(answer.body, "Read-only file system");
  }
  // The old keys were put in memory only, so a failed write must leave the state as it was and no
  // file at keys_path.
  EXPECT_EQ(t.app.state->keys_copy(), (types::AppKeys{.anthropic_api_key = "ant-1", .openai_api_key = "sk-old"}));
  EXPECT_FALSE(std::filesystem::exists(t.app.state->keys_path));

  // A key of the wrong shape is refused by its name, without its content.
  auto wrong = bridge.call("set_codex_api_key", R"({"apiKey":["sk-array-secret"]})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(wrong.body.starts_with("invalid args `apiKey` for command `set_codex_api_key`")) << wrong.body;
  EXPECT_EQ(wrong.body.find("secret"), std::string::npos) << wrong.body;
}

// Setting one key while the other is being set never brings back the other's old value.
TEST_F(KeyCommands, OverlappingSetsKeepBothKeys) {
  // Values differ in each round so that a stale one shows up: in round 3, a codex set that wrote
  // back a copy taken before the Claude set would restore "ant-2".
  for (int round = 0; round < 10; ++round) {
    std::string openai = "sk-" + std::to_string(round);
    std::string anthropic = "ant-" + std::to_string(round);
    std::thread codex([&] { ASSERT_TRUE(keys::set_codex_api_key(*t.app.state, openai)); });
    // The result is dropped because the restart fails here without a sidecar executable, while the
    // key is still stored.
    std::thread claude([&] { (void)keys::set_claude_code_api_key(t.app, anthropic); });
    codex.join();
    claude.join();
    types::AppKeys expected{.anthropic_api_key = anthropic, .openai_api_key = openai};
    // Checked after both joins, in memory and on disk, since the two could disagree if the writes
    // landed in a different order from the state updates.
    ASSERT_EQ(t.app.state->keys_copy(), expected) << round;
    ASSERT_EQ(stored_file(), expected) << round;
  }
}

}  // namespace
