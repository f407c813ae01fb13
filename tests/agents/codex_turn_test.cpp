// Turn and thread parameters made from the composer's plan mode, access mode, model, text and images.
#include "agents/codex_turn.h"

#include <gtest/gtest.h>

#include "sync/augment.h"

namespace {

using nlohmann::json;

// The approval policy expected for full access, and for a thread that starts in plan mode. Of its
// five switches only mcp_elicitations is on.
const json kBypass = json::parse(
    R"({"granular":{"mcp_elicitations":true,"request_permissions":false,"rules":false,"sandbox_approval":false,"skill_approval":false}})");

TEST(CodexTurn, PoliciesByPlanAndAccessMode) {
  struct Case {
    bool plan;
    std::string access;
    std::optional<std::string> model;
    std::optional<std::string> thread_model;  // what the caller knows of the thread
    json expected;  // the keys the function sets; anything it must remove is absent here
  };
  // The spaces show a difference: outside plan mode the folder is passed on as given, in plan mode
  // it is trimmed.
  const std::string cwd = " /w/repo ";
  const json ww_net = {{"type", "workspaceWrite"}, {"writableRoots", {cwd}}, {"networkAccess", true}};
  const json plan_sandbox = {{"type", "workspaceWrite"}, {"writableRoots", {"/w/repo"}}, {"networkAccess", false}};
  auto mode = [](const char* kind, const char* model) { return json{{"mode", kind}, {"settings", {{"model", model}}}}; };
  // Plan mode overrides the access mode: even with full access it gets a workspace sandbox without
  // network and no approval policy. Access modes are matched by exact case, so `Full-Access` is
  // unknown and gets the workspace sandbox, `on-request` and no collaboration mode. The model is
  // the trimmed one of the user, else the trimmed one of the thread; with neither, no
  // collaboration mode is set.
  const std::vector<Case> cases = {
      {false, "current", "m1", "t1",
       {{"sandboxPolicy", ww_net}, {"approvalPolicy", "untrusted"}, {"collaborationMode", mode("default", "m1")}}},
      {false, "current", std::nullopt, std::nullopt, {{"sandboxPolicy", ww_net}, {"approvalPolicy", "untrusted"}}},
      {false, "current", std::nullopt, " t1 ",
       {{"sandboxPolicy", ww_net}, {"approvalPolicy", "untrusted"}, {"collaborationMode", mode("default", "t1")}}},
      {false, "read-only", "m1", std::nullopt,
       {{"sandboxPolicy", {{"type", "readOnly"}}},
        {"approvalPolicy", "on-request"},
        {"collaborationMode", mode("default", "m1")}}},
      {false, "full-access", " gpt-x ", std::nullopt,
       {{"sandboxPolicy", {{"type", "dangerFullAccess"}}},
        {"approvalPolicy", kBypass},
        {"collaborationMode", mode("default", "gpt-x")}}},
      {false, "Full-Access", "m1", "t1", {{"sandboxPolicy", ww_net}, {"approvalPolicy", "on-request"}}},
      {true, "full-access", "m1", "t1", {{"sandboxPolicy", plan_sandbox}, {"collaborationMode", mode("plan", "m1")}}},
      // Plan mode without a model of the user's still reaches the agent, with the thread's model.
      {true, "current", " ", "t1", {{"sandboxPolicy", plan_sandbox}, {"collaborationMode", mode("plan", "t1")}}},
      {true, "current", std::nullopt, std::nullopt, {{"sandboxPolicy", plan_sandbox}}},
  };
  for (const auto& c : cases) {
    // Keys set by an earlier turn are replaced or removed; unrelated keys stay.
    json params = {{"threadId", "t"}, {"approvalPolicy", "stale"}, {"collaborationMode", "stale"}};
    codex_turn::apply_codex_turn_start_params(params, c.plan, c.access, cwd, c.model, c.thread_model);
    // The expected object holds no stale value, so a key that a case leaves out must have been
    // erased and not merely left alone.
    json expected = c.expected;
    expected["threadId"] = "t";
    EXPECT_EQ(params, expected) << c.plan << " " << c.access << " " << c.model.value_or("-");
  }

  json plan_without_cwd = json::object();
  codex_turn::apply_codex_turn_start_params(plan_without_cwd, true, "current", "  ", std::nullopt);
  // A blank folder gives an empty list, not a list with an empty path in it.
  EXPECT_EQ(plan_without_cwd["sandboxPolicy"]["writableRoots"], json::array());
}

TEST(CodexTurn, ThreadStartPolicy) {
  EXPECT_EQ(codex_turn::codex_thread_start_approval_policy(false, "current"), "untrusted");
  // A thread started in plan mode gets the granular policy, whereas a turn in plan mode carries no
  // approval policy at all.
  EXPECT_EQ(codex_turn::codex_thread_start_approval_policy(true, "current"), kBypass);
  EXPECT_EQ(codex_turn::codex_thread_start_approval_policy(false, "read-only"), "on-request");
}

TEST(CodexTurn, InputItems) {
  struct Case {
    std::string text;
    std::vector<std::string> images;
    json expected;
  };
  const std::vector<Case> cases = {
      {"hello there", {}, json::parse(R"([{"type":"text","text":"hello there"}])")},
      {"",
       {"  ", " data:image/png;base64,AA ", "/tmp/shot.png", "HTTP://x/y.png", "https://x/y.png", "data:"},
       json::parse(R"([{"type":"image","url":"data:image/png;base64,AA"},{"type":"localImage","path":"/tmp/shot.png"},
                       {"type":"localImage","path":"HTTP://x/y.png"},{"type":"image","url":"https://x/y.png"},
                       {"type":"image","url":"data:"}])")},
      {"", {" "}, json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_turn::turn_input_items(c.text, c.images), c.expected) << c.text;
}

TEST(UserMessageText, PassesTheTextThroughUnchanged) {
  // Text of nothing but white space becomes empty; this is the one change made to a message here.
  EXPECT_EQ(augment::apply_system_prompt_to_user_message(" \t\n", "main", "repo"), "");
  // Surrounding spaces, line breaks and characters beyond ASCII must survive, whether or not a
  // branch and a workspace name are given.
  for (std::string text : {"  keep my spaces \n", "line one\nline two", "grüße 🚀"}) {
    EXPECT_EQ(augment::apply_system_prompt_to_user_message(text, "feature/x", "repo"), text);
    EXPECT_EQ(augment::apply_system_prompt_to_user_message(text, std::nullopt, " "), text);
  }
}

}  // namespace
