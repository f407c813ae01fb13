// The client of the Claude Code sidecar, `korvanth-sidecar`: the program's own Node executable (sidecar/main.mjs)
// that runs the Claude agent SDK. At most one sidecar child runs for the whole program, shared by every Claude
// session; the client gives it the Anthropic key and the Claude Code program's path in its environment and speaks
// JSON-RPC 2.0 with it, one compact JSON object per line (keys sorted) over standard input and output.
//
// Request ids come from one counter, from 1, never reset (also "initialize" and "shutdown" take one). Answers are
// matched by id; "agent/message" and "agent/aborted" notifications reach the request named by their "requestId".
// Each child carries a generation, and its output reader fails only the requests written to that child, so an old
// child ending never disturbs a newer one. A child whose output has ended counts as not running.
//
// Its operations take only their own locks, never one of the application state: the start gate (held across a
// whole start, so that overlapping starts start one child), then the started key, then the child.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace commands {
class Registry;
}
struct AppState;

namespace sidecar {

inline constexpr const char* kExecutableName = "korvanth-sidecar";

inline constexpr std::string_view kNotStarted = "sidecar not started";
inline constexpr std::string_view kClosedBeforeResponse = "sidecar closed before response";
inline constexpr std::string_view kClosedBeforeQuery = "sidecar closed before agent.query completed";
inline constexpr std::string_view kStdoutClosed = "sidecar stdout closed";
inline constexpr std::string_view kSteerRequiresSession = "agent.steer requires sessionId";
inline constexpr std::string_view kInitializeTimedOut =
    "The Claude Code sidecar did not start: it gave no answer to \"initialize\" within the time limit.";
// Longest line read from the sidecar; a longer one is dropped (and said so on standard error), so a line that
// never ends cannot grow without limit.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kBadKey = "The Anthropic API key must not contain line breaks or NUL characters.";

// Fails with kBadKey when the key holds a line break or NUL: it could not travel intact in an environment
// variable or an HTTP header.
Result<void> check_api_key(std::string_view key);

// Where the sidecar executable is: beside the running program, else the one the build made (a build-tree program
// or test), else the place beside the running program, where starting it then fails as missing.
std::filesystem::path executable_path();

inline constexpr std::string_view kPermissionMethod = "agent/requestPermission";
inline constexpr std::string_view kNobodyToAsk = "Nobody can approve this tool here.";

// What one waiting request receives, in the order of the sidecar's lines.
struct Outbound {
  enum class Kind { Message, Aborted, Response, Error, Request };
  Kind kind;
  // Message: the SDK message; Response: the "result" (null when absent); Request: the sidecar's own request
  // ({"id", "params"}) on behalf of the query
  nlohmann::json value;
  std::string error;     // Error: the "error" member as compact JSON, or the client's own text
};

// A request id as the sidecar may write it: a non-negative JSON integer, or a text of decimal digits with an
// optional leading "+" that fits in 64 bits. Anything else is none.
std::optional<std::uint64_t> parse_request_id(const nlohmann::json& value);

// The answer of status() and of `sidecar_status`: {"running", "anthropicApiKeyConfigured"}.
struct SidecarStatusResponse {
  bool running = false;
  std::optional<bool> anthropic_api_key_configured;
  bool operator==(const SidecarStatusResponse&) const = default;
};
nlohmann::ordered_json to_json(const SidecarStatusResponse& status);

struct Options {
  std::filesystem::path executable = executable_path();
  // After "shutdown", how long a child may take to end before it gets SIGTERM, and then SIGKILL.
  std::chrono::milliseconds shutdown_grace{5000};
  std::chrono::milliseconds terminate_grace{2000};
  // How long a new child may take to answer "initialize" (it loads the SDK).
  std::chrono::milliseconds initialize_limit{30000};
};

class KorvanthSidecar {
 public:
  // Stopped: no child, no started key, nothing pending, request ids from 1.
  KorvanthSidecar() : KorvanthSidecar(Options{}) {}
  explicit KorvanthSidecar(std::filesystem::path executable) : KorvanthSidecar(Options{.executable = std::move(executable)}) {}
  explicit KorvanthSidecar(Options options);
  ~KorvanthSidecar();
  KorvanthSidecar(const KorvanthSidecar&) = delete;
  KorvanthSidecar& operator=(const KorvanthSidecar&) = delete;

  // Makes sure the sidecar runs with this key (trimmed; blank counts as none): nothing happens when a live child
  // was started with the same key; otherwise a running child is stopped and a new one is spawned and must answer
  // "initialize" within `Options::initialize_limit` (else it is ended and the start fails with kInitializeTimedOut;
  // stop() or the child's end releases it sooner). Fails with the spawn's or "initialize"'s
  // error text, and at once for a key holding a line break or NUL; the client then holds no child.
  Result<void> start(const std::optional<std::string>& anthropic_api_key);
  // Takes the child out, sends it "shutdown" and closes its input, fails every waiting request, and waits for the
  // child to end (SIGTERM, then SIGKILL, to its process group after the graces); it is reaped. Never fails.
  void stop();
  Result<void> restart(const std::optional<std::string>& anthropic_api_key);

  // Whether Claude Code is there for the sidecar's queries: the `claude` Korvanth found, or the one the agent SDK
  // ships for this platform. Asks a short-lived sidecar run (`--claude-code-path`) each time, so that an
  // installation made meanwhile is seen.
  bool has_claude_code() const;

  // {"running": false, null} without a live child (nothing is sent), else the answer to "agent.status".
  Result<SidecarStatusResponse> status();
  // Sends one request and waits for its "result".
  Result<nlohmann::json> rpc(const std::string& method, nlohmann::json params);

  // The next request id; a caller that must know a query's id before sending it (to cancel it) takes one here.
  std::uint64_t next_request_id() { return next_id_.fetch_add(1); }
  // Sends "agent.query" under `id`, hands each streamed SDK message to `on_message` as it arrives, and answers
  // {"messages": every message in order, "result": the answer, or {"aborted": true, "ok": true} when aborted}.
  // A permission request of the query ("agent/requestPermission") goes to `on_request` with the sidecar's
  // request id and params; the callback (or whoever it hands them to) answers it through answer_request. Without
  // a callback it is refused at once.
  using MessageCallback = std::function<void(const nlohmann::json& message)>;
  using RequestCallback = std::function<void(const nlohmann::json& request_id, const nlohmann::json& params)>;
  Result<nlohmann::json> rpc_agent_query_with_id(std::uint64_t id, nlohmann::json params,
                                                 const MessageCallback& on_message,
                                                 const RequestCallback& on_request = nullptr);
  // Answers a request the sidecar sent; fails with kNotStarted without a live child.
  Result<void> answer_request(const nlohmann::json& request_id, const nlohmann::json& result);
  // True when the prompt joined the running query of the session; false without a live child (nothing sent).
  Result<bool> steer_agent_session(std::string_view session_id, const std::string& prompt);
  // Asks the sidecar to cancel the query `request_id`; succeeds without sending anything when no child runs.
  Result<void> cancel_agent_query(std::uint64_t request_id, const std::optional<std::string>& session_id);

  // True while a child is stored whose output has not ended.
  bool is_running() const;
  // How many times stop() was called; a start that fails while this moves was ended on purpose.
  std::uint64_t stop_count() const { return requested_stops_.load(); }
  // The pid of the stored child, while there is one.
  std::optional<pid_t> child_pid() const;

  struct Child;
  struct Subscribers;

 private:
  std::shared_ptr<Child> live_child() const;
  Result<std::shared_ptr<Child>> spawn(const std::optional<std::string>& key);
  Result<nlohmann::json> request(const std::shared_ptr<Child>& child, std::uint64_t id, const std::string& method,
                                 const nlohmann::json& params, std::string_view closed_text,
                                 const MessageCallback* on_message, const RequestCallback* on_request = nullptr,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);
  void end_child(const std::shared_ptr<Child>& child);
  // stop() without counting as one asked for: a start replacing its child.
  void end_stored_child();

  const Options options_;
  std::mutex start_gate_;
  // Not started: none. Started: the key the stored child was started with (itself none without a key).
  std::mutex started_key_mutex_;
  std::optional<std::optional<std::string>> started_key_;
  mutable std::mutex child_mutex_;
  std::shared_ptr<Child> child_;
  std::shared_ptr<Subscribers> subscribers_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> next_generation_{1};
  std::atomic<std::uint64_t> stops_{0};
  std::atomic<std::uint64_t> requested_stops_{0};
};

// The program's sidecar client, kept in the state (its part of the agents' runtime): the one start-up installed,
// else a stopped client of the shipped executable, made on first use.
std::shared_ptr<KorvanthSidecar> client(AppState& state);
// Makes `client` the state's sidecar client (start-up, and tests with a stand-in executable).
void install_client(AppState& state, std::shared_ptr<KorvanthSidecar> client);

// Starts the sidecar in the background with the Anthropic key stored in `state`, so that a first Claude turn
// finds it ready; nothing happens when it runs already. Called only once a workspace uses Claude (at start-up,
// when a workspace switches to Claude): a user of Codex alone never pays for
// it. A failure prints "[sidecar] warm start failed: <text>"; a start cut short by a stop prints nothing.
void warm_start(const std::shared_ptr<KorvanthSidecar>& sidecar, AppState& state);

// Gives `sidecar_start`, `sidecar_stop`, `sidecar_status`, `sidecar_rpc` and `is_claude_code_cli_installed`
// their bodies.
void register_commands(commands::Registry& registry);

}  // namespace sidecar
