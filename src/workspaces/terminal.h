// Integrated terminals: the user's shell in a workspace folder on a pseudo-terminal, its output streamed as
// "terminal-output" events and its input, size and end driven by commands. Terminals are keyed by
// "{workspaceId}:{terminalId}" in the application state; the page chooses the terminal ids and recognises
// the text "Terminal session not found", so that text must not change.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "api/commands.h"
#include "platform/pty.h"
#include "core/result.h"
#include "api/state.h"

namespace terminal {

// How much of a terminal's output is kept: the newest 200,000 characters, counted as the page counts them
// (UTF-16 units), the same window the page keeps for each shell.
inline constexpr std::size_t kKeptOutputUnits = 200'000;

// True when `data` holds a clear-screen sequence: ESC "[" digits or ";" then "2J", "3J" or "H", or ESC "c".
bool clears_screen(std::string_view data);

// The newest output of one terminal, as published. A chunk that clears the screen starts it anew. The page
// reads it back (terminal_read_output) when its event socket reopens, since output queued for a socket that
// was closed for falling behind is never delivered. Shared by the session and its reader thread.
class KeptOutput {
 public:
  void add(std::string chunk);
  // The kept text: at most kKeptOutputUnits, cut at a character boundary.
  std::string text() const;

 private:
  struct Chunk {
    std::string text;
    std::size_t units;
  };
  mutable std::mutex mutex_;
  std::deque<Chunk> chunks_;
  std::size_t units_ = 0;
};

// One open terminal. The map and the commands share it; the reader thread holds only the pseudo-terminal.
struct TerminalSession {
  std::string id;  // the terminal id as given to terminal_open
  std::shared_ptr<pty::Terminal> pty;
  std::string workspace_id;  // the workspace it was opened in
  std::shared_ptr<KeptOutput> output = std::make_shared<KeptOutput>();
};

// The terminals' part of the application state: "{workspaceId}:{terminalId}" to the terminal. The map's mutex
// is taken before a terminal's own.
struct Runtime {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TerminalSession>> terminals;
};

inline Runtime& runtime(AppState& state) { return state.part<Runtime>(); }

// Output is gathered and published in chunks of at most this many bytes, each published at the latest this long
// after its first byte was read.
inline constexpr std::size_t kReadChunkBytes = 64 * 1024;
inline constexpr std::chrono::microseconds kGatherWindow{3000};

// SHELL when it is set and valid UTF-8 (even empty), else "/bin/zsh".
std::string shell_path();

// Adds the shell's argument ("-il" for sh, zsh and bash, "-i" otherwise) and the terminal variables
// (TERM=xterm-256color, COLORTERM=truecolor) to `options`, whose program is already the shell; the rest of
// the shell's environment (PATH, HOME, locale, agent socket) is the program's own.
void configure_shell_command(pty::Options& options);

// Starts a detached thread that reads `pty` until it ends and publishes each chunk, decoded as UTF-8
// with replacement, through `sink`, then adds it to `kept` when given; a character split between two reads is
// published whole with the later. When the output ends the shell is reaped, so an exited shell never lingers as
// a zombie; its session stays registered until terminal_close. Fails only when the thread cannot be started.
Result<void> spawn_terminal_reader(events::SharedEventSink sink, std::string workspace_id,
                                   std::string terminal_id, std::shared_ptr<pty::Terminal> pty,
                                   std::shared_ptr<KeptOutput> kept = nullptr);

// {"id": terminal id}. A key that is already open answers its id and starts nothing.
Result<nlohmann::ordered_json> terminal_open(AppState& state, const events::SharedEventSink& sink,
                                             const std::string& workspace_id, const std::string& terminal_id,
                                             std::uint16_t cols, std::uint16_t rows);
Result<void> terminal_write(AppState& state, const std::string& workspace_id, const std::string& terminal_id,
                            const std::string& data);
Result<void> terminal_resize(AppState& state, const std::string& workspace_id, const std::string& terminal_id,
                             std::uint16_t cols, std::uint16_t rows);
// The terminal's kept output (see KeptOutput).
Result<std::string> terminal_read_output(AppState& state, const std::string& workspace_id,
                                         const std::string& terminal_id);
// Removes the terminal and ends its shell: hang-up, up to four checks 50 ms apart, then a forced kill.
Result<void> terminal_close(AppState& state, const std::string& workspace_id, const std::string& terminal_id);

// Removes every terminal of the given workspaces and ends their shells, all at once (as terminal_close
// does); for a workspace that is being removed.
void close_workspace_terminals(AppState& state, const std::vector<std::string>& workspace_ids);
// Removes every terminal and ends its shell; for the program's exit.
void close_all_terminals(AppState& state);

// Adds terminal_open, terminal_write, terminal_resize, terminal_read_output and terminal_close to the dispatcher; output goes to
// the program's event sink.
void register_commands(commands::Registry& registry);

}  // namespace terminal
