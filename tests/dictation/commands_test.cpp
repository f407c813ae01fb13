// The dictation commands as the page calls them: through the bridge, with the program's own registry.
#include <gtest/gtest.h>

#include "fixture.h"
#include "shell/lib.h"
#include "support/bridge_harness.h"

namespace {

using dictation_test::DictationFixture;
using dictation_test::json;

TEST(DictationCommands, AnswerThroughTheBridge) {
  DictationFixture f;
  testkit::BridgeHarness bridge(f.app, lib::build_registry());

  const auto status = bridge.call("dictation_model_status", "{}");
  ASSERT_EQ(status.status, 200) << status.body;
  // Parsed values are compared, so the order of the keys does not matter, but the null fields must
  // be present and not left out.
  EXPECT_EQ(json::parse(status.body),
            json::parse(R"({"state":"missing","modelId":"base","progress":null,"error":null,"path":null})"));
  const auto named = bridge.call("dictation_model_status", R"({"modelId":"small"})");
  EXPECT_EQ(json::parse(named.body)["modelId"], "small");

  struct Case {
    std::string command, body, error;
  };
  // The first three errors come from the commands themselves. The last comes from reading the
  // arguments: a number where the model's id should be text is refused with the names of the
  // argument and the command.
  for (const auto& c : std::vector<Case>{
           {"dictation_start", R"({"preferredLanguage":"en"})", "Dictation model is not downloaded yet."},
           {"dictation_stop", "{}", "Dictation is not currently listening."},
           {"dictation_cancel", "{}", "Dictation is not currently listening."},
           {"dictation_model_status", R"({"modelId":5})", "invalid args `modelId` for command `dictation_model_status`"},
       }) {
    const auto answer = bridge.call(c.command, c.body);
    EXPECT_NE(answer.status, 200) << c.command;
    // The message is searched for inside the body, so the test does not depend on what surrounds
    // it.
    EXPECT_NE(answer.body.find(c.error), std::string::npos) << c.command << ": " << answer.body;
  }

  f.install_model("tiny");
  const auto removed = bridge.call("dictation_remove_model", R"({"modelId":"tiny"})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The answer describes the state after the removal, and the disk is checked separately below.
  EXPECT_EQ(json::parse(removed.body)["state"], "missing");
  EXPECT_FALSE(std::filesystem::exists(f.model_file("tiny")));
}

}  // namespace
