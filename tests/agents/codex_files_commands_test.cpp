// The agent-home commands as the dispatcher calls them: argument decoding and the JSON answers.
#include <gtest/gtest.h>

#include "agents/codex_doctor.h"
#include "api/commands.h"
#include "shell/lib.h"
#include "agents/local_usage.h"
#include "agents/prompts.h"
#include "agents/rules.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Registers the commands of four modules in a real registry and calls them by name with JSON text.
// State, agent home and HOME lie in a temporary folder, so the rules and prompts that the commands
// write stay inside it.
class AgentHomeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "codex");
    storage::WorkspaceMap workspaces;
    workspaces["ws1"] = types::WorkspaceEntry{.id = "ws1", .name = "ws", .path = (tmp / "ws").string()};
    app = {std::make_shared<AppState>(tmp / "data", workspaces, types::AppSettings{}, types::AppKeys{}), nullptr};
    codex_doctor::register_commands(registry);
    local_usage::register_commands(registry);
    prompts::register_commands(registry);
    rules::register_commands(registry);
    // Any problem noted while registering ends the set-up here, and GoogleTest then skips the test
    // body.
    ASSERT_TRUE(registry.problems().empty());
  }

  // An unknown name becomes an error result instead of a call through a null pointer. The argument
  // text must be valid JSON, since the parser throws on anything else.
  Result<commands::Value> call(const std::string& name, const std::string& args) {
    const commands::Body* body = registry.find(name);
    if (body == nullptr) return fail("no body for " + name);
    commands::Call call{app, "main", commands::Args(name, nlohmann::json::parse(args))};
    return (*body)(call);
  }

  testkit::TempDir tmp;
  // Built from tmp, so it must stay declared after it.
  testkit::ScopedEnv env{{"CODEX_HOME", (tmp / "codex").string()}, {"HOME", (tmp / "home").string()},
                         {"PATH", "/usr/bin:/bin"}};
  api::AppHandle app;
  commands::Registry registry;
};

}  // namespace

TEST_F(AgentHomeCommands, AnswersAsJson) {
  auto created = call("prompts_create",
                      R"({"workspaceId":"ws1","scope":"workspace","name":"fix","description":null,"content":"Body"})");
  ASSERT_TRUE(created) << created.error();
  const fs::path prompt = tmp / "data/workspaces/ws1/prompts/fix.md";
  // Comparing the dumped text also fixes the order of the members. The expected order is not
  // alphabetical, so the answer has to keep the order in which its members were added.
  EXPECT_EQ(created->dump(), R"({"name":"fix","path":")" + prompt.string() +
                                 R"(","description":null,"argumentHint":null,"content":"Body","scope":"workspace"})");
  EXPECT_EQ(call("prompts_list", R"({"workspaceId":"ws1"})")->size(), 1u);
  // A command with nothing to tell answers null, which differs from an error.
  EXPECT_EQ(*call("prompts_delete", R"({"workspaceId":"ws1","path":")" + prompt.string() + R"("})"), nullptr);
  EXPECT_EQ(*call("prompts_global_dir", "{}"), (tmp / "codex/prompts").string());

  auto rule = call("remember_approval_rule", R"({"workspaceId":"ws1","command":["git","status"]})");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(rule->dump(), R"({"ok":true,"rulesPath":")" + (tmp / "codex/rules/default.rules").string() + R"("})");

  auto usage = call("local_usage_snapshot", R"({"days":2,"workspacePath":null})");
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_EQ((*usage)["days"].size(), 2u);
  EXPECT_EQ((*usage)["totals"]["peakDay"], nullptr);
  // Without `days` the snapshot covers 30 days.
  EXPECT_EQ(call("local_usage_snapshot", "{}")->at("days").size(), 30u);

  // The same missing program gives `false` here, but an error from codex_doctor below.
  EXPECT_EQ(*call("is_codex_cli_installed", R"({"codexBin":")" + (tmp / "no-codex").string() + R"("})"), false);
  EXPECT_EQ(call("codex_doctor", R"({"codexBin":")" + (tmp / "no-codex").string() + R"("})").error(),
            "Codex CLI not found. Install Codex and ensure `codex` is on your PATH.");
}

TEST_F(AgentHomeCommands, RejectsArgumentsOfTheWrongShape) {
  // The values are a negative and a fractional day count, a string where a list belongs, two
  // missing members and a null scope. Each must fail while the arguments are decoded, which the
  // common start of the error text shows.
  for (const auto& [name, args] : std::initializer_list<std::pair<std::string, std::string>>{
           {"local_usage_snapshot", R"({"days":-1})"},
           {"local_usage_snapshot", R"({"days":1.5})"},
           {"remember_approval_rule", R"({"workspaceId":"ws1","command":"git status"})"},
           {"remember_approval_rule", R"({"workspaceId":"ws1"})"},
           {"prompts_create", R"({"workspaceId":"ws1","scope":"global","name":"x"})"},
           {"prompts_move", R"({"workspaceId":"ws1","path":"/x","scope":null})"},
       }) {
    auto answer = call(name, args);
    ASSERT_FALSE(answer) << name << " " << args;
    EXPECT_TRUE(answer.error().starts_with("invalid args `")) << answer.error();
  }
  // The rejected approval rules must leave nothing behind, not even the folder for the rules file.
  EXPECT_FALSE(fs::exists(tmp / "codex/rules"));
}
