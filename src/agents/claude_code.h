// The Claude Code backend of a workspace whose agent provider is "claude". A ClaudeSession answers the requests
// a Codex agent server answers ("thread/start", "turn/start", "model/list"...) itself, runs each turn as one
// "agent.query" of the shared sidecar, and turns the agent SDK's streamed messages into the notifications a
// Codex agent server sends, so the web interface shows both agents alike.
//
// Every notification goes to the event sink on the thread that emits it, in order under the session's emit lock;
// the sinks only queue what they are given, so emitting waits for no reader. Turns run on kept worker threads
// and hold the session until they end.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/result.h"
#include "core/types.h"

struct AppState;
namespace sidecar {
class KorvanthSidecar;
}

namespace agents::claude_code {

using nlohmann::json;

inline constexpr std::string_view kMissingInput = "missing input";
inline constexpr std::string_view kInvalidInput = "invalid input format";
inline constexpr std::string_view kEmptyMessage = "empty message";
inline constexpr std::string_view kSteerRefused = "Previous send still running for this thread";
inline constexpr std::string_view kToolServer = "Claude Code";
inline constexpr std::string_view kToolItemPrefix = "claude-tool-";

// ---- Reading SDK messages ----

// The "text" blocks of an assistant message, concatenated; none for another type or without text blocks.
std::optional<std::string> extract_assistant_text(const json& message);
// A tool result block's "content" string, or its text elements joined with "\n"; else empty.
std::string extract_tool_result_text(const json& block);
// The text of a stream event's text delta; none for anything else.
std::optional<std::string> extract_stream_text_delta(const json& message);
// Tool-use id to result text over the "user" messages; a later result replaces an earlier one.
// A tool call's answer: its text, and whether it is an error (a failed call, or one the access mode refused).
struct ToolResult {
  std::string text;
  bool failed = false;
  bool operator==(const ToolResult&) const = default;
};

// The tool results of the messages by tool-use id; the last one wins.
std::unordered_map<std::string, ToolResult> collect_tool_results_by_id(const json& messages);

// ---- A finished turn ----

struct ClaudeTurnPiece {
  bool is_tool = false;
  std::string text;     // a text piece, untrimmed
  std::string id;       // a tool piece: the tool-use id (may be empty)
  std::string name;     // "tool" when the block had none
  json input;           // null when the block had none
  std::string result;   // empty when no result was found
  bool failed = false;  // the result is an error
};

// The turn's final text: stream deltas, else assistant texts joined by a blank line, else the latest successful
// result, else the messages' own top-level texts.
std::string combine_claude_sdk_messages(const json& messages);
// The turn's texts and tool calls in order, neighbouring texts merged; none when the turn called no tool.
std::optional<std::vector<ClaudeTurnPiece>> collect_claude_structured_pieces(const json& messages);
// A blank line where a sentence ending runs straight into a typical opener (".Let me" -> ".\n\nLet me").
std::string insert_claude_narrative_paragraph_breaks(std::string text);

// The prompt of a "turn/start" request's "input": its texts joined by line breaks, local images as Markdown
// image lines (remote ones are left out); fails with kMissingInput, kInvalidInput or kEmptyMessage.
Result<std::string> build_claude_prompt(const json& params);

// ---- Models and token usage ----

// The eight Claude models in the shape of an agent server's model list; "claude-sonnet-4-6" is the default.
json claude_model_catalog();

struct SdkTokenBreakdown {
  std::int64_t input_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t reasoning_output_tokens = 0;
  std::int64_t total() const;
  SdkTokenBreakdown& operator+=(const SdkTokenBreakdown& other);  // saturating
  bool operator==(const SdkTokenBreakdown&) const = default;
};
json to_token_usage_json(const SdkTokenBreakdown& usage);
// The usage of the latest "result" message with a positive total; none when the latest one has no "usage".
std::optional<SdkTokenBreakdown> extract_result_usage(const json& messages);

// ---- The session ----

// What a Claude session reaches of the running program. The state is held weakly: the state's session map
// holds the session.
struct ClaudeHost {
  std::shared_ptr<sidecar::KorvanthSidecar> sidecar;
  std::weak_ptr<AppState> state;
};

// A running turn's registration.
struct ActiveClaudeTurnKill {
  std::string turn_id;
  std::string session_id;  // the sidecar session the query runs under: the thread id
  std::shared_ptr<std::atomic<bool>> completed;
  std::uint64_t request_id = 0;  // 0 until the driver has drawn one
};

class ClaudeSession : public std::enable_shared_from_this<ClaudeSession> {
 public:
  ClaudeSession(types::WorkspaceEntry entry, events::SharedEventSink sink, ClaudeHost host = {});
  ~ClaudeSession();
  ClaudeSession(const ClaudeSession&) = delete;
  ClaudeSession& operator=(const ClaudeSession&) = delete;

  const types::WorkspaceEntry& entry() const { return entry_; }
  // {"result": ...} for every method; an error text only for a "turn/start" that cannot start or steer.
  Result<json> send_request(const std::string& method, const json& params);
  // Takes every running turn out and cancels their queries on a thread of its own; returns at once.
  void kill_all_in_flight_turns();
  // A Claude session has no process of its own that could end under it.
  bool has_ended() const { return false; }
  // How many times the session was stopped.
  int kill_count() const { return kills_.load(); }

  // Hands one agent-server message to the sink, in the order the session's threads emit them.
  void emit_event(json message);
  // Emits "turn/completed" for the turn unless it has been emitted already.
  void emit_turn_completed_once(std::atomic<bool>& completed, const std::string& thread_id,
                                const std::string& turn_id);
  // Replays a finished turn's pieces as item notifications; returns the combined text.
  std::string emit_claude_turn_from_structured_pieces(const std::string& thread_id, const std::string& turn_id,
                                                      const std::string& item_id,
                                                      const std::vector<ClaudeTurnPiece>& pieces);

  std::optional<std::string> load_claude_sdk_session_id(const std::string& thread_id);
  void remember_claude_sdk_session_id(const std::string& thread_id, const std::string& sdk_id);
  void forget_claude_sdk_session_id(const std::string& thread_id);
  void emit_thread_token_usage_updated(const std::string& thread_id, const SdkTokenBreakdown& usage);

  Result<json> handle_turn_start(const json& params);
  json handle_turn_interrupt(const std::string& thread_id, const std::string& turn_id);

  // The user's answer to an approval request this session raised ({"decision": "accept"} runs the tool, any
  // other decision refuses it). An answer to a request that is no longer waiting (its turn has ended) is a no-op.
  Result<void> answer_approval(std::uint64_t id, const json& result);

 private:
  struct TurnArgs;
  void run_turn(const TurnArgs& args);
  // Raises the page's approval request for a tool the sidecar asks about, unless the approval rules allow it.
  void ask_approval(const TurnArgs& args, const json& sidecar_id, const json& params);
  // Forgets the approvals of a turn that has ended (the sidecar has refused them with the query's end).
  void drop_approvals(const std::string& turn_id);
  std::optional<std::filesystem::path> rules_path() const;
  // Ends a turn that failed: the reason goes out as an "error" notification, then the turn completes.
  void fail_turn(const TurnArgs& args, std::string_view error);
  // Removes the thread's registration when it still belongs to `turn_id` and completes the turn.
  void end_turn(const std::string& thread_id, const std::string& turn_id, std::atomic<bool>& completed);
  std::optional<std::filesystem::path> db_path() const;

  types::WorkspaceEntry entry_;
  events::SharedEventSink sink_;
  ClaudeHost host_;
  std::mutex emit_mutex_;
  std::atomic<int> kills_{0};

  std::mutex turns_mutex_;
  std::map<std::string, ActiveClaudeTurnKill> in_flight_turns_;
  std::mutex totals_mutex_;
  std::map<std::string, SdkTokenBreakdown> token_totals_;
  std::mutex sdk_ids_mutex_;
  std::map<std::string, std::string> sdk_session_ids_;
  // The SDK session id each thread's `sessions` row is known to hold (read from it, or written and read back):
  // a finished query whose id is the one already stored writes nothing.
  std::map<std::string, std::string> stored_sdk_session_ids_;
  // Per thread, when its latest query has ended: a turn waits for its thread's previous query before it sends
  // its own, so two queries never run under one SDK session.
  std::mutex query_ends_mutex_;
  std::map<std::string, std::shared_ptr<void>> query_ends_;
  // Approval requests raised to the page, by their id, until the user answers or their turn ends.
  struct PendingApproval {
    json sidecar_id;
    std::string tool;
    std::string turn_id;
  };
  std::mutex approvals_mutex_;
  std::map<std::uint64_t, PendingApproval> approvals_;
  std::uint64_t next_approval_id_ = 1;
};

// Turns the SDK messages of one attempt of a turn into item notifications while they stream.
class ClaudeStreamLive {
 public:
  ClaudeStreamLive(ClaudeSession& session, const std::string& thread_id, const std::string& turn_id,
                   std::string item_id);
  void process_sdk_message(const json& message);
  void reconcile_mcp_tools_from_messages(const json& messages);
  // Completes the current message item; returns the turn's combined text.
  std::string finalize(const json& messages);
  bool saw_stream_text() const { return saw_stream_text_; }
  bool saw_tools() const { return saw_tools_; }

 private:
  json params() const;
  void emit_agent_delta(const std::string& delta);
  void emit_agent_segment_complete(const std::string& text, bool segment);
  void emit_mcp_tool_result_update(const std::string& tool_use_id);
  void ingest_assistant_text_only(const json& message);
  void ingest_assistant_with_tools(const json& blocks);

  ClaudeSession& session_;
  const std::string& thread_id_;
  const std::string& turn_id_;
  std::string item_id_;
  std::string segment_text_;
  std::unordered_map<std::string, ToolResult> tool_results_;
  std::unordered_map<std::string, std::pair<std::string, json>> tool_calls_;
  bool saw_stream_text_ = false;
  bool saw_tools_ = false;
};

// A new session for the entry, announced with "claude/connected" straight to the sink. Starts no process.
std::shared_ptr<ClaudeSession> spawn_claude_session(const types::WorkspaceEntry& entry, events::SharedEventSink sink,
                                                    ClaudeHost host = {});

}  // namespace agents::claude_code
