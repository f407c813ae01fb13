// The Claude session without the sidecar: reading SDK messages, the live translator and the finished-turn replay
// against a recording sink, token usage, prompts and the requests the session answers itself.
#include <gtest/gtest.h>


#include "agents/claude_code.h"
#include "support/poll_until.h"
#include "support/recording_sink.h"

namespace {

using nlohmann::json;
using namespace agents::claude_code;

// A session over a recording sink; drain() answers what it emitted since the last drain, in order, with every
// freshly made UUID item id written as "NEW".
struct Recorder {
  // The member initialisers have run before this body, so the sink already exists when it is
  // handed to the session.
  Recorder() {
    types::WorkspaceEntry entry;
    entry.id = "ws";
    entry.name = "ws";
    entry.path = "/tmp";
    session = spawn_claude_session(entry, sink);
  }

  std::vector<json> drain() {
    // Events may reach the sink after emit_event has returned. A marker sent last solves this:
    // since order is kept, everything emitted earlier is in the sink once the marker is.
    session->emit_event(json{{"method", "drained"}});
    std::vector<events::AppServerEvent> events;
    EXPECT_TRUE(testkit::poll_until(std::chrono::seconds(10), [&] {
      events = sink->app_server_events();
      // The size check is needed too: after an earlier drain the newest event is still the old
      // marker, which would end the wait at once.
      return events.size() > seen && events.back().message.value("method", "") == "drained";
    }));
    std::vector<json> out;
    // Stops before the marker. Written as i + 1 < size because size - 1 would wrap round to a huge
    // unsigned value for an empty list.
    for (std::size_t i = seen; i + 1 < events.size(); ++i) {
      // The session publishes this by itself and not in answer to a test's call, so callers do not
      // see it.
      if (events[i].message.value("method", "") == "claude/connected") continue;
      EXPECT_EQ(events[i].workspace_id, "ws");
      out.push_back(normalise(events[i].message));
    }
    // Counts the marker and the skipped events as well, so the next drain begins just past this
    // one.
    seen = events.size();
    return out;
  }

  // Replaces a string only when all of it is a UUID, so a thread id such as "claude-" plus a UUID
  // stays as it is. It goes down through nested objects but not into arrays.
  static json normalise(json value) {
    auto is_uuid = [](const std::string& text) {
      if (text.size() != 36) return false;
      for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // can have.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
      }
      return true;
    };
    if (value.is_object()) {
      // The member is a reference into value, so the assignment changes the object in place.
      for (auto& [key, member] : value.items()) member = normalise(member);
    } else if (value.is_string() && is_uuid(value.get<std::string>())) {
      value = "NEW";
    }
    return value;
  }

  std::shared_ptr<testkit::RecordingSink> sink = std::make_shared<testkit::RecordingSink>();
  std::shared_ptr<ClaudeSession> session;
  // How many events of the sink have been dealt with so far; it only moves forward, at the end of
  // a drain.
  std::size_t seen = 0;
};

json stream_delta(const std::string& text) {
  return {{"type", "stream_event"},
          {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
}
json assistant(json blocks) { return {{"type", "assistant"}, {"message", {{"content", std::move(blocks)}}}}; }
json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
json tool_block(const std::string& id, const std::string& name) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", {{"path", "a.txt"}}}};
}
// The additional braces around the block make content an array with one element and not an object.
json tool_result(const std::string& id, json content) {
  return {{"type", "user"},
          {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}}}}}}};
}

// This and the next three helpers build expected events. They fix the thread to "th" and the turn
// to "tu", so a test has to pass these same ids to the code it checks.
json delta(const std::string& item, const std::string& text) {
  return {{"method", "item/agentMessage/delta"},
          {"params", {{"delta", text}, {"itemId", item}, {"threadId", "th"}, {"turnId", "tu"}}}};
}
// The segment key marks a text that was closed because a tool call follows. For other texts the
// key is left out and not set to false, which matters as whole objects are compared.
json completed(const std::string& item, const std::string& text, bool segment) {
  json item_json = {{"content", text}, {"id", item}, {"type", "agentMessage"}};
  if (segment) item_json["segment"] = true;
  return {{"method", "item/completed"}, {"params", {{"item", item_json}, {"threadId", "th"}, {"turnId", "tu"}}}};
}
// No result means item/started, while any result, even an empty string, means item/completed. The
// tool name is fixed to "Read", so the calls in the cases must use it too.
json tool_item(const std::string& id, const std::optional<std::string>& result) {
  json item = {{"arguments", {{"path", "a.txt"}}}, {"id", "claude-tool-" + id}, {"server", "Claude Code"},
               {"tool", "Read"}, {"type", "mcpToolCall"}};
  if (result) {
    item["result"] = *result;
    item["status"] = "completed";
  }
  return {{"method", result ? "item/completed" : "item/started"},
          {"params", {{"item", item}, {"threadId", "th"}, {"turnId", "tu"}}}};
}
json started(const std::string& item) {
  return {{"method", "item/started"},
          {"params", {{"item", {{"id", item}, {"type", "agentMessage"}}}, {"threadId", "th"}, {"turnId", "tu"}}}};
}

TEST(SdkMessages, ReadsTextsToolResultsAndDeltas) {
  // Text blocks are joined with a line break and the image between them is passed over without
  // leaving an empty line.
  EXPECT_EQ(extract_tool_result_text(
                {{"content", {text_block("a"), {{"type", "image"}, {"source", "x"}}, text_block("b")}}}),
            "a\nb");
  EXPECT_EQ(extract_tool_result_text({{"content", 5}}), "");
  // Empty text blocks give an empty string, whereas a message without any text block gives
  // nullopt, so a caller can tell the two apart.
  EXPECT_EQ(extract_assistant_text(assistant({text_block(""), text_block("")})), "");
  EXPECT_EQ(extract_assistant_text(assistant({tool_block("t", "Read")})), std::nullopt);
  // Of two results for the same call the later one wins, and a result with an empty call id is
  // dropped.
  auto results = collect_tool_results_by_id(json{tool_result("t", "old"), tool_result("t", "new"), tool_result("", "x")});
  EXPECT_EQ(results, (std::unordered_map<std::string, ToolResult>{{"t", {"new", false}}}));
  json refused = tool_result("r", "Bash is not allowed in read-only access.");
  // The flag is added to the finished message and has to come out as the second field of the
  // ToolResult, which is false when the flag is missing.
  refused["message"]["content"][0]["is_error"] = true;
  EXPECT_EQ(collect_tool_results_by_id(json{refused}),
            (std::unordered_map<std::string, ToolResult>{{"r", {"Bash is not allowed in read-only access.", true}}}));
  // The delta keeps its text member, so it is the type alone that keeps it from being read as
  // text.
  json other = stream_delta("x");
  other["event"]["delta"]["type"] = "input_json_delta";
  EXPECT_EQ(extract_stream_text_delta(other), std::nullopt);
  EXPECT_EQ(extract_stream_text_delta(stream_delta("x")), "x");
}

TEST(SdkMessages, LiveTranslation) {
  struct Case {
    const char* name;
    std::vector<json> messages;
    // Whether the end of the turn is played as well. Cases without it show only what the messages
    // themselves cause.
    bool finalize;
    std::vector<json> expected;
  };
  // "Hello world" after a streamed "Hello" adds just "world", without the blank, while "Bye." does
  // not extend it and is appended whole, giving "HelloBye.". A tool call closes the running text
  // item, and later text goes into an item with a new UUID. The call is first completed with an
  // empty result, then again with "ok" under the same item id, so a receiver has to accept
  // repeated completions.
  const std::vector<Case> cases = {
      {"stream deltas, then the same text as an assistant message",
       {stream_delta("Hel"), stream_delta("lo"), assistant({text_block("Hello")})},
       true,
       {delta("item-1", "Hel"), delta("item-1", "lo"), completed("item-1", "Hello", false)}},
      {"an assistant message that extends the streamed text",
       {stream_delta("Hello"), assistant({text_block("Hello world")})},
       false,
       {delta("item-1", "Hello"), delta("item-1", "world")}},
      {"an assistant message that does not extend it", {stream_delta("Hello"), assistant({text_block("Bye.")})},
       true,
       {delta("item-1", "Hello"), delta("item-1", "Bye."), completed("item-1", "HelloBye.", false)}},
      {"an empty stream delta emits nothing", {stream_delta("")}, false, {}},
      {"text, a tool call and text, then the tool's result",
       {assistant({text_block("I will look."), tool_block("t1", "Read"), text_block("Found it.")}),
        tool_result("t1", "ok")},
       true,
       {completed("item-1", "I will look.", true), tool_item("t1", std::nullopt), tool_item("t1", ""), started("NEW"),
        delta("NEW", "Found it."), tool_item("t1", "ok"), tool_item("t1", "ok"), completed("NEW", "Found it.", false)}},
      {"a message opening with a tool call", {assistant({tool_block("t1", "Read")})},
       true,
       {tool_item("t1", std::nullopt), tool_item("t1", ""), started("NEW"), tool_item("t1", "")}},
      {"a result for a call never seen", {tool_result("zz", "ok")}, false, {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own session and sink, so no item or streamed text carries over from the
    // case before.
    Recorder recorder;
    const std::string thread = "th", turn = "tu";
    ClaudeStreamLive live(*recorder.session, thread, turn, "item-1");
    for (const auto& message : c.messages) live.process_sdk_message(message);
    json all = json(c.messages);
    if (c.finalize) {
      // Tool results are settled before the text item is closed: where the turn ends with text,
      // the expected lists have its completion last.
      live.reconcile_mcp_tools_from_messages(all);
      live.finalize(all);
    }
    EXPECT_EQ(json(recorder.drain()), json(c.expected)) << c.name;
  }
}

TEST(SdkMessages, CombinesFinishedTurns) {
  json success_old = {{"type", "result"}, {"subtype", "success"}, {"result", "old"}};
  json success_new = {{"type", "result"}, {"subtype", "success"}, {"result", "new"}};
  json failed = {{"type", "result"}, {"subtype", "error"}, {"result", "bad"}};
  struct Case {
    json messages;
    std::string expected;
  };
  // Streamed text is preferred to the assistant's text, but not when it is blank: "  " is passed
  // over and the assistant texts are joined with an empty line. Of several results the last
  // successful one counts, so "bad" does not replace "new". Messages of other types give their
  // text, content or message member, joined without a separator.
  const std::vector<Case> cases = {
      {{stream_delta("Hi"), stream_delta(" there"), assistant({text_block("ignored")})}, "Hi there"},
      {{stream_delta("  "), assistant({text_block("A")}), assistant({tool_block("t", "Read")}), assistant({text_block("B")})},
       "A\n\nB"},
      {{success_old, success_new, failed}, "new"},
      {json::array(), ""},
      {{{{"type", "x"}, {"text", "a"}}, {{"type", "y"}, {"content", "b"}}, {{"type", "z"}, {"message", "c"}}}, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(combine_claude_sdk_messages(c.messages), c.expected) << c.messages.dump();

  // In these samples a break goes in where a full stop or exclamation mark touches a capital
  // letter. A blank after the mark, or a small letter as in "x.let me", leaves the text unchanged.
  EXPECT_EQ(insert_claude_narrative_paragraph_breaks("Read it.Let me look!Done!"), "Read it.\n\nLet me look!\n\nDone!");
  for (const char* unchanged : {"Read it. Let me look", "Let me look", "x.let me", ""}) {
    EXPECT_EQ(insert_claude_narrative_paragraph_breaks(unchanged), unchanged);
  }
  // Without a tool call the answer is nullopt and not a list with a single text piece.
  EXPECT_EQ(collect_claude_structured_pieces(json{assistant({text_block("only text")})}), std::nullopt);
}

TEST(SdkMessages, ReplaysAFinishedTurnFromItsPieces) {
  json messages = {assistant({text_block("Plan"), tool_block("t1", "Read")}), tool_result("t1", "ok"),
                   assistant({text_block("Result")})};
  auto pieces = collect_claude_structured_pieces(messages);
  ASSERT_TRUE(pieces);
  // The pieces are text, tool call and text. The tool result makes no piece of its own; it fills
  // the result of the call with the same id.
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[1].result, "ok");
  Recorder recorder;
  // The returned text joins the text pieces with an empty line and leaves the tool call out.
  EXPECT_EQ(recorder.session->emit_claude_turn_from_structured_pieces("th", "tu", "item-1", *pieces), "Plan\n\nResult");
  // The result is known beforehand here, so the tool is completed once with "ok", unlike in the
  // live translation. "Plan" closes item-1 as a segment, so "Result" needs a new item.
  EXPECT_EQ(json(recorder.drain()),
            json({delta("item-1", "Plan"), completed("item-1", "Plan", true), tool_item("t1", std::nullopt),
                  tool_item("t1", "ok"), started("NEW"), delta("NEW", "Result"), completed("NEW", "Result", false)}));

  // Neighbouring texts merge; a tool call that comes last opens no new message item.
  auto merged = collect_claude_structured_pieces(
      json{assistant({text_block("a")}), assistant({text_block("b"), tool_block("t2", "Read")})});
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ((*merged)[0].text, "a\n\nb");
  recorder.session->emit_claude_turn_from_structured_pieces("th", "tu", "item-1", *merged);
  // No result was found for t2, so its call is still completed, with an empty text, and is not
  // left running.
  EXPECT_EQ(json(recorder.drain()), json({delta("item-1", "a\n\nb"), completed("item-1", "a\n\nb", true),
                                         tool_item("t2", std::nullopt), tool_item("t2", "")}));
}

TEST(SdkMessages, TokenUsageAddsUpPerThread) {
  json usage = {{"input_tokens", 10}, {"cache_read_input_tokens", 5}, {"cache_creation_input_tokens", 2},
                {"output_tokens", 3}};
  json zero = {{"type", "result"}, {"usage", {{"input_tokens", 0}}}};
  auto found = extract_result_usage(json{{{"type", "result"}, {"usage", usage}}, zero});
  ASSERT_TRUE(found);
  // The 7 is the sum of the cached tokens, 5 read and 2 created. The later result with zero tokens
  // does not hide the counted one before it.
  EXPECT_EQ(*found, (SdkTokenBreakdown{10, 7, 3, 0}));
  // When the last result has no usage at all the answer is nullopt, even though an earlier one has
  // numbers.
  EXPECT_EQ(extract_result_usage(json{{{"type", "result"}, {"usage", usage}}, {{"type", "result"}}}), std::nullopt);

  Recorder recorder;
  recorder.session->emit_thread_token_usage_updated("th", *found);
  recorder.session->emit_thread_token_usage_updated("th", *found);
  // An empty thread id, or a breakdown of zeros as in the next call, emits nothing, so the four
  // calls leave two events.
  recorder.session->emit_thread_token_usage_updated("", *found);
  recorder.session->emit_thread_token_usage_updated("th", SdkTokenBreakdown{});
  auto events = recorder.drain();
  ASSERT_EQ(events.size(), 2u);
  // The second event keeps "last" at the one call, 10 + 7 + 3 = 20 tokens, while "total" has grown
  // to 40 for the thread.
  EXPECT_EQ(events[1], json::parse(R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th","tokenUsage":{
    "last":{"cachedInputTokens":7,"inputTokens":10,"outputTokens":3,"reasoningOutputTokens":0,"totalTokens":20},
    "modelContextWindow":null,
    "total":{"cachedInputTokens":14,"inputTokens":20,"outputTokens":6,"reasoningOutputTokens":0,"totalTokens":40}}}})"));
  const auto max = std::numeric_limits<std::int64_t>::max();
  // The sum stops at the largest value; adding 1 in plain signed arithmetic would overflow, which
  // is undefined.
  EXPECT_EQ((SdkTokenBreakdown{max, 1, 0, 0}).total(), max);
}

TEST(ClaudePrompt, BuildsPromptsFromTurnInput) {
  auto image = [](const char* key, const char* where) { return json{{"type", "localImage"}, {key, where}}; };
  auto text = [](const char* value) { return json{{"type", "text"}, {"text", value}}; };
  struct Case {
    json input;
    std::string expected;  // the prompt, or the error text
  };
  // Images alone get a leading sentence, in the singular or plural. Text is trimmed when images
  // follow, so "  look  " becomes "look", but texts without images keep their blanks. A local path
  // is accepted under the url key too, whereas the https image is dropped. If nothing usable
  // remains, the error is "empty message".
  const std::vector<Case> cases = {
      {json::array({image("path", "/tmp/shot.png")}), "Please analyze the following image:\n\n![shot.png](/tmp/shot.png)"},
      {json::array({image("path", "/a.png"), image("url", "rel/b.png")}),
       "Please analyze the following images:\n\n![a.png](/a.png)\n![b.png](rel/b.png)"},
      {json::array({text("  look  "), image("path", "/a.png")}), "look\n\n---\n\n![a.png](/a.png)"},
      {json::array({text("  look  "), text("again")}), "  look  \nagain"},
      {json::array({image("url", "https://x/y.png")}), "empty message"},
      {json::array({text("  "), json{{"type", "mention"}}}), "empty message"},
      {json("text"), "invalid input format"},
      {nullptr, "missing input"},
  };
  for (const auto& c : cases) {
    json params = {{"threadId", "th"}};
    // A null case leaves the input member out altogether, which gives a different error from an
    // input of the wrong type.
    if (!c.input.is_null()) params["input"] = c.input;
    auto prompt = build_claude_prompt(params);
    EXPECT_EQ(prompt ? *prompt : prompt.error(), c.expected) << c.input.dump();
  }
}

TEST(ClaudeSession, AnswersRequestsItself) {
  Recorder recorder;
  auto& session = *recorder.session;
  auto first = session.send_request("thread/start", json::object());
  auto second = session.send_request("thread/start", json::object());
  ASSERT_TRUE(first && second);
  const std::string id = (*first)["result"]["thread"]["id"];
  EXPECT_TRUE(id.starts_with("claude-"));
  // The prefix "claude-" has 7 characters and a UUID has 36.
  EXPECT_EQ(id.size(), 7u + 36u);
  EXPECT_NE(id, (*second)["result"]["thread"]["id"]);

  struct Case {
    const char* method;
    json params;
    json expected;
  };
  // Method names are matched with their case, so "Thread/Start" gets the empty result and no new
  // thread. A resume echoes the given id, or an empty one if none is given, and an interrupt
  // succeeds although no turn is running.
  const std::vector<Case> cases = {
      {"thread/list", json::object(), json::parse(R"({"result":{"hasMore":false,"threads":[]}})")},
      {"thread/archive", {{"threadId", "x"}}, json::parse(R"({"result":{}})")},
      {"skills/list", json::object(), json::parse(R"({"result":{}})")},
      {"Thread/Start", json::object(), json::parse(R"({"result":{}})")},
      {"thread/resume", json::object(), json::parse(R"({"result":{"thread":{"id":""}}})")},
      {"thread/resume", {{"threadId", "claude-x"}}, json::parse(R"({"result":{"thread":{"id":"claude-x"}}})")},
      {"turn/interrupt", {{"threadId", "claude-x"}, {"turnId", "pending"}}, json::parse(R"({"result":{}})")},
  };
  for (const auto& c : cases) {
    auto answer = session.send_request(c.method, c.params);
    ASSERT_TRUE(answer) << c.method;
    EXPECT_EQ(*answer, c.expected) << c.method;
  }

  auto models = session.send_request("model/list", json::object());
  ASSERT_TRUE(models);
  // This is a reference into models, which therefore has to stay alive for the checks below.
  const json& data = (*models)["result"]["data"];
  ASSERT_EQ(data.size(), 8u);
  EXPECT_EQ(data[0]["id"], "opus[1m]");
  // Counted over the whole list, so that a second default or a missing one is noticed and not just
  // a wrong one.
  int defaults = 0;
  for (const auto& model : data) {
    EXPECT_EQ(model["supportedReasoningEfforts"], json::array());
    EXPECT_EQ(model["id"], model["model"]);
    if (model["isDefault"] == true) {
      ++defaults;
      EXPECT_EQ(model["id"], "claude-sonnet-4-6");
    }
  }
  EXPECT_EQ(defaults, 1);

  // The refusal comes back as the error of the call itself, and the drain below shows that no turn
  // was announced before it.
  auto bad = session.send_request("turn/start", {{"threadId", "t"}, {"input", json::array()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "empty message");
  // Nothing of a refused turn, and nothing of an interrupt without a turn, reaches the interface.
  EXPECT_EQ(recorder.drain(), std::vector<json>{});
}

TEST(ClaudeSession, CompletesATurnOnceAndKeepsTheOrderOfEvents) {
  Recorder recorder;
  // The caller owns this flag and shares it between the calls: the first one sets it and emits,
  // the second finds it set and stays silent.
  std::atomic<bool> completed{false};
  recorder.session->emit_turn_completed_once(completed, "th", "tu");
  recorder.session->emit_turn_completed_once(completed, "th", "tu");
  for (int i = 0; i < 200; ++i) recorder.session->emit_event(json{{"n", i}});
  auto events = recorder.drain();
  // One completion from the two calls plus the 200 numbered events; the completion takes index 0,
  // so event i is found at i + 1.
  ASSERT_EQ(events.size(), 201u);
  EXPECT_EQ(events[0], json::parse(R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"tu"}}})"));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(events[i + 1]["n"], i);
}

}  // namespace
