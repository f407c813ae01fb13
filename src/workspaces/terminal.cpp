#include "workspaces/terminal.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.h"
#include "workspaces/worktree_paths.h"

namespace terminal {

namespace {

using events::SharedEventSink;
using events::TerminalOutput;

constexpr std::string_view kNotFound = "Terminal session not found";

std::string session_key(const std::string& workspace_id, const std::string& terminal_id) {
  return workspace_id + ":" + terminal_id;
}

pty::Size clamped_size(std::uint16_t cols, std::uint16_t rows) {
  return pty::Size{std::max<std::uint16_t>(rows, 2), std::max<std::uint16_t>(cols, 2)};
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The shell's folder: the workspace folder, else the home folder when that is not a directory.
std::filesystem::path shell_directory(const std::string& workspace_path) {
  std::error_code ec;
  if (std::filesystem::is_directory(workspace_path, ec)) return workspace_path;
  if (auto home = worktree_paths::resolve_home_dir()) return *home;
  return workspace_path;
}

// Hang-up first, so the shell can end its jobs; a shell still running after about 200 ms is killed.
void kill_shell(pty::Terminal& pty) {
  using namespace std::chrono_literals;
  pty.kill(SIGHUP);
  for (int check = 0; check < 5; ++check) {
    if (pty.try_wait()) return;
    if (check < 4) std::this_thread::sleep_for(50ms);
  }
  pty.kill(SIGKILL);
  // Reap it now rather than leave it to the handle's last owner.
  for (int check = 0; check < 200 && !pty.try_wait(); ++check) std::this_thread::sleep_for(5ms);
}

// Ends the shell, then closes the controlling side, which ends the reader even when a background job still
// holds the terminal.
void end_session(TerminalSession& session) {
  kill_shell(*session.pty);
  session.pty->close();
}

// How many bytes at the end of `bytes` begin a multi-byte character that the read cut short (at most 3);
// 0 when the bytes end on a whole character. A byte that cannot lead a character is never held back.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t lookback = std::min<std::size_t>(bytes.size(), 3);
  for (std::size_t back = 1; back <= lookback; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    const std::size_t length = byte >= 0xC2 && byte <= 0xDF ? 2 : byte >= 0xE0 && byte <= 0xEF ? 3
                               : byte >= 0xF0 && byte <= 0xF4 ? 4 : 1;
    return back < length ? back : 0;
  }
  return 0;
}

// Ends the shells of `sessions` side by side, so that closing many terminals takes as long as closing one.
void end_sessions(std::vector<std::shared_ptr<TerminalSession>> sessions) {
  std::vector<std::thread> enders;
  for (auto& session : sessions) {
    try {
      enders.emplace_back([session] { end_session(*session); });
    } catch (const std::system_error&) {
      end_session(*session);  // no thread to spare: end it here
    }
  }
  for (auto& ender : enders) ender.join();
}

// Takes the terminals that `removed` picks out of the map.
std::vector<std::shared_ptr<TerminalSession>> take_sessions(
    AppState& state, const std::function<bool(const TerminalSession&)>& removed) {
  std::vector<std::shared_ptr<TerminalSession>> taken;
  std::lock_guard lock(runtime(state).mutex);
  for (auto it = runtime(state).terminals.begin(); it != runtime(state).terminals.end();) {
    if (removed(*it->second)) {
      taken.push_back(std::move(it->second));
      it = runtime(state).terminals.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::shared_ptr<TerminalSession> find_session(AppState& state, const std::string& key) {
  std::lock_guard lock(runtime(state).mutex);
  auto it = runtime(state).terminals.find(key);
  return it == runtime(state).terminals.end() ? nullptr : it->second;
}

// The UTF-16 units of one character by its first byte: 0 for a continuation byte, 2 for a four-byte character.
std::size_t units_of_byte(unsigned char byte) { return (byte & 0xC0) == 0x80 ? 0 : byte >= 0xF0 ? 2 : 1; }

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char byte : text) units += units_of_byte(static_cast<unsigned char>(byte));
  return units;
}

}  // namespace

bool clears_screen(std::string_view data) {
  for (std::size_t at = data.find('\x1b'); at != std::string_view::npos; at = data.find('\x1b', at + 1)) {
    if (at + 1 >= data.size()) return false;
    if (data[at + 1] == 'c') return true;
    if (data[at + 1] != '[') continue;
    std::size_t end = at + 2;
    while (end < data.size() && ((data[end] >= '0' && data[end] <= '9') || data[end] == ';')) ++end;
    if (end >= data.size()) return false;
    if (data[end] == 'H') return true;
    if (data[end] == 'J' && end > at + 2 && (data[end - 1] == '2' || data[end - 1] == '3')) return true;
  }
  return false;
}

void KeptOutput::add(std::string chunk) {
  // An event read in a quiet moment holds far less than the room it was gathered in: that room is given back.
  if (chunk.capacity() > 2 * chunk.size() + 4096) chunk.shrink_to_fit();
  const std::size_t units = utf16_units(chunk);
  std::lock_guard lock(mutex_);
  if (clears_screen(chunk)) {
    chunks_.clear();
    units_ = 0;
  }
  chunks_.push_back(Chunk{std::move(chunk), units});
  units_ += units;
  // The oldest chunks go once the rest still fill the window; text() cuts the remainder to size.
  while (chunks_.size() > 1 && units_ - chunks_.front().units >= kKeptOutputUnits) {
    units_ -= chunks_.front().units;
    chunks_.pop_front();
  }
}

std::string KeptOutput::text() const {
  std::string all;
  std::size_t excess = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& chunk : chunks_) all += chunk.text;
    excess = units_ > kKeptOutputUnits ? units_ - kKeptOutputUnits : 0;
  }
  // Whole characters are dropped from the front until the rest fits.
  std::size_t cut = 0;
  while (cut < all.size() && (excess > 0 || units_of_byte(static_cast<unsigned char>(all[cut])) == 0)) {
    const std::size_t units = units_of_byte(static_cast<unsigned char>(all[cut]));
    excess -= std::min(excess, units);
    ++cut;
  }
  return all.substr(cut);
}

std::string shell_path() { return env_text("SHELL").value_or("/bin/zsh"); }

void configure_shell_command(pty::Options& options) {
  const std::string stem = std::filesystem::path(options.program).stem().string();
  const bool is_login_shell = stem == "sh" || stem == "zsh" || stem == "bash";
  options.args = {is_login_shell ? "-il" : "-i"};
  // PATH, HOME, the locale and the rest come with the inherited environment.
  options.env_add.emplace_back("TERM", "xterm-256color");
  options.env_add.emplace_back("COLORTERM", "truecolor");
}

namespace {

// Output handed from a terminal's reader to its publisher, gathered into events. The reader only drains the pty,
// one read at a time, as fast as a bare read loop, and copies each read into the event being gathered: the one
// copy output makes on its way to the page (the sink escapes it straight into the page's frame, and the kept
// output takes the event itself). An event is cut at a whole character, so that each is valid UTF-8 on its own;
// the bytes of a character that a read cut short wait for the rest at the start of the next event. The reader
// waits while kPendingBytes are not yet published, so a writer faster than the page is still held back by the pty.
class OutputHandoff {
 public:
  static constexpr std::size_t kPendingBytes = 4u << 20;

  void push(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return pending_ < kPendingBytes; });
    const bool was_waiting = pending_ == held_;
    while (!bytes.empty()) {
      if (events_.empty() || events_.back().size() >= kReadChunkBytes) begin_event(bytes.size());
      std::string& event = events_.back();
      const std::size_t fits = std::min(bytes.size(), kReadChunkBytes - event.size());
      // A flood after a quiet start: the event grows to its whole room in one step.
      if (event.capacity() - event.size() < fits && fits >= 1024) event.reserve(kReadChunkBytes);
      event.append(bytes.substr(0, fits));
      pending_ += fits;
      bytes.remove_prefix(fits);
    }
    held_ = 0;
    // The publisher waits either for a first byte or for a full event: only those wake it.
    if (was_waiting || events_.size() > 1) ready_.notify_one();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    ready_.notify_one();
  }
  // The next event: waits for a first byte, then until an event is full, the reader has ended or the gather
  // window since that byte has passed. It ends on a whole character unless the reader has ended, and is empty
  // when all that came were bytes of one character. Nothing once the reader has ended and every byte was taken.
  std::optional<std::string> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return pending_ > held_ || ended_; });
    if (pending_ == 0) return std::nullopt;
    ready_.wait_until(lock, std::chrono::steady_clock::now() + kGatherWindow, [&] {
      return ended_ || events_.size() > 1 || events_.front().size() >= kReadChunkBytes;
    });
    std::string event = std::move(events_.front());
    events_.pop_front();
    if (events_.empty() && !ended_) {
      if (const std::size_t tail = incomplete_tail(event); tail > 0) {
        events_.emplace_back(event, event.size() - tail);
        event.resize(event.size() - tail);
        held_ = tail;
      }
    }
    pending_ -= event.size();
    room_.notify_one();
    return event;
  }

 private:
  // Starts the next event with what the full one before it cut short. An event begun by a large read (a flood)
  // gets its whole room at once, so that it is never copied to grow.
  void begin_event(std::size_t incoming) {
    std::string next;
    next.reserve(incoming >= 1024 ? kReadChunkBytes : 1024);
    if (!events_.empty()) {
      std::string& full = events_.back();
      const std::size_t tail = incomplete_tail(full);
      next.append(full, full.size() - tail);
      full.resize(full.size() - tail);
    }
    events_.push_back(std::move(next));
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::string> events_;  // the last one is being gathered
  std::size_t pending_ = 0;         // bytes in events_
  std::size_t held_ = 0;            // bytes of a cut character that alone make up the last event
  bool ended_ = false;
};

}  // namespace

Result<void> spawn_terminal_reader(SharedEventSink sink, std::string workspace_id, std::string terminal_id,
                                   std::shared_ptr<pty::Terminal> pty, std::shared_ptr<KeptOutput> kept) {
  auto handoff = std::make_shared<OutputHandoff>();
  try {
    std::thread([handoff, sink = std::move(sink), kept = std::move(kept),
                 output = TerminalOutput{std::move(workspace_id), std::move(terminal_id), {}}]() mutable {
      while (auto event = handoff->take()) {
        if (event->empty()) continue;
        // Well-formed output (nearly all of it) goes on as it was gathered; the rest, which includes a character
        // the shell's end cut short, as replacement characters.
        output.data = text::is_valid_utf8(*event) ? std::move(*event) : text::to_utf8_lossy(*event);
        sink->emit_terminal_output(output);
        if (kept) kept->add(std::move(output.data));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  try {
    std::thread([handoff, pty = std::move(pty)] {
      std::string buffer(kReadChunkBytes, '\0');
      while (true) {
        const std::size_t got = pty->read(buffer.data(), buffer.size());
        if (got == 0) {
          handoff->end();
          // The terminal side is closed: the shell has ended (or is being ended by terminal_close).
          pty->wait();
          return;
        }
        handoff->push(std::string_view(buffer.data(), got));
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The publisher ends once it hears that nothing will come.
    handoff->end();
    return fail(e.what());
  }
  return {};
}

Result<nlohmann::ordered_json> terminal_open(AppState& state, const SharedEventSink& sink,
                                             const std::string& workspace_id, const std::string& terminal_id,
                                             std::uint16_t cols, std::uint16_t rows) {
  if (terminal_id.empty()) return fail("Terminal id is required");
  const std::string key = session_key(workspace_id, terminal_id);
  if (auto existing = find_session(state, key)) return nlohmann::ordered_json{{"id", existing->id}};

  std::string workspace_path;
  {
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(workspace_id);
    if (it == state.workspaces.end()) return fail("Unknown workspace");
    workspace_path = it->second.path;
  }

  pty::Options options;
  options.program = shell_path();
  options.cwd = shell_directory(workspace_path);
  options.size = clamped_size(cols, rows);
  configure_shell_command(options);
  auto spawned = pty::Terminal::spawn(options);
  if (!spawned) return fail("Failed to spawn shell: " + spawned.error());
  auto session = std::make_shared<TerminalSession>(TerminalSession{terminal_id, *spawned, workspace_id});

  std::optional<std::string> stored_id;
  {
    std::lock_guard lock(runtime(state).mutex);
    auto [it, inserted] = runtime(state).terminals.emplace(key, session);
    if (!inserted) stored_id = it->second->id;
  }
  if (stored_id) {
    // Another open of the same key stored its terminal first: keep that one.
    end_session(*session);
    return nlohmann::ordered_json{{"id", *stored_id}};
  }
  if (auto reader = spawn_terminal_reader(sink, workspace_id, terminal_id, session->pty, session->output); !reader) {
    {
      std::lock_guard lock(runtime(state).mutex);
      if (auto it = runtime(state).terminals.find(key); it != runtime(state).terminals.end() && it->second == session) {
        runtime(state).terminals.erase(it);
      }
    }
    end_session(*session);
    return fail("Failed to open pty reader: " + reader.error());
  }
  return nlohmann::ordered_json{{"id", terminal_id}};
}

// The map lock is held only to find the terminal: a write that waits for a program that reads no input
// must not keep every other terminal (or this one's close) waiting.
Result<void> terminal_write(AppState& state, const std::string& workspace_id, const std::string& terminal_id,
                            const std::string& data) {
  auto session = find_session(state, session_key(workspace_id, terminal_id));
  if (!session) return fail(std::string(kNotFound));
  if (auto written = session->pty->write(data); !written) return fail("Failed to write to pty: " + written.error());
  return {};
}

Result<void> terminal_resize(AppState& state, const std::string& workspace_id, const std::string& terminal_id,
                             std::uint16_t cols, std::uint16_t rows) {
  auto session = find_session(state, session_key(workspace_id, terminal_id));
  if (!session) return fail(std::string(kNotFound));
  if (auto resized = session->pty->resize(clamped_size(cols, rows)); !resized) {
    return fail("Failed to resize pty: " + resized.error());
  }
  return {};
}

Result<std::string> terminal_read_output(AppState& state, const std::string& workspace_id,
                                         const std::string& terminal_id) {
  auto session = find_session(state, session_key(workspace_id, terminal_id));
  if (!session) return fail(std::string(kNotFound));
  return session->output->text();
}

Result<void> terminal_close(AppState& state, const std::string& workspace_id, const std::string& terminal_id) {
  std::shared_ptr<TerminalSession> session;
  {
    std::lock_guard lock(runtime(state).mutex);
    auto it = runtime(state).terminals.find(session_key(workspace_id, terminal_id));
    if (it == runtime(state).terminals.end()) return fail(std::string(kNotFound));
    session = std::move(it->second);
    runtime(state).terminals.erase(it);
  }
  end_session(*session);
  return {};
}

void close_workspace_terminals(AppState& state, const std::vector<std::string>& workspace_ids) {
  end_sessions(take_sessions(state, [&](const TerminalSession& session) {
    return std::find(workspace_ids.begin(), workspace_ids.end(), session.workspace_id) != workspace_ids.end();
  }));
}

void close_all_terminals(AppState& state) {
  end_sessions(take_sessions(state, [](const TerminalSession&) { return true; }));
}

void register_commands(commands::Registry& registry) {
  using commands::Call;
  using commands::required;
  using Text = std::string;
  const auto workspace = required<Text>("workspaceId");
  const auto terminal = required<Text>("terminalId");
  registry.add("terminal_open",
               commands::body([](Call& call, const Text& workspace_id, const Text& terminal_id, std::uint16_t cols,
                                 std::uint16_t rows) {
                 return terminal_open(*call.app.state, call.app.events, workspace_id, terminal_id, cols, rows);
               }, workspace, terminal, required<std::uint16_t>("cols"), required<std::uint16_t>("rows")));
  registry.add("terminal_write",
               commands::body([](Call& call, const Text& workspace_id, const Text& terminal_id, const Text& data) {
                 return terminal_write(*call.app.state, workspace_id, terminal_id, data);
               }, workspace, terminal, required<Text>("data").free_text()));
  registry.add("terminal_resize",
               commands::body([](Call& call, const Text& workspace_id, const Text& terminal_id, std::uint16_t cols,
                                 std::uint16_t rows) {
                 return terminal_resize(*call.app.state, workspace_id, terminal_id, cols, rows);
               }, workspace, terminal, required<std::uint16_t>("cols"), required<std::uint16_t>("rows")));
  registry.add("terminal_read_output", commands::body([](Call& call, const Text& workspace_id, const Text& terminal_id) {
                 return terminal_read_output(*call.app.state, workspace_id, terminal_id);
               }, workspace, terminal));
  registry.add("terminal_close", commands::body([](Call& call, const Text& workspace_id, const Text& terminal_id) {
                 return terminal_close(*call.app.state, workspace_id, terminal_id);
               }, workspace, terminal));
}

}  // namespace terminal
