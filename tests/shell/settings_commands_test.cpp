// The settings commands over the real command path: the file, the memory, the window theme and every page.
#include <gtest/gtest.h>

#include <fstream>

#include "settings_fixture.h"
#include "core/storage.h"

namespace {

using settings_test::FakeHost;
using settings_test::TestApp;
using window_host::Appearance;
using window_host::Theme;

// Comparing parsed values keeps key order and spacing out of the checks; text that is not JSON
// throws, which fails the test.
nlohmann::json body_json(const bridge_client::HttpAnswer& answer) { return nlohmann::json::parse(answer.body); }

TEST(UpdateAppSettings, WritesTheFileAndTellsEveryPage) {
  auto host = std::make_shared<FakeHost>();
  TestApp t(host);
  testkit::BridgeHarness bridge(t.app, settings_test::settings_registry());
  auto first = settings_test::connect_page(bridge);
  auto second = settings_test::connect_page(bridge);
  // Both pages must be connected before the update, or its event could go out before one of them
  // is listening.
  ASSERT_TRUE(bridge.wait_for_event_clients(2));

  // Keys left out take their defaults, in the answer, the file and the event alike.
  auto answer = bridge.call("update_app_settings", R"({"settings":{"theme":"light","uiScale":1.25,"codexBin":null}})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  types::AppSettings expected;
  expected.theme = "light";
  expected.ui_scale = 1.25;
  // The expected JSON comes from the program's own writer, then is parsed so that it compares by
  // value with the answer and the event payloads.
  nlohmann::json expected_json = nlohmann::json::parse(json_read::to_compact(expected));
  EXPECT_EQ(body_json(answer), expected_json);

  for (auto* page : {first.get(), second.get()}) {
    auto event = settings_test::next_event(*page);
    EXPECT_EQ(event["event"], "app-settings-changed");
    EXPECT_EQ(event["payload"], expected_json);
  }
  // Reading the store back checks the file apart from the memory, which is compared on its own
  // below. The ASSERT guards the dereference that follows.
  auto stored = storage::read_settings(t.app.state->settings_path);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(t.app.state->settings_copy(), expected);
  // No temporary file is left beside the store.
  for (const auto& entry : std::filesystem::directory_iterator(t.dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".settings")) << entry.path();
  }

  // The update only posts the window's theme. FakeHost holds posted tasks until this call, so
  // without it both fields would still be unset.
  host->run_posted();
  EXPECT_EQ(host->window("main").theme, Theme::Light);
  EXPECT_EQ(host->window("main").appearance, Appearance::Light);
}

TEST(UpdateAppSettings, FailedWriteChangesNothing) {
  TestApp t;
  types::AppSettings old;
  old.theme = "dark";
  ASSERT_TRUE(storage::write_settings(t.app.state->settings_path, old));
  // File and memory start out equal and are set directly, not through the command, so no update
  // event precedes the one the test waits for.
  t.app.state->settings = old;
  testkit::BridgeHarness bridge(t.app, settings_test::settings_registry());
  auto page = settings_test::connect_page(bridge);
  ASSERT_TRUE(bridge.wait_for_event_clients(1));

  // The hook makes the write fail with a chosen error, whose text comes back as the body of the
  // 400 answer.
  storage::testing::set_before_replace_hook(
      [](const std::filesystem::path&, const std::filesystem::path&) -> Result<void> { return fail("No space left on device"); });
  auto failed = bridge.call("update_app_settings", R"({"settings":{"theme":"light"}})");
  // The hook outlives the call it was set for, so it is cleared at once; the "system" update
  // further down has to succeed.
  storage::testing::set_before_replace_hook(nullptr);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "No space left on device");

  // The command shows what the running program holds and read_settings what is on disk; both must
  // still have the old theme.
  auto current = bridge.call("get_app_settings");
  EXPECT_EQ(body_json(current)["theme"], "dark");
  EXPECT_EQ(storage::read_settings(t.app.state->settings_path)->theme, "dark");

  // The first event the page sees is the next successful update's: the failed one emitted nothing.
  ASSERT_EQ(bridge.call("update_app_settings", R"({"settings":{"theme":"system"}})").status, 200);
  EXPECT_EQ(settings_test::next_event(*page)["payload"]["theme"], "system");
}

TEST(UpdateAppSettings, MalformedSettingsAreRefusedBeforeAnythingRuns) {
  TestApp t;
  testkit::BridgeHarness bridge(t.app, settings_test::settings_registry());
  // One body lacks the settings key, one has a number where the theme's text belongs, and one has
  // text where the scale's number belongs. All three are reported against the whole `settings`
  // argument, not the inner key.
  for (const char* body : {R"({})", R"({"settings":{"theme":5}})", R"({"settings":{"uiScale":"big"}})"}) {
    auto answer = bridge.call("update_app_settings", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_TRUE(answer.body.starts_with("invalid args `settings` for command `update_app_settings`")) << answer.body;
  }
  // TestApp starts with an empty folder and writes no settings itself, so a file here could only
  // come from a refused call.
  EXPECT_FALSE(std::filesystem::exists(t.app.state->settings_path));
}

// Overlapping updates leave the file and the memory on the same one.
TEST(UpdateAppSettings, OverlappingUpdatesKeepFileAndMemoryInStep) {
  TestApp t;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop goes on changing it; the application is
    // shared by reference and outlives the threads, which are joined below. A failed ASSERT in
    // here ends just this thread's function.
    threads.emplace_back([&t, i] {
      types::AppSettings value;
      value.dictation_model_id = "model-" + std::to_string(i);
      ASSERT_TRUE(settings::update_app_settings(t.app, "main", value));
    });
  }
  for (auto& thread : threads) thread.join();
  // Any of the 16 updates may finish last, so the test compares file with memory and not with a
  // particular model name.
  EXPECT_EQ(storage::read_settings(t.app.state->settings_path)->dictation_model_id,
            t.app.state->settings_copy().dictation_model_id);
}

TEST(GetAppSettings, AnswersTheCurrentSettingsAndAppliesTheirTheme) {
  auto host = std::make_shared<FakeHost>();
  TestApp t(host);
  // Only the memory is changed and no file is written, so the answer has to come from the memory.
  t.app.state->settings.theme = "dark";
  t.app.state->settings.scratchpad_enabled = true;
  testkit::BridgeHarness bridge(t.app, settings_test::settings_registry());
  auto answer = bridge.call("get_app_settings");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(body_json(answer), nlohmann::json::parse(json_read::to_compact(t.app.state->settings_copy())));
  host->run_posted();
  EXPECT_EQ(host->window("main").theme, Theme::Dark);
  EXPECT_EQ(host->window("main").appearance, Appearance::Dark);
}

TEST(WindowAppearance, ThemeTextDecidesHowTheWindowEnds) {
  struct Case {
    std::string theme;
    std::optional<Theme> content;
    Appearance native;
  };
  // The match is exact: "Dark" counts as unknown, just like "solarized" or empty text. Unknown
  // text and "system" both leave the content theme unset, but the native side differs: Light for
  // unknown text, FollowSystem for "system".
  for (const auto& [theme, content, native] : std::initializer_list<Case>{
           {"dark", Theme::Dark, Appearance::Dark},
           {"light", Theme::Light, Appearance::Light},
           {"system", std::nullopt, Appearance::FollowSystem},
           {"Dark", std::nullopt, Appearance::Light},
           {"solarized", std::nullopt, Appearance::Light},
           {"", std::nullopt, Appearance::Light},
       }) {
    auto host = std::make_shared<FakeHost>();
    ASSERT_TRUE(window::apply_window_appearance(host, "main", theme)) << theme;
    // Both parts are handed to the main thread; the caller never waits for it.
    EXPECT_EQ(host->window("main").theme, std::nullopt) << theme;
    EXPECT_EQ(host->window("main").appearance, std::nullopt) << theme;
    host->run_posted();
    // An unset theme is also the window's starting state, so for the last four rows it is the
    // native appearance that proves the posted task ran.
    EXPECT_EQ(host->window("main").theme, content) << theme;
    EXPECT_EQ(host->window("main").appearance, native) << theme;
  }
}

TEST(WindowAppearance, FailsOnlyWhenTheMainThreadCannotTakeTheTask) {
  // The empty list replaces the default of one "main" window, so this host has none.
  auto host = std::make_shared<FakeHost>(std::vector<std::string>{});
  EXPECT_TRUE(window::apply_window_appearance(host, "main", "dark"));  // no such window: skipped
  EXPECT_TRUE(window::apply_window_appearance(nullptr, "main", "dark"));
  host->refuse_posts = true;
  // The error appears although this host has no "main" window: a refused post is reported, whereas
  // a missing window is not.
  EXPECT_EQ(window::apply_window_appearance(host, "main", "dark").error(), "main loop gone");

  // The settings command still succeeds without its window theme.
  auto refusing = std::make_shared<FakeHost>();
  refusing->refuse_posts = true;
  TestApp t(refusing);
  types::AppSettings value;
  value.theme = "dark";
  EXPECT_TRUE(settings::update_app_settings(t.app, "main", value));
  EXPECT_EQ(t.app.state->settings_copy().theme, "dark");
}

}  // namespace
