/*
 * Presents Claude Code as an agent session with Codex-style requests and events. A started turn
 * runs on a pooled thread, which sends the query to the sidecar; ClaudeStreamLive turns the
 * streamed messages into item events, and the collected messages then supply what was not
 * streamed. A turn stays in in_flight_turns_ until it ends, is interrupted or is killed, and
 * losing that entry tells its thread to stop. A shared completed flag lets one completion through,
 * whichever path comes first. SDK session ids are kept in memory and in the database so that later
 * turns resume the conversation.
 */
#include "agents/claude_code.h"

#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "agents/codex_turn.h"
#include "agents/rules.h"
#include "agents/sidecar.h"
#include "core/id.h"
#include "core/text.h"
#include "db/schema.h"
#include "db/sessions.h"
#include "api/state.h"
#include "api/worker_pool.h"

namespace agents::claude_code {

namespace {

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// The member `key` of `object` when it is a string.
const std::string* string_at(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer refers into `object`, so it is good only while that value lives and is not
  // changed.
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool has_type(const json& value, std::string_view type) {
  const auto* found = string_at(value, "type");
  return found && *found == type;
}

// "Claude API error 500: Internal server error. Retrying in 2 s (attempt 1 of 10)."
std::string api_retry_text(const json& message) {
  const auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = message.find(key);
    if (it == message.end() || !it->is_number()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  std::string text = "Claude API error";
  if (auto status = number("error_status")) text += " " + std::to_string(*status);
  if (const auto* error = string_at(message, "error"); error && !error->empty()) text += ": " + *error;
  const auto delay_ms = number("retry_delay_ms").value_or(0);
  // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and a missing delay, taken
  // as 0, gives 0.
  text += fmt::format(". Retrying in {} s", (delay_ms + 999) / 1000);
  if (auto attempt = number("attempt")) {
    text += fmt::format(" (attempt {}", *attempt);
    if (auto most = number("max_retries")) text += fmt::format(" of {}", *most);
    text += ")";
  }
  return text + ".";
}

// The error of a query whose last result says it failed (the API refused after its retries, say): its text, or
// its subtype when it has none. A successful result answers nothing.
std::optional<std::string> result_error(const json& messages) {
  // Walks back from the end, and the first result met decides. An earlier failure followed by a
  // successful result is no error.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!has_type(*it, "result")) continue;
    const auto* subtype = string_at(*it, "subtype");
    // Either sign is enough: the error flag, or a subtype other than "success" even without the
    // flag.
    const bool failed = it->value("is_error", false) || (subtype && *subtype != "success");
    if (!failed) return std::nullopt;
    if (const auto* result = string_at(*it, "result"); result && !text::is_blank(*result)) return *result;
    if (auto errors = it->find("errors"); errors != it->end() && errors->is_array() && !errors->empty() &&
                                          (*errors)[0].is_string()) {
      return (*errors)[0].get<std::string>();
    }
    return subtype ? "Claude Code ended the turn with " + *subtype : std::string("Claude Code ended the turn with an error");
  }
  return std::nullopt;
}

// "message"."content" when it is an array.
const json* content_blocks(const json& message) {
  if (!message.is_object()) return nullptr;
  auto inner = message.find("message");
  if (inner == message.end() || !inner->is_object()) return nullptr;
  auto content = inner->find("content");
  return content != inner->end() && content->is_array() ? &*content : nullptr;
}

// A tool call without input gets an explicit null, so its item still has an "arguments" member.
json member_or_null(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() ? *it : json(nullptr);
}

std::string tool_name(const json& block) {
  const auto* name = string_at(block, "name");
  return name ? *name : std::string("tool");
}

std::string tool_use_id(const json& block) {
  const auto* id = string_at(block, "id");
  return id ? *id : std::string();
}

// The item id is the SDK's tool use id behind a fixed prefix. ask_approval builds its item id the
// same way, so the approval, the start and later results of one call refer to the same item.
json tool_item(const std::string& id, const std::string& name, const json& input) {
  return json{{"arguments", input},
              {"id", std::string(kToolItemPrefix) + id},
              {"server", std::string(kToolServer)},
              {"tool", name},
              {"type", "mcpToolCall"}};
}

json item_notification(const char* method, const std::string& thread_id, const std::string& turn_id, json item) {
  return json{{"method", method}, {"params", {{"item", std::move(item)}, {"threadId", thread_id}, {"turnId", turn_id}}}};
}

json delta_notification(const std::string& thread_id, const std::string& turn_id, const std::string& item_id,
                        const std::string& delta) {
  return json{{"method", "item/agentMessage/delta"},
              {"params", {{"delta", delta}, {"itemId", item_id}, {"threadId", thread_id}, {"turnId", turn_id}}}};
}

json message_completed(const std::string& thread_id, const std::string& turn_id, const std::string& item_id,
                       const std::string& content, bool segment) {
  json item = {{"content", content}, {"id", item_id}, {"type", "agentMessage"}};
  // Marks text that closes before the turn's last piece. The member is left out, not set to false,
  // for the final text.
  if (segment) item["segment"] = true;
  return item_notification("item/completed", thread_id, turn_id, std::move(item));
}

json message_started(const std::string& thread_id, const std::string& turn_id, const std::string& item_id) {
  return item_notification("item/started", thread_id, turn_id, json{{"id", item_id}, {"type", "agentMessage"}});
}

json tool_completed_item(const std::string& id, const std::string& name, const json& input, const ToolResult& result) {
  json item = tool_item(id, name, input);
  item["result"] = result.text;
  item["status"] = result.failed ? "failed" : "completed";
  return item;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Two numbers overflow only when they have the same sign, so the sign of b tells which limit
    // was passed: the maximum plus 1 stays the maximum.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// A count that is missing, a fraction or not a number reads as 0, so one odd field does not lose
// the rest of the usage.
std::int64_t integer_at(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
  }
  return 0;
}

}  // namespace

// ---- Reading SDK messages ----

std::optional<std::string> extract_assistant_text(const json& message) {
  if (!has_type(message, "assistant")) return std::nullopt;
  const json* blocks = content_blocks(message);
  if (!blocks) return std::nullopt;
  // None means that the message has no text block; a block with empty text gives an empty string
  // instead. Parts are joined without a separator, so "Hel" and "lo" give "Hello".
  std::optional<std::string> text;
  for (const auto& block : *blocks) {
    if (!has_type(block, "text")) continue;
    const auto* part = string_at(block, "text");
    if (!part) continue;
    if (!text) text.emplace();
    *text += *part;
  }
  return text;
}

std::string extract_tool_result_text(const json& block) {
  if (!block.is_object()) return {};
  auto content = block.find("content");
  if (content == block.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string joined;
  // A flag is used because an empty `joined` does not prove that no part was seen: the parts ""
  // and "b" must give a line break and then "b".
  bool first = true;
  for (const auto& element : *content) {
    if (!has_type(element, "text")) continue;
    const auto* part = string_at(element, "text");
    if (!part) continue;
    if (!first) joined += '\n';
    joined += *part;
    first = false;
  }
  return joined;
}

namespace {

ToolResult tool_result_of(const json& block) {
  // Only the boolean true marks a failure; a missing flag or a value of another type reads as
  // success.
  auto error = block.find("is_error");
  return ToolResult{extract_tool_result_text(block), error != block.end() && error->is_boolean() && error->get<bool>()};
}

}  // namespace

// Three nested types have to match before the text is taken. Other stream events, and deltas of
// other kinds such as tool input, give none.
std::optional<std::string> extract_stream_text_delta(const json& message) {
  if (!has_type(message, "stream_event")) return std::nullopt;
  auto event = message.find("event");
  if (event == message.end() || !has_type(*event, "content_block_delta")) return std::nullopt;
  auto delta = event->find("delta");
  if (delta == event->end() || !has_type(*delta, "text_delta")) return std::nullopt;
  const auto* text = string_at(*delta, "text");
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::unordered_map<std::string, ToolResult> collect_tool_results_by_id(const json& messages) {
  std::unordered_map<std::string, ToolResult> results;
  if (!messages.is_array()) return results;
  for (const auto& message : messages) {
    if (!has_type(message, "user")) continue;
    const json* blocks = content_blocks(message);
    if (!blocks) continue;
    for (const auto& block : *blocks) {
      if (!has_type(block, "tool_result")) continue;
      const auto* id = string_at(block, "tool_use_id");
      if (!id || id->empty()) continue;
      // A later result for the same id replaces the earlier one. Blocks without an id are skipped,
      // as no call could be matched to them.
      results[*id] = tool_result_of(block);
    }
  }
  return results;
}

// ---- A finished turn ----

std::string combine_claude_sdk_messages(const json& messages) {
  // The sources are tried in turn and the first that yields text wins. They are not added
  // together, because streamed deltas and whole assistant messages can carry the same words.
  if (!messages.is_array()) return {};
  std::string streamed;
  for (const auto& message : messages) {
    if (auto delta = extract_stream_text_delta(message)) streamed += *delta;
  }
  // Deltas that amount to white space do not count as an answer, so the whole messages are tried
  // next.
  if (!text::is_blank(streamed)) return streamed;

  std::vector<std::string> texts;
  for (const auto& message : messages) {
    if (auto text = extract_assistant_text(message)) texts.push_back(std::move(*text));
  }
  if (!texts.empty()) return join(texts, "\n\n");

  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* subtype = string_at(*it, "subtype");
    const auto* result = string_at(*it, "result");
    if (has_type(*it, "result") && subtype && *subtype == "success" && result) return *result;
  }

  // Last resort for messages in none of the known shapes. The break below takes one member per
  // message, "text" before "content" before "message".
  std::string loose;
  for (const auto& message : messages) {
    for (const char* key : {"text", "content", "message"}) {
      if (const auto* value = string_at(message, key)) {
        loose += *value;
        break;
      }
    }
  }
  return loose;
}

std::optional<std::vector<ClaudeTurnPiece>> collect_claude_structured_pieces(const json& messages) {
  if (!messages.is_array()) return std::nullopt;
  // The results are gathered beforehand because they arrive in user messages after the assistant
  // message that made the call.
  const auto results = collect_tool_results_by_id(messages);
  std::vector<ClaudeTurnPiece> pieces;
  bool saw_tool = false;
  for (const auto& message : messages) {
    if (!has_type(message, "assistant")) continue;
    const json* blocks = content_blocks(message);
    if (!blocks) continue;
    std::string buffer;
    for (const auto& block : *blocks) {
      if (has_type(block, "text")) {
        if (const auto* part = string_at(block, "text")) buffer += *part;
      } else if (has_type(block, "tool_use")) {
        // Text before a call becomes a piece of its own, which keeps the order in which the agent
        // spoke and acted. The clear that follows drops a buffer holding only white space.
        if (!text::is_blank(buffer)) pieces.push_back({.text = std::exchange(buffer, {})});
        buffer.clear();
        ClaudeTurnPiece tool{.is_tool = true, .id = tool_use_id(block), .name = tool_name(block),
                             .input = member_or_null(block, "input")};
        // A call without a result keeps the piece's default result. A call without an id has an
        // empty one, which the collected results do not contain.
        if (auto found = results.find(tool.id); found != results.end()) {
          tool.result = found->second.text;
          tool.failed = found->second.failed;
        }
        pieces.push_back(std::move(tool));
        saw_tool = true;
      }
    }
    if (!text::is_blank(buffer)) pieces.push_back({.text = std::move(buffer)});
  }
  // Without a tool call there is no structure to show, and run_turn falls back to the combined
  // plain text.
  if (!saw_tool) return std::nullopt;
  std::vector<ClaudeTurnPiece> merged;
  for (auto& piece : pieces) {
    // Neighbouring texts come from separate messages and become one paragraph group. The pieces
    // "A", "B", tool, "C" turn into a text of A and B with a blank line between, the tool, and
    // "C".
    if (!piece.is_tool && !merged.empty() && !merged.back().is_tool) {
      merged.back().text += "\n\n" + piece.text;
    } else {
      merged.push_back(std::move(piece));
    }
  }
  return merged;
}

// Separates sentences that were run together where the agent paused between steps: "Done.Let me
// check" becomes "Done.", a blank line and "Let me check". A sentence that already has a space
// after its full stop does not match. The patterns are applied one after another, each to the
// result of the one before.
std::string insert_claude_narrative_paragraph_breaks(std::string text) {
  static constexpr std::string_view kPatterns[] = {".Let me", ".I'll ",  ".Now ",    ".I've ",   ".Searching",
                                                   ".Perfect!", ".Done!", ".I found", ".I can",   ".I changed",
                                                   "!Let me",  "!I'll ",  "!Perfect!", "!Done!"};
  for (auto pattern : kPatterns) {
    if (text.find(pattern) == std::string::npos) continue;
    std::string replacement(pattern.substr(0, 1));
    replacement += "\n\n";
    replacement += pattern.substr(1);
    std::string out;
    std::size_t start = 0;
    // The search goes on behind the match in the old text, so a replacement is not scanned again
    // for the same pattern.
    for (std::size_t at; (at = text.find(pattern, start)) != std::string::npos; start = at + pattern.size()) {
      out.append(text, start, at - start);
      out += replacement;
    }
    out.append(text, start);
    text = std::move(out);
  }
  return text;
}

// ---- Models and token usage ----

json claude_model_catalog() {
  struct Model {
    const char* id;
    const char* display;
    const char* description;
  };
  static constexpr Model kModels[] = {
      {"opus[1m]", "Opus 4.8 1M", "Latest Opus with 1M context"},
      {"claude-opus-4-8", "Opus 4.8", "Opus 4.8"},
      {"claude-opus-4-7-1m", "Opus 4.7 1M", "Opus 4.7 with 1M context"},
      {"claude-opus-4-7", "Opus 4.7", "Opus 4.7"},
      {"claude-opus-4-6-1m", "Opus 4.6 1M", "Opus 4.6 with 1M context"},
      {"claude-opus-4-6", "Opus 4.6", "Opus 4.6"},
      {"claude-sonnet-4-6", "Sonnet 4.6", "Sonnet 4.6"},
      {"claude-haiku-4-5-20251001", "Haiku 4.5", "Haiku 4.5"},
  };
  json catalog = json::array();
  for (const auto& model : kModels) {
    catalog.push_back({{"defaultReasoningEffort", "medium"},
                       {"description", model.description},
                       {"displayName", model.display},
                       {"id", model.id},
                       {"isDefault", std::string_view(model.id) == "claude-sonnet-4-6"},
                       {"model", model.id},
                       {"supportedReasoningEfforts", json::array()}});
  }
  return catalog;
}

// Cached input is counted beside the other input, not as part of it. Each addition stops at the
// limits of the type, so a huge count cannot wrap round to a negative total.
std::int64_t SdkTokenBreakdown::total() const {
  return saturating_add(saturating_add(input_tokens, cached_input_tokens),
                        saturating_add(output_tokens, reasoning_output_tokens));
}

SdkTokenBreakdown& SdkTokenBreakdown::operator+=(const SdkTokenBreakdown& other) {
  input_tokens = saturating_add(input_tokens, other.input_tokens);
  cached_input_tokens = saturating_add(cached_input_tokens, other.cached_input_tokens);
  output_tokens = saturating_add(output_tokens, other.output_tokens);
  reasoning_output_tokens = saturating_add(reasoning_output_tokens, other.reasoning_output_tokens);
  return *this;
}

json to_token_usage_json(const SdkTokenBreakdown& usage) {
  return json{{"cachedInputTokens", usage.cached_input_tokens},
              {"inputTokens", usage.input_tokens},
              {"outputTokens", usage.output_tokens},
              {"reasoningOutputTokens", usage.reasoning_output_tokens},
              {"totalTokens", usage.total()}};
}

std::optional<SdkTokenBreakdown> extract_result_usage(const json& messages) {
  if (!messages.is_array()) return std::nullopt;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!has_type(*it, "result")) continue;
    auto usage = it->find("usage");
    // The newest result decides when it has no usage object: the search ends with none. A usage
    // that adds up to less than 1 is passed over instead, and an earlier result may still answer.
    if (usage == it->end() || !usage->is_object()) return std::nullopt;
    SdkTokenBreakdown found{
        .input_tokens = integer_at(*usage, "input_tokens"),
        .cached_input_tokens =
            saturating_add(integer_at(*usage, "cache_read_input_tokens"), integer_at(*usage, "cache_creation_input_tokens")),
        .output_tokens = integer_at(*usage, "output_tokens"),
        .reasoning_output_tokens = integer_at(*usage, "reasoning_output_tokens")};
    if (found.total() >= 1) return found;
  }
  return std::nullopt;
}

// ---- The live translator ----

ClaudeStreamLive::ClaudeStreamLive(ClaudeSession& session, const std::string& thread_id, const std::string& turn_id,
                                   std::string item_id)
    : session_(session), thread_id_(thread_id), turn_id_(turn_id), item_id_(std::move(item_id)) {}

// Called for each message while the query runs. segment_text_ holds the text sent so far for the
// open message item, and tool_calls_ and tool_results_ let a call and its result meet whichever
// comes first.
void ClaudeStreamLive::process_sdk_message(const json& message) {
  if (has_type(message, "system")) {
    // Claude Code retries a failed API request by itself; each retry is shown as progress, not as a failure.
    const auto* subtype = string_at(message, "subtype");
    if (subtype && *subtype == "api_retry") {
      session_.emit_event(codex_turn::turn_error_notification(thread_id_, turn_id_, api_retry_text(message), true));
    }
    return;
  }
  if (has_type(message, "stream_event")) {
    if (auto delta = extract_stream_text_delta(message)) {
      saw_stream_text_ = true;
      segment_text_ += *delta;
      emit_agent_delta(*delta);
    }
  } else if (has_type(message, "assistant")) {
    const json* blocks = content_blocks(message);
    bool with_tools = false;
    if (blocks) {
      // One tool call anywhere in the message sends it down the tool path, because the open text
      // item then has to be closed before the call is shown.
      for (const auto& block : *blocks) with_tools = with_tools || has_type(block, "tool_use");
    }
    if (with_tools) {
      ingest_assistant_with_tools(*blocks);
    } else {
      ingest_assistant_text_only(message);
    }
  } else if (has_type(message, "user")) {
    const json* blocks = content_blocks(message);
    if (!blocks) return;
    for (const auto& block : *blocks) {
      if (!has_type(block, "tool_result")) continue;
      const auto* id = string_at(block, "tool_use_id");
      if (!id || id->empty()) continue;
      // Stored before the update is sent, because the update reads it from the map. If the call is
      // not known yet, the result waits here for ingest_assistant_with_tools.
      tool_results_[*id] = tool_result_of(block);
      emit_mcp_tool_result_update(*id);
    }
  }
}

// A whole assistant message usually repeats text that was already streamed, so only what is new is
// sent. With "Hel" streamed and "Hello" arriving, the delta is "lo"; with "Hello" streamed,
// nothing is sent. Text that does not begin with the streamed part is added in full.
void ClaudeStreamLive::ingest_assistant_text_only(const json& message) {
  auto text = extract_assistant_text(message);
  if (!text) return;
  const std::string incoming = trimmed(*text);
  if (incoming.empty()) return;
  const std::string current = trimmed(segment_text_);
  if (current == incoming) return;
  if (!current.empty() && incoming.starts_with(current)) {
    // `incoming` is trimmed, so trimming the rest only removes its leading white space.
    std::string rest = trimmed(std::string_view(incoming).substr(current.size()));
    if (rest.empty()) return;
    segment_text_ += rest;
    emit_agent_delta(rest);
    return;
  }
  segment_text_ += incoming;
  emit_agent_delta(incoming);
}

void ClaudeStreamLive::ingest_assistant_with_tools(const json& blocks) {
  std::string leading;
  for (const auto& block : blocks) {
    if (has_type(block, "tool_use")) break;
    if (has_type(block, "text")) {
      if (const auto* part = string_at(block, "text")) leading += *part;
    }
  }
  // The message's own leading text is preferred over the streamed copy, which only serves when the
  // message has none. Either way the open item is closed before the tool items appear.
  if (!text::is_blank(leading)) {
    emit_agent_segment_complete(leading, true);
  } else if (!text::is_blank(segment_text_)) {
    emit_agent_segment_complete(segment_text_, true);
  }
  // The segment has been closed, so its text must not be compared with, or added to, the text of
  // the next item.
  segment_text_.clear();

  std::string trailing;
  bool after_tool = false;
  for (const auto& block : blocks) {
    // Text between two calls is gathered here as well, and so appears after the last call of this
    // message.
    if (has_type(block, "text") && after_tool) {
      if (const auto* part = string_at(block, "text")) trailing += *part;
    } else if (has_type(block, "tool_use")) {
      after_tool = true;
      const std::string id = tool_use_id(block);
      const std::string name = tool_name(block);
      json input = member_or_null(block, "input");
      auto known = tool_results_.find(id);
      // A result is normally still to come, so the item is first completed with a default one.
      // emit_mcp_tool_result_update later sends the completion again under the same item id with
      // the real text.
      const ToolResult result = known != tool_results_.end() ? known->second : ToolResult{};
      tool_calls_[id] = {name, input};
      session_.emit_event(item_notification("item/started", thread_id_, turn_id_, tool_item(id, name, input)));
      session_.emit_event(
          item_notification("item/completed", thread_id_, turn_id_, tool_completed_item(id, name, input, result)));
    }
  }
  saw_tools_ = true;
  // Text after the tools needs a new item, since the old one has been completed. Later deltas use
  // this id, so it is announced before one is sent.
  item_id_ = id::new_uuid();
  session_.emit_event(message_started(thread_id_, turn_id_, item_id_));
  const std::string tail = trimmed(trailing);
  if (!tail.empty()) {
    segment_text_ += tail;
    emit_agent_delta(tail);
  }
}

void ClaudeStreamLive::emit_agent_delta(const std::string& delta) {
  if (delta.empty()) return;
  session_.emit_event(delta_notification(thread_id_, turn_id_, item_id_, delta));
}

void ClaudeStreamLive::emit_agent_segment_complete(const std::string& text, bool segment) {
  const std::string content = trimmed(text);
  // Blank text sends no completion at all, so an item can stay announced without one.
  if (content.empty()) return;
  session_.emit_event(message_completed(thread_id_, turn_id_, item_id_, content, segment));
}

void ClaudeStreamLive::emit_mcp_tool_result_update(const std::string& tool_use_id) {
  auto call = tool_calls_.find(tool_use_id);
  // A result for a call that this turn has not announced has no name or input to show. It stays in
  // tool_results_ without an event.
  if (call == tool_calls_.end()) return;
  auto result = tool_results_.find(tool_use_id);
  session_.emit_event(item_notification(
      "item/completed", thread_id_, turn_id_,
      tool_completed_item(tool_use_id, call->second.first, call->second.second,
                          result != tool_results_.end() ? result->second : ToolResult{})));
}

// Brings the shown tool items into line with the full list of messages once the query has ended. A
// call can occur there more than once with its input more or less complete.
void ClaudeStreamLive::reconcile_mcp_tools_from_messages(const json& messages) {
  if (!saw_tools_ || !messages.is_array()) return;
  const auto results = collect_tool_results_by_id(messages);
  // Per id the call whose input is the longest compact JSON; the earlier one on a tie.
  std::unordered_map<std::string, std::pair<std::size_t, std::pair<std::string, json>>> calls;
  for (const auto& message : messages) {
    if (!has_type(message, "assistant")) continue;
    const json* blocks = content_blocks(message);
    if (!blocks) continue;
    for (const auto& block : *blocks) {
      if (!has_type(block, "tool_use")) continue;
      const std::string id = tool_use_id(block);
      if (id.empty()) continue;
      json input = member_or_null(block, "input");
      // The length stands for completeness: an input of {} counts 2 characters and {"a":1} counts
      // 7, so the second wins. Invalid UTF-8 is replaced while measuring, because dump would
      // otherwise throw.
      std::size_t length = input.dump(-1, ' ', false, json::error_handler_t::replace).size();
      auto [it, inserted] = calls.try_emplace(id, length, std::pair{tool_name(block), input});
      if (!inserted && length > it->second.first) it->second = {length, {tool_name(block), std::move(input)}};
    }
  }
  for (auto& [id, call] : calls) {
    tool_calls_[id] = std::move(call.second);
    // A result seen live is kept when the final messages hold none for the call. The update then
    // repeats the item's completion, in no fixed order between calls.
    if (auto result = results.find(id); result != results.end()) tool_results_[id] = result->second;
    emit_mcp_tool_result_update(id);
  }
}

std::string ClaudeStreamLive::finalize(const json& messages) {
  std::string combined = combine_claude_sdk_messages(messages);
  // Text left in the open segment closes the current item. Without any, the combined text is used
  // only when no tool ran, because after a tool it would repeat segments that were already
  // completed.
  if (!text::is_blank(segment_text_)) {
    emit_agent_segment_complete(segment_text_, false);
  } else if (saw_stream_text_ && !saw_tools_ && !text::is_blank(combined)) {
    emit_agent_segment_complete(insert_claude_narrative_paragraph_breaks(combined), false);
  }
  return combined;
}

// ---- The session ----

struct ClaudeSession::TurnArgs {
  std::string thread_id;
  std::string turn_id;
  std::string item_id;
  std::string prompt;
  std::optional<std::string> model;
  bool plan_mode = false;
  std::string access_mode = "current";
  std::optional<std::string> effort;
  std::shared_ptr<std::atomic<bool>> completed;
};

ClaudeSession::ClaudeSession(types::WorkspaceEntry entry, events::SharedEventSink sink, ClaudeHost host)
    : entry_(std::move(entry)), sink_(std::move(sink)), host_(std::move(host)) {}

ClaudeSession::~ClaudeSession() = default;

// The sink only queues what it is given, so the event goes to it straight from the emitting thread: a thread
// of its own would cost a wake-up per event. The lock keeps the order across the threads that emit.
void ClaudeSession::emit_event(json message) {
  std::lock_guard lock(emit_mutex_);
  if (!sink_) return;
  sink_->emit_app_server_event(events::AppServerEvent{entry_.id, std::move(message)});
}

void ClaudeSession::emit_turn_completed_once(std::atomic<bool>& completed, const std::string& thread_id,
                                             const std::string& turn_id) {
  bool expected = false;
  // The exchange succeeds for one caller only. An interrupt and a query that finishes at the same
  // moment may both come here, and the second sends nothing.
  if (!completed.compare_exchange_strong(expected, true)) return;
  emit_event(json{{"method", "turn/completed"}, {"params", {{"threadId", thread_id}, {"turn", {{"id", turn_id}}}}}});
}

// Shows a finished turn whose messages were not translated live. The first text uses `item_id`,
// which handle_turn_start has already announced, and the combined text is returned to the caller.
std::string ClaudeSession::emit_claude_turn_from_structured_pieces(const std::string& thread_id,
                                                                   const std::string& turn_id,
                                                                   const std::string& item_id,
                                                                   const std::vector<ClaudeTurnPiece>& pieces) {
  std::string current = item_id;
  std::string combined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    const bool last = i + 1 == pieces.size();
    if (!piece.is_tool) {
      const std::string text = trimmed(piece.text);
      if (text.empty()) continue;
      if (!combined.empty()) combined += "\n\n";
      combined += text;
      emit_event(delta_notification(thread_id, turn_id, current, text));
      // Text with a piece after it is marked as a segment; text that ends the turn is not.
      emit_event(message_completed(thread_id, turn_id, current, text, !last));
      continue;
    }
    emit_event(item_notification("item/started", thread_id, turn_id, tool_item(piece.id, piece.name, piece.input)));
    emit_event(item_notification("item/completed", thread_id, turn_id,
                                 tool_completed_item(piece.id, piece.name, piece.input,
                                                     ToolResult{piece.result, piece.failed})));
    // A new message item is opened only where text follows a tool. For text, tool, tool, text it
    // opens after the second tool, so no empty item appears between the two calls.
    if (!last && !pieces[i + 1].is_tool && !text::is_blank(pieces[i + 1].text)) {
      current = id::new_uuid();
      emit_event(message_started(thread_id, turn_id, current));
    }
  }
  return combined;
}

std::optional<std::filesystem::path> ClaudeSession::db_path() const {
  // The state is held weakly, so a session does not keep it alive; once it has gone there is no
  // database to use.
  auto state = host_.state.lock();
  if (!state) return std::nullopt;
  return state->db_path;
}

std::optional<std::string> ClaudeSession::load_claude_sdk_session_id(const std::string& thread_id) {
  if (thread_id.empty()) return std::nullopt;
  {
    // The lock is released before the database is opened, so other threads can use the ids during
    // the disk access.
    std::lock_guard lock(sdk_ids_mutex_);
    if (auto it = sdk_session_ids_.find(thread_id); it != sdk_session_ids_.end()) return it->second;
  }
  auto path = db_path();
  if (!path) return std::nullopt;
  auto conn = db::schema::open_initialized(*path);
  if (!conn) return std::nullopt;
  auto stored = db::sessions::get_claude_sdk_session_id(*conn, thread_id);
  if (!stored || !*stored) return std::nullopt;
  std::lock_guard lock(sdk_ids_mutex_);
  sdk_session_ids_[thread_id] = **stored;
  // An id read from the database is by definition stored, so remember_claude_sdk_session_id need
  // not write it back.
  stored_sdk_session_ids_[thread_id] = **stored;
  return **stored;
}

void ClaudeSession::remember_claude_sdk_session_id(const std::string& thread_id, const std::string& sdk_id) {
  const std::string id = trimmed(sdk_id);
  if (thread_id.empty() || id.empty()) return;
  {
    std::lock_guard lock(sdk_ids_mutex_);
    // The memory copy is set first, so the next turn can resume even when the database cannot be
    // opened.
    sdk_session_ids_[thread_id] = id;
    // Every resumed query of a thread reports the same id: once its row holds it, a turn costs no database
    // write (which would wait for the disk).
    if (auto it = stored_sdk_session_ids_.find(thread_id); it != stored_sdk_session_ids_.end() && it->second == id) {
      return;
    }
  }
  auto path = db_path();
  if (!path) return;
  auto conn = db::schema::open_initialized(*path);
  if (!conn || !db::sessions::set_claude_sdk_session_id(*conn, thread_id, id)) return;
  // A thread whose row the page has not stored yet keeps nothing: the next finished query writes again.
  auto stored = db::sessions::get_claude_sdk_session_id(*conn, thread_id);
  if (!stored || *stored != id) return;
  std::lock_guard lock(sdk_ids_mutex_);
  // The lock was free during the write, and another thread may have forgotten or replaced the id
  // since. Only an id that is still current is marked as stored.
  if (auto it = sdk_session_ids_.find(thread_id); it != sdk_session_ids_.end() && it->second == id) {
    stored_sdk_session_ids_[thread_id] = id;
  }
}

// Both places have to be cleared: with the row left in the database, the next load would bring the
// refused id back.
void ClaudeSession::forget_claude_sdk_session_id(const std::string& thread_id) {
  if (thread_id.empty()) return;
  {
    std::lock_guard lock(sdk_ids_mutex_);
    sdk_session_ids_.erase(thread_id);
    stored_sdk_session_ids_.erase(thread_id);
  }
  if (auto path = db_path()) {
    if (auto conn = db::schema::open_initialized(*path)) (void)db::sessions::clear_claude_sdk_session_id(*conn, thread_id);
  }
}

void ClaudeSession::emit_thread_token_usage_updated(const std::string& thread_id, const SdkTokenBreakdown& usage) {
  if (thread_id.empty() || usage.total() <= 0) return;
  SdkTokenBreakdown total;
  {
    std::lock_guard lock(totals_mutex_);
    // The sum lives in this session object and starts from nothing with a new one. After turns of
    // 100 and 50 tokens the event reports 50 as "last" and 150 as "total".
    total = (token_totals_[thread_id] += usage);
  }
  emit_event(json{{"method", "thread/tokenUsage/updated"},
                  {"params",
                   {{"threadId", thread_id},
                    {"tokenUsage",
                     {{"last", to_token_usage_json(usage)},
                      {"modelContextWindow", nullptr},
                      {"total", to_token_usage_json(total)}}}}}});
}

namespace {

}  // namespace

Result<std::string> build_claude_prompt(const json& params) {
  if (!params.is_object() || !params.contains("input")) return fail(std::string(kMissingInput));
  auto input = params.find("input");
  if (input == params.end()) return fail(std::string(kMissingInput));
  if (!input->is_array()) return fail(std::string(kInvalidInput));
  std::vector<std::string> texts;
  std::vector<std::string> images;
  for (const auto& element : *input) {
    const auto* type = string_at(element, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const auto* text = string_at(element, "text")) texts.push_back(*text);
    } else if (*type == "image" || *type == "localImage") {
      // A "path" is preferred to a "url". Web addresses are skipped below, because the prompt
      // refers to images by a place that can be opened as a file.
      auto where = element.contains("path") ? element["path"] : member_or_null(element, "url");
      if (!where.is_string()) continue;
      auto path = where.get<std::string>();
      if (path.starts_with("http://") || path.starts_with("https://")) continue;
      images.push_back(std::move(path));
    }
  }
  std::string joined = join(texts, "\n");
  if (images.empty()) {
    // Only a message with neither text nor a usable image is refused. An image whose address was
    // skipped does not count, so on its own it ends here too.
    if (text::is_blank(joined)) return fail(std::string(kEmptyMessage));
    return joined;
  }
  std::vector<std::string> lines;
  for (const auto& path : images) {
    std::string name = std::filesystem::path(path).filename().string();
    // A path ending in a slash has no file name, and a name that is not valid UTF-8 could not be
    // sent as JSON; both get a neutral label.
    if (name.empty() || !text::is_valid_utf8(name)) name = "image";
    lines.push_back("![" + name + "](" + path + ")");
  }
  const std::string image_lines = join(lines, "\n");
  // The text comes first, then a dividing line, then one line per image. With images alone, a
  // standard request takes the place of the text, in the singular or plural by their number.
  if (!text::is_blank(joined)) return trimmed(joined) + "\n\n---\n\n" + image_lines;
  return std::string("Please analyze the following image") + (images.size() > 1 ? "s" : "") + ":\n\n" + image_lines;
}

namespace {

std::optional<std::string> effort_of(const json& params) {
  auto it = params.find("effort");
  // The second name is looked up only when the first is absent. An "effort" that is not a string
  // gives none and does not fall back.
  if (it == params.end()) it = params.find("effortLevel");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  std::string effort = trimmed(it->get<std::string>());
  if (effort.empty()) return std::nullopt;
  return effort;
}

// The SDK's refusal to resume a conversation it does not know: the one failure a start without "resume" mends.
bool is_unknown_sdk_session(std::string_view error) {
  return error.find("No conversation found") != std::string_view::npos;
}

// The threads that run turns. A turn's thread waits on its query for as long as the turn lasts, so every turn
// gets a thread of its own; a thread that finished a turn is kept a while for the next, because a new thread
// waits far longer for a processor than one woken from sleep on a busy machine. Like the detached threads it
// stands for, the pool is the process's and never torn down: the program's exit does not wait for running turns.
commands::WorkerPool& turn_workers() {
  static auto* workers = new commands::WorkerPool(2);
  return *workers;
}

// Marks a thread's query as ended when it goes out of scope.
struct QueryEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  void wait() {
    std::unique_lock lock(mutex);
    // The condition is tested under the lock, so a waiter that comes after mark returns at once,
    // and a wake-up without cause goes back to waiting.
    changed.wait(lock, [&] { return ended; });
  }
  void mark() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
};

}  // namespace

// Answers as soon as the turn is under way; its output and its end arrive as events. A message for
// a thread with a turn in flight steers that turn instead of starting another.
Result<json> ClaudeSession::handle_turn_start(const json& params) {
  TurnArgs args;
  if (const auto* thread = string_at(params, "threadId")) args.thread_id = *thread;
  args.turn_id = "turn-" + id::new_uuid();
  args.item_id = "item-" + id::new_uuid();
  args.completed = std::make_shared<std::atomic<bool>>(false);
  if (const auto* model = string_at(params, "model")) args.model = *model;
  args.plan_mode = params.is_object() && params.value("planMode", json(false)) == json(true);
  if (const auto* access = string_at(params, "accessMode")) args.access_mode = *access;
  args.effort = effort_of(params);
  // The prompt is checked before an event is sent, so a refused message leaves no half-started
  // turn on the page.
  auto prompt = build_claude_prompt(params);
  if (!prompt) return fail(prompt.error());
  args.prompt = std::move(*prompt);

  if (!args.thread_id.empty()) {
    std::optional<std::string> running;
    {
      std::lock_guard lock(turns_mutex_);
      // The id is copied out so that the lock is free during the call to the sidecar, which may
      // take a while.
      if (auto it = in_flight_turns_.find(args.thread_id); it != in_flight_turns_.end()) running = it->second.turn_id;
    }
    if (running) {
      if (!host_.sidecar) return fail(std::string(kSteerRefused));
      auto accepted = host_.sidecar->steer_agent_session(args.thread_id, args.prompt);
      if (!accepted) return fail(accepted.error());
      if (!*accepted) return fail(std::string(kSteerRefused));
      // The answer names the turn already running. The id made above is dropped, and no new start
      // is announced.
      return json{{"result", {{"steered", true}, {"turn", {{"id", *running}}}}}};
    }
  }

  // Sent before the job is posted, so that the page knows the turn and its first item before
  // output for them can arrive.
  emit_event(json{{"method", "turn/started"}, {"params", {{"threadId", args.thread_id}, {"turn", {{"id", args.turn_id}}}}}});
  emit_event(message_started(args.thread_id, args.turn_id, args.item_id));
  if (!args.thread_id.empty()) {
    std::lock_guard lock(turns_mutex_);
    // Registered before the job is posted, because run_turn treats a missing entry as an
    // interrupt. The request id 0 says that no query has been sent.
    in_flight_turns_[args.thread_id] = {args.turn_id, args.thread_id, args.completed, 0};
  }
  json answer = {{"result", {{"turn", {{"id", args.turn_id}}}}}};
  if (!turn_workers().post([self = shared_from_this(), args] { self->run_turn(args); })) {
    // The caller still gets the turn's id; the failure reaches the page as events of that turn,
    // like one that happens later.
    fail_turn(args, "Failed to start the turn: no thread could be started");
  }
  return answer;
}

void ClaudeSession::end_turn(const std::string& thread_id, const std::string& turn_id, std::atomic<bool>& completed) {
  std::lock_guard lock(turns_mutex_);
  // The turn id is compared because the thread may already be running a newer turn, whose entry
  // must stay.
  if (auto it = in_flight_turns_.find(thread_id); it != in_flight_turns_.end() && it->second.turn_id == turn_id) {
    in_flight_turns_.erase(it);
  }
  // Sent with turns_mutex_ held, and emit_event takes emit_mutex_ inside it. Code that holds
  // emit_mutex_ must therefore not take turns_mutex_.
  emit_turn_completed_once(completed, thread_id, turn_id);
}

// Runs on a pooled thread for the whole length of the turn. Each way out ends the turn through
// end_turn, fail_turn or the completion at the bottom, so the page is not left with a turn that
// seems to run on.
void ClaudeSession::run_turn(const TurnArgs& args) {
  // The thread's previous query (one interrupted, say) ends before this one starts under the same SDK session.
  auto ended = std::make_shared<QueryEnd>();
  std::shared_ptr<QueryEnd> previous;
  {
    std::lock_guard lock(query_ends_mutex_);
    // Each turn puts its own marker in the slot and waits for the one it replaced, so three turns
    // of a thread form a chain. Turns without a thread id share the empty key and therefore follow
    // one another too.
    auto& slot = query_ends_[args.thread_id];
    previous = std::static_pointer_cast<QueryEnd>(slot);
    slot = ended;
  }
  struct Release {
    ClaudeSession& session;
    const std::string& thread_id;
    std::shared_ptr<QueryEnd> ended;
    ~Release() {
      {
        std::lock_guard lock(session.query_ends_mutex_);
        // A later turn may have put its marker here already; erasing that one would let the turn
        // after it start without waiting.
        if (auto it = session.query_ends_.find(thread_id); it != session.query_ends_.end() && it->second == ended) {
          session.query_ends_.erase(it);
        }
      }
      ended->mark();
    }
  } release{*this, args.thread_id, ended};
  if (previous) previous->wait();

  std::optional<std::string> key;
  if (auto state = host_.state.lock()) {
    // The key is copied under its lock, and a blank one counts as none. It is read anew for each
    // turn, so a changed key is picked up by the next one.
    std::lock_guard lock(state->keys_mutex);
    if (state->keys.anthropic_api_key && !text::is_blank(*state->keys.anthropic_api_key)) {
      key = trimmed(*state->keys.anthropic_api_key);
    }
  }
  auto sidecar = host_.sidecar;
  if (!sidecar) return end_turn(args.thread_id, args.turn_id, *args.completed);
  if (auto started = sidecar->start(key); !started) return fail_turn(args, started.error());

  // Registers the query's request id. A turn whose registration has gone (an interrupt or a kill came first)
  // sends no query at all.
  auto register_request = [&](std::uint64_t request_id) {
    std::lock_guard lock(turns_mutex_);
    auto it = in_flight_turns_.find(args.thread_id);
    const bool ours = it != in_flight_turns_.end() && it->second.turn_id == args.turn_id;
    // A turn without a thread id was not registered at the start, so a missing entry is no sign of
    // an interrupt for it.
    if (!args.thread_id.empty() && !ours) return false;
    if (args.completed->load()) return false;
    // From here on an interrupt finds a request id other than 0 and can cancel the query in the
    // sidecar.
    in_flight_turns_[args.thread_id] = {args.turn_id, args.thread_id, args.completed, request_id};
    return true;
  };
  auto still_registered = [&] {
    std::lock_guard lock(turns_mutex_);
    auto it = in_flight_turns_.find(args.thread_id);
    return it != in_flight_turns_.end() && it->second.turn_id == args.turn_id;
  };

  // The id is drawn before the query is sent, so that it can be registered first and an interrupt
  // has something to cancel.
  std::uint64_t request_id = sidecar->next_request_id();
  if (!register_request(request_id)) return end_turn(args.thread_id, args.turn_id, *args.completed);

  // The sidecar enforces the access mode; only a full-access turn skips Claude Code's permission checks.
  json query = {{"accessMode", args.access_mode},
                {"cwd", entry_.path},
                {"includePartialMessages", true},
                {"persistSession", true},
                {"prompt", args.prompt},
                {"sessionId", args.thread_id.empty() ? args.turn_id : args.thread_id}};
  if (args.plan_mode) query["permissionMode"] = "plan";
  if (args.model) query["model"] = *args.model;
  if (args.effort) query["effortLevel"] = *args.effort;
  // Approvals still open when the turn ends can no longer be used, since their query has gone. The
  // destructor removes them on the early returns as well.
  struct DropApprovals {
    ClaudeSession& session;
    const std::string& turn_id;
    ~DropApprovals() { session.drop_approvals(turn_id); }
  } drop_approvals_at_end{*this, args.turn_id};
  // Both callbacks refer to locals of this function, so they must not be called after it has
  // returned.
  const sidecar::KorvanthSidecar::RequestCallback on_request = [&](const json& sidecar_id, const json& params) {
    ask_approval(args, sidecar_id, params);
  };

  auto resume = load_claude_sdk_session_id(args.thread_id);
  std::optional<ClaudeStreamLive> live;
  json outcome;
  // The second attempt exists for one case: the SDK does not know the stored conversation. The id
  // is then forgotten and the query sent again without "resume"; other errors end the turn at
  // once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (resume) {
      query["resume"] = *resume;
    } else {
      query.erase("resume");
    }
    if (attempt == 1) {
      // The repeated query gets an id of its own, and registering it also checks that the turn was
      // not interrupted in the meantime.
      request_id = sidecar->next_request_id();
      if (!register_request(request_id)) return end_turn(args.thread_id, args.turn_id, *args.completed);
    }
    // A new translator per attempt, so that text or tool calls of a refused query do not count
    // towards the next one.
    live.emplace(*this, args.thread_id, args.turn_id, args.item_id);
    // A stop that reached the sidecar before it knew the query: the query is cancelled once it shows up.
    std::atomic<bool> cancel_sent{false};
    auto on_message = [&](const json& message) {
      live->process_sdk_message(message);
      // Tested on each message, with one cancel per attempt at most. The cancel runs on a thread
      // of its own so that the message callback does not wait for it; that thread holds copies of
      // what it needs, as it may outlast this turn.
      if (!args.thread_id.empty() && !cancel_sent.load() && !still_registered()) {
        cancel_sent = true;
        std::thread([sidecar, request_id, session = args.thread_id] {
          (void)sidecar->cancel_agent_query(request_id, session);
        }).detach();
      }
    };
    auto answer = sidecar->rpc_agent_query_with_id(request_id, query, on_message, on_request);
    if (answer) {
      outcome = std::move(*answer);
      break;
    }
    if (attempt == 0 && resume && is_unknown_sdk_session(answer.error())) {
      forget_claude_sdk_session_id(args.thread_id);
      resume.reset();
      continue;
    }
    return fail_turn(args, answer.error());
  }

  // An outcome of another shape becomes an empty list, so the steps below need no further checks
  // and end with an empty answer.
  const json messages = outcome.is_object() && outcome.contains("messages") && outcome["messages"].is_array()
                            ? outcome["messages"]
                            : json::array();
  {
    // The query is over, so the entry goes before the remaining events are sent. A message that
    // arrives from now on starts a new turn instead of trying to steer a finished query.
    std::lock_guard lock(turns_mutex_);
    auto it = in_flight_turns_.find(args.thread_id);
    if (it != in_flight_turns_.end() && it->second.turn_id == args.turn_id) in_flight_turns_.erase(it);
  }
  // The newest id wins. It is remembered before the result is checked, so a conversation whose
  // turn failed can still be resumed.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* sdk_id = string_at(*it, "session_id");
    if (sdk_id && !text::is_blank(*sdk_id)) {
      remember_claude_sdk_session_id(args.thread_id, *sdk_id);
      break;
    }
  }
  if (auto error = result_error(messages)) {
    // Text already on the page is closed as an item before the turn is reported as failed.
    if (live->saw_stream_text() || live->saw_tools()) (void)live->finalize(messages);
    return fail_turn(args, *error);
  }
  // Tool items are corrected first, so the closing text that finalize sends comes after them.
  if (live->saw_tools()) live->reconcile_mcp_tools_from_messages(messages);
  // One of three ways shows the answer: live output is only closed, a turn with tools that was not
  // streamed is rebuilt piece by piece, and plain text is sent as one delta and its completion.
  if (live->saw_stream_text() || live->saw_tools()) {
    (void)live->finalize(messages);
  } else if (auto pieces = collect_claude_structured_pieces(messages)) {
    (void)emit_claude_turn_from_structured_pieces(args.thread_id, args.turn_id, args.item_id, *pieces);
  } else {
    const std::string text = insert_claude_narrative_paragraph_breaks(combine_claude_sdk_messages(messages));
    if (!text.empty()) emit_event(delta_notification(args.thread_id, args.turn_id, args.item_id, text));
    // Sent even when the text is empty, because the item was announced at the start of the turn
    // and has to be closed.
    emit_event(message_completed(args.thread_id, args.turn_id, args.item_id, text, false));
  }
  // The usage goes out before the completion, so the counts belong to a turn the page still
  // regards as running.
  if (auto usage = extract_result_usage(messages)) emit_thread_token_usage_updated(args.thread_id, *usage);
  emit_turn_completed_once(*args.completed, args.thread_id, args.turn_id);
}

namespace {

// The text of a sidecar error: the "message" of a JSON-RPC error object, else the text itself.
std::string error_text(std::string_view error) {
  // Parsing without exceptions gives a discarded value for plain text. That is no object, so the
  // lookup finds nothing and the text is returned unchanged.
  json parsed = json::parse(error, nullptr, false);
  if (const auto* message = string_at(parsed, "message")) return *message;
  return std::string(error);
}

bool is_edit_tool(std::string_view tool) {
  return tool == "Edit" || tool == "MultiEdit" || tool == "Write" || tool == "NotebookEdit";
}

}  // namespace

void ClaudeSession::fail_turn(const TurnArgs& args, std::string_view error) {
  // A sidecar that ended took its queries with it: say so rather than how the pipe noticed.
  const std::string reason = error == sidecar::kStdoutClosed || error == sidecar::kClosedBeforeQuery
                                 ? std::string("The Claude sidecar stopped during this turn.")
                                 : error_text(error);
  // An interrupted turn already has its completion, and the error that its cancelled query returns
  // is not shown.
  if (!args.completed->load()) {
    emit_event(codex_turn::turn_error_notification(args.thread_id, args.turn_id, reason, false));
  }
  bool expected = false;
  // The flag is claimed again here because an interrupt can slip in after the test above. Only the
  // winner sends a completion, and here it carries the reason.
  if (args.completed->compare_exchange_strong(expected, true)) {
    emit_event(codex_turn::failed_turn_completed(args.thread_id, args.turn_id, reason));
  }
  end_turn(args.thread_id, args.turn_id, *args.completed);  // forgets the turn; its completion is sent
}

std::optional<std::filesystem::path> ClaudeSession::rules_path() const {
  // Built from the session's own entry as a fallback. The program's list of workspaces replaces it
  // when the entry is found there, which gives the folders as they are now.
  rules::WorkspaceFolders folders{entry_.kind == types::WorkspaceKind::Worktree, entry_.path, std::nullopt};
  if (auto state = host_.state.lock()) {
    std::lock_guard lock(state->workspaces_mutex);
    if (auto found = rules::find_workspace_folders(state->workspaces, entry_.id)) folders = std::move(*found);
  }
  return rules::rules_path_of(folders);
}

namespace {

// The lines an edit tool's input takes out ("-") and puts in ("+"), so that its approval can count them: the
// replaced and the new text of an edit (each edit of a multi-edit), the whole content of a write.
std::string proposed_edit_lines(const json& input) {
  std::string lines;
  auto add = [&](const std::string* text, char mark) {
    if (text == nullptr || text->empty()) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
      // Text without a final line break still gives its last line, and a final break adds no empty
      // one. Replacing "a", "b" on two lines with "a" yields -a, -b and +a: unchanged lines count
      // on both sides, as no comparison is made.
      const size_t end = rest.find('\n');
      lines += mark;
      lines.append(rest.substr(0, end));
      lines += '\n';
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  };
  auto add_edit = [&](const json& edit) {
    add(string_at(edit, "old_string"), '-');
    add(string_at(edit, "new_string"), '+');
  };
  // An input uses the fields of its own tool and the missing ones add nothing, so one pass serves
  // single edits, multiple edits, whole files and notebook cells.
  add_edit(input);
  if (input.is_object() && input.contains("edits") && input["edits"].is_array()) {
    for (const json& edit : input["edits"]) add_edit(edit);
  }
  add(string_at(input, "content"), '+');
  add(string_at(input, "new_source"), '+');
  return lines;
}

}  // namespace

// Turns a permission request of the sidecar into an approval request for the page and returns
// without waiting; answer_approval later sends the decision back. It uses host_.sidecar unchecked,
// which holds because run_turn has returned before this point when there is none.
void ClaudeSession::ask_approval(const TurnArgs& args, const json& sidecar_id, const json& params) {
  const auto* tool_name = string_at(params, "toolName");
  const std::string tool = tool_name ? *tool_name : "tool";
  const json input = params.is_object() && params.contains("input") ? params["input"] : json::object();
  // Only a Bash call with a text command takes the command path and the rules; a Bash call without
  // one is asked about like other tools.
  const auto* command = tool == "Bash" ? string_at(input, "command") : nullptr;
  // A command the user allowed for good runs without asking, as it does for Codex.
  if (command) {
    if (auto path = rules_path(); path && rules::allows_command(*path, *command)) {
      (void)host_.sidecar->answer_request(sidecar_id, json{{"behavior", "allow"}});
      return;
    }
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(approvals_mutex_);
    id = next_approval_id_++;
    // The page sees an id from this session's own counter, and the sidecar's id is kept beside it
    // for the reply. The entry is stored before the event goes out, so a quick answer finds it.
    approvals_[id] = PendingApproval{sidecar_id, tool, args.turn_id};
  }
  const auto* tool_use = string_at(params, "toolUseId");
  json request = {{"threadId", args.thread_id},
                  {"turnId", args.turn_id},
                  {"itemId", std::string(kToolItemPrefix) + (tool_use ? *tool_use : std::to_string(id))}};
  std::string method;
  if (command) {
    method = "item/commandExecution/requestApproval";
    request["command"] = *command;
  } else if (is_edit_tool(tool)) {
    method = "item/fileChange/requestApproval";
    const auto* path = string_at(input, "file_path");
    if (!path) path = string_at(input, "notebook_path");
    // Without a path the list is empty rather than missing, so the request keeps its shape.
    request["changes"] = path ? json::array({{{"path", *path}, {"diff", proposed_edit_lines(input)}}}) : json::array();
  } else {
    method = "claude/requestApproval/" + tool;
    request["input"] = input;
  }
  if (const auto* reason = string_at(params, "decisionReason")) request["reason"] = *reason;
  emit_event(json{{"id", id}, {"method", method}, {"params", std::move(request)}});
}

Result<void> ClaudeSession::answer_approval(std::uint64_t id, const json& result) {
  std::optional<PendingApproval> pending;
  {
    std::lock_guard lock(approvals_mutex_);
    if (auto it = approvals_.find(id); it != approvals_.end()) {
      // Taken out under the lock, so an approval is answered once. A second answer, or one for a
      // turn that has ended, finds nothing and counts as success.
      pending = std::move(it->second);
      approvals_.erase(it);
    }
  }
  if (!pending || !host_.sidecar) return {};
  const auto* decision = string_at(result, "decision");
  // Both forms of acceptance allow this one call. Another decision, or an answer without one, is
  // sent as a refusal, so an unreadable reply does not let a tool run.
  const bool allowed = decision && (*decision == "accept" || *decision == "acceptForSession");
  json answer = allowed ? json{{"behavior", "allow"}}
                        : json{{"behavior", "deny"}, {"message", "The user declined this " + pending->tool + " call."}};
  // A sidecar that has gone took the query with it: there is nothing left to answer.
  if (!host_.sidecar->is_running()) return {};
  return host_.sidecar->answer_request(pending->sidecar_id, answer);
}

void ClaudeSession::drop_approvals(const std::string& turn_id) {
  std::lock_guard lock(approvals_mutex_);
  std::erase_if(approvals_, [&](const auto& entry) { return entry.second.turn_id == turn_id; });
}

// Gives the same empty result whether or not a turn was stopped, so an interrupt that arrives too
// late is no error for the caller.
json ClaudeSession::handle_turn_interrupt(const std::string& thread_id, const std::string& turn_id) {
  const json answer = {{"result", json::object()}};
  if (thread_id.empty()) return answer;
  std::optional<ActiveClaudeTurnKill> taken;
  {
    std::lock_guard lock(turns_mutex_);
    auto it = in_flight_turns_.find(thread_id);
    if (it == in_flight_turns_.end()) return answer;
    // "pending" stands for whichever turn the thread is running, for a caller that does not know
    // its id yet. Another id must match, so a late interrupt does not stop a newer turn.
    if (turn_id != "pending" && turn_id != it->second.turn_id) return answer;
    // Moved out under the lock and cancelled outside it, so a slow sidecar does not block other
    // turns. Removing the entry is also what makes still_registered answer false.
    taken = std::move(it->second);
    in_flight_turns_.erase(it);
  }
  // A turn whose driver has not sent its query yet (request id 0) sends none: it finds its registration gone.
  if (host_.sidecar && taken->request_id != 0) (void)host_.sidecar->cancel_agent_query(taken->request_id, taken->session_id);
  // The page is told that the turn is over without waiting for run_turn, whose own completion then
  // finds the flag set and is not sent.
  emit_turn_completed_once(*taken->completed, thread_id, taken->turn_id);
  return answer;
}

void ClaudeSession::kill_all_in_flight_turns() {
  kills_.fetch_add(1);
  std::vector<ActiveClaudeTurnKill> taken;
  {
    std::lock_guard lock(turns_mutex_);
    // Clearing the entries also stops the turns that have not sent a query yet, since registering
    // their request fails. Completions are not sent here; they follow from run_turn as the queries
    // return.
    for (auto& [thread, turn] : in_flight_turns_) taken.push_back(std::move(turn));
    in_flight_turns_.clear();
  }
  if (taken.empty() || !host_.sidecar) return;
  // The cancels run on a detached thread so that the caller does not wait for them. It holds the
  // sidecar itself, so it does not depend on this session staying alive.
  std::thread([sidecar = host_.sidecar, taken = std::move(taken)] {
    for (const auto& turn : taken) {
      if (turn.request_id != 0) (void)sidecar->cancel_agent_query(turn.request_id, turn.session_id);
    }
  }).detach();
}

Result<json> ClaudeSession::send_request(const std::string& method, const json& params) {
  const auto thread_of = [&](const char* key) {
    const auto* value = string_at(params, key);
    return value ? *value : std::string();
  };
  if (method == "turn/start") return handle_turn_start(params);
  if (method == "turn/interrupt") return handle_turn_interrupt(thread_of("threadId"), thread_of("turnId"));
  // No query is sent for a new thread: it is only a fresh id, and its SDK conversation begins with
  // the first turn.
  if (method == "thread/start") return json{{"result", {{"thread", {{"id", "claude-" + id::new_uuid()}}}}}};
  if (method == "thread/resume") {
    const std::string thread_id = thread_of("threadId");
    // Loads the stored id into memory so that the next turn need not open the database. A thread
    // without one is still resumed and simply starts a new conversation.
    if (!thread_id.empty()) (void)load_claude_sdk_session_id(thread_id);
    return json{{"result", {{"thread", {{"id", thread_id}}}}}};
  }
  if (method == "thread/list") return json{{"result", {{"hasMore", false}, {"threads", json::array()}}}};
  if (method == "model/list") return json{{"result", {{"data", claude_model_catalog()}}}};
  // A method not handled above gets an empty result rather than an error, so a caller written for
  // Codex can go on.
  return json{{"result", json::object()}};
}

// No process is started here: that is left to run_turn, so a workspace without turns costs only
// this object. The session gets its own copy of the sink pointer, because it is used again below.
std::shared_ptr<ClaudeSession> spawn_claude_session(const types::WorkspaceEntry& entry, events::SharedEventSink sink,
                                                    ClaudeHost host) {
  auto session = std::make_shared<ClaudeSession>(entry, sink, std::move(host));
  if (sink) {
    sink->emit_app_server_event(
        events::AppServerEvent{entry.id, {{"method", "claude/connected"}, {"params", {{"workspaceId", entry.id}}}}});
  }
  return session;
}

}  // namespace agents::claude_code
