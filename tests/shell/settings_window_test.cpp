// The settings entry ("open-settings") and the application menu's own items.
#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace {

using settings_test::FakeHost;
using settings_test::TestApp;

TEST(SettingsSection, NormalisesWhatCallersType) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  };
  // Case, outer blanks, hyphens, underscores and inner spaces do not count, so " Claude-Code " and
  // "CLAUDE_code" meet in claudeCode and "g-i-t" becomes git. Some words are aliases: "DISPLAY"
  // gives codex, "repo" repository and "Experimental" beta. The blanks trimmed include the
  // no-break space U+00A0 and the wide space U+3000, but an accented letter is not turned into its
  // plain one, so "gït" is unknown.
  for (const auto& [in, out] : std::initializer_list<Case>{
           {std::nullopt, std::nullopt},
           {"   ", std::nullopt},
           {"", std::nullopt},
           {"nonsense", std::nullopt},
           {" Claude-Code ", "claudeCode"},
           {"CLAUDE_code", "claudeCode"},
           {"claude code", "claudeCode"},
           {"Claude", "claudeCode"},
           {"claudeCode", "claudeCode"},
           {"DISPLAY", "codex"},
           {"codex", "codex"},
           {"repo", "repository"},
           {"Repository", "repository"},
           {"Experimental", "beta"},
           {"beta", "beta"},
           {"general", "general"},
           {"account", "account"},
           {"git", "git"},
           {"g-i-t", "git"},
           {"\u00a0git\u3000", "git"},
           {"gït", std::nullopt},
       }) {
    EXPECT_EQ(settings_window::normalize_section(in), out) << (in ? *in : "none");
  }
}

TEST(OpenSettingsWindow, ShowsTheMainWindowAndTellsThePages) {
  // The second window is there to show that opening the settings leaves other windows alone.
  auto host = std::make_shared<FakeHost>(std::vector<std::string>{"main", "about"});
  TestApp t(host);
  testkit::BridgeHarness bridge(t.app, settings_test::settings_registry());
  auto page = settings_test::connect_page(bridge);
  ASSERT_TRUE(bridge.wait_for_event_clients(1));

  struct Case {
    const char* args;
    nlohmann::json payload;
  };
  // A section that is missing, null, blank or unknown is no error: the window still opens and the
  // pages get a null payload.
  for (const auto& [args, payload] : std::initializer_list<Case>{
           {R"({"section":" Claude-Code "})", "claudeCode"},
           {R"({})", nullptr},
           {R"({"section":null})", nullptr},
           {R"({"section":"   "})", nullptr},
           {R"({"section":"no such section"})", nullptr},
       }) {
    auto answer = bridge.call("open_settings_window", args);
    ASSERT_EQ(answer.status, 200) << args << answer.body;
    // The command has no value to return, so success is the JSON text null.
    EXPECT_EQ(answer.body, "null");
    // One event is read for each call, which ties every payload to the arguments that caused it.
    auto event = settings_test::next_event(*page);
    EXPECT_EQ(event["event"], "open-settings") << args;
    EXPECT_EQ(event["payload"], payload) << args;
  }
  // Five cases, each showing and focusing the window once.
  EXPECT_EQ(host->window("main").shown, 5);
  EXPECT_EQ(host->window("main").focused, 5);
  EXPECT_EQ(host->window("about").shown, 0);
}

TEST(OpenSettingsWindow, WithoutMainWindowFailsAndEmitsNothing) {
  auto host = std::make_shared<FakeHost>(std::vector<std::string>{"about"});
  TestApp t(host);
  testkit::BridgeHarness bridge(t.app, settings_test::settings_registry());
  auto page = settings_test::connect_page(bridge);
  ASSERT_TRUE(bridge.wait_for_event_clients(1));

  auto answer = bridge.call("open_settings_window", R"({"section":"git"})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "main window not found");
  // The menu item ignores the same failure.
  window::handle_menu_event(t.app, api::WindowConfig{.label = "about"}, window::kMenuOpenSettings);
  // The marker goes out after both failed attempts. Had either of them emitted open-settings, the
  // page would receive that first; this proves the silence without waiting for a timeout.
  t.app.events->emit("marker", json_read::json(1));
  EXPECT_EQ(settings_test::next_event(*page)["event"], "marker");

  // Without any front end there is no main window either.
  window::windows(*t.app.state).attach(nullptr);
  EXPECT_EQ(bridge.call("open_settings_window").body, "main window not found");
}

TEST(MenuEvents, OwnItemsDoWhatTheySay) {
  auto host = std::make_shared<FakeHost>();
  TestApp t(host);
  testkit::BridgeHarness bridge(t.app, settings_test::settings_registry());
  auto page = settings_test::connect_page(bridge);
  ASSERT_TRUE(bridge.wait_for_event_clients(1));
  // The menu handler takes the configuration of the about window, which the real context supplies
  // here, so the sizes and title checked at the end come from it.
  auto context = api::build_context();
  ASSERT_TRUE(context);
  auto click = [&](std::string_view id) { window::handle_menu_event(t.app, context->about_window, id); };

  click(window::kMenuCheckForUpdates);
  click(window::kMenuAddWorkspace);
  click(window::kMenuOpenSettings);
  click(window::kMenuHelpFeedback);
  click(window::kMenuHelpSettings);
  click(window::kMenuHelpChangelog);
  click(window::kMenuHelpCommunity);
  // Eight clicks lead to seven events: an unknown id has no row in the table below. The events are
  // read after all the clicks, so the rows must stay in click order. The two settings items give
  // the same event.
  click("no_such_item");
  for (const auto& [event, payload] : std::initializer_list<std::pair<const char*, nlohmann::json>>{
           {"updater-check", nullptr},
           {"menu-add-workspace", nullptr},
           {"open-settings", nullptr},
           {"menu-help", "feedback"},
           {"open-settings", nullptr},
           {"menu-help", "changelog"},
           {"menu-help", "community"}}) {
    auto got = settings_test::next_event(*page);
    EXPECT_EQ(got["event"], event);
    EXPECT_EQ(got["payload"], payload);
  }
  // Nothing may be left over, neither from the unknown item nor from an item that emits twice.
  EXPECT_FALSE(page->next(std::chrono::milliseconds(50)));

  // About opens one window and brings it forward the second time.
  click(window::kMenuAbout);
  // The host starts without an about window, so the first click creates it and the second finds
  // it. Creation alone does not count as shown in FakeHost, which is why both counters end at 1
  // and not 2.
  click(window::kMenuAbout);
  ASSERT_EQ(host->created.size(), 1u);
  EXPECT_EQ(host->created[0].label, "about");
  EXPECT_EQ(host->created[0].page, "index.html?window=about");
  EXPECT_EQ(host->created[0].title, "About Korvanth");
  EXPECT_EQ(host->created[0].width, 360);
  EXPECT_EQ(host->created[0].height, 240);
  EXPECT_EQ(host->window("about").shown, 1);
  EXPECT_EQ(host->window("about").focused, 1);
}

TEST(BrowserHost, ThePageIsTheMainWindowWhileItListens) {
  bool connected = false;
  // The host asks the callback again on each query, so flipping the captured flag changes the
  // answer of the same host.
  auto host = window::browser_host([&] { return connected; });
  EXPECT_FALSE(host->has_window("main"));
  connected = true;
  EXPECT_TRUE(host->has_window("main"));
  EXPECT_FALSE(host->has_window("about"));
  // A browser page cannot open further windows, so create reports failure even while the page is
  // connected.
  EXPECT_FALSE(host->create({.label = "about"}));
}

}  // namespace
