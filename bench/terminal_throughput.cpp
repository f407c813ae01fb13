// Terminal output throughput: a shell in a pseudo-terminal writes as fast as it can (cat of a 32 MiB text
// file, lines of 100 characters; or 32 MiB of `yes`), and its output goes through the terminal's reader thread
// and UTF-8 decoding either to an event sink that only counts bytes, or through the program's event sink and the
// loopback bridge to a WebSocket client that reads every "terminal-output" event. The floor is a bare read loop
// on the same shell's pseudo-terminal. Reports bytes per second of terminal output; run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving so that each figure and its floor share the
// machine's state.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "shell/api/event_sink.h"
#include "platform/shell_bridge.h"
#include "shell/bridge_client.h"
#include "shell/api/state.h"
#include "workspaces/terminal.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 32u << 20;
constexpr std::string_view kMarker = "BENCHDONE";

// Counts terminal output and tells when the end marker went by.
class CountingSink final : public backend::events::EventSink {
 public:
  void emit_app_server_event(backend::events::AppServerEvent) override {}
  void emit_terminal_output(backend::events::TerminalOutput output) override {
    std::lock_guard lock(mutex_);
    bytes_ += output.data.size();
    ++events_;
    tail_ += output.data;
    if (tail_.find(kMarker) != std::string::npos) {
      done_ = true;
      changed_.notify_all();
    }
    if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    bytes_ = events_ = 0;
    tail_.clear();
    done_ = false;
  }
  void wait_done() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
  }
  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t bytes_ = 0, events_ = 0;
  std::string tail_;
  bool done_ = false;
};

struct Setup {
  fs::path root;
  fs::path text_file;
  std::shared_ptr<AppState> state;
};

Setup& setup() {
  static Setup made = [] {
    static const bench_support::RemovedAtExit dir = bench_support::make_temp_dir("korvanth-bench-");
    Setup s{dir.path, dir.path / "out.txt", nullptr};
    {
      std::ofstream out(s.text_file, std::ios::binary);
      const std::string line = std::string(99, 'x') + "\n";
      for (std::size_t written = 0; written < kFileBytes; written += line.size()) out << line;
    }
    setenv("HOME", dir.path.c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    s.state = std::make_shared<AppState>(s.root, storage::WorkspaceMap{}, types::AppSettings{}, types::AppKeys{});
    types::WorkspaceEntry entry;
    entry.id = "bench";
    entry.name = "bench";
    entry.path = s.root.string();
    s.state->workspaces[entry.id] = entry;
    return s;
  }();
  return made;
}

// The shell command each benchmark times: cat of the text file, or 32 MiB of `yes`.
std::string output_command(std::int64_t which) {
  if (which == 0) return fmt::format("cat {}; echo BENCH''DONE\n", setup().text_file.string());
  return fmt::format("yes | head -c {}; echo BENCH''DONE\n", kFileBytes);
}

const char* output_label(std::int64_t which) { return which == 0 ? "cat" : "yes"; }

// The floor: the same shell on a pseudo-terminal, read in 64 KiB reads until the marker, nothing else.
void BM_TerminalOutputPtyFloor(benchmark::State& bench) {
  Setup& s = setup();
  pty::Options options;
  options.program = "/bin/sh";
  options.cwd = s.root;
  options.size = {50, 200};
  terminal::configure_shell_command(options);
  auto shell = pty::Terminal::spawn(options);
  if (!shell) {
    bench.SkipWithError("cannot open terminal");
    return;
  }
  auto& pty = **shell;
  std::string buffer(64 * 1024, '\0');
  auto read_until_marker = [&] {
    std::size_t bytes = 0;
    std::string tail;
    while (true) {
      const std::size_t got = pty.read(buffer.data(), buffer.size());
      if (got == 0) break;
      bytes += got;
      tail.append(buffer.data() + got - std::min<std::size_t>(got, 64), std::min<std::size_t>(got, 64));
      if (tail.find(kMarker) != std::string::npos) break;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    return bytes;
  };
  (void)pty.write("stty -echo; echo BENCH''DONE\n");
  read_until_marker();
  std::size_t total = 0;
  for (auto _ : bench) {
    (void)pty.write(output_command(bench.range(0)));
    total += read_until_marker();
  }
  pty.kill(SIGKILL);
  pty.close();
  pty.wait();
  bench.SetBytesProcessed(static_cast<std::int64_t>(total));
  bench.SetLabel(output_label(bench.range(0)));
}
BENCHMARK(BM_TerminalOutputPtyFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_TerminalOutput(benchmark::State& bench) {
  Setup& s = setup();
  auto sink = std::make_shared<CountingSink>();
  if (!terminal::terminal_open(*s.state, sink, "bench", "t", 200, 50)) {
    bench.SkipWithError("cannot open terminal");
    return;
  }
  // Quiet echo so that only the command's output is measured.
  (void)terminal::terminal_write(*s.state, "bench", "t", "stty -echo; echo BENCH''DONE\n");
  sink->wait_done();
  std::size_t total = 0, events = 0;
  for (auto _ : bench) {
    sink->reset();
    (void)terminal::terminal_write(*s.state, "bench", "t", output_command(bench.range(0)));
    sink->wait_done();
    total += sink->bytes();
    events += sink->events();
  }
  (void)terminal::terminal_close(*s.state, "bench", "t");
  bench.SetBytesProcessed(static_cast<std::int64_t>(total));
  bench.counters["avg_event_bytes"] = events ? static_cast<double>(total) / static_cast<double>(events) : 0;
  bench.SetLabel(output_label(bench.range(0)));
}
BENCHMARK(BM_TerminalOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_TerminalOutputToWebSocket(benchmark::State& bench) {
  Setup& s = setup();
  auto sink = std::make_shared<event_sink::WebviewEventSink>();
  const std::string token = *shell_bridge::new_token();
  shell_bridge::Options options;
  options.port = 0;
  options.token = token;
  auto server = shell_bridge::Server::start(std::move(options));
  if (!server) {
    bench.SkipWithError("cannot start the bridge");
    return;
  }
  sink->attach([&server](std::string_view event, std::string_view payload) { (*server)->publish(event, payload); });
  bridge_client::EventClient client((*server)->port(), {"/events?token=" + token});
  while ((*server)->event_clients() < 1) std::this_thread::yield();

  // Reads events until the marker has gone by; answers the bytes of terminal output they carried.
  auto read_until_marker = [&client] {
    std::size_t bytes = 0;
    std::string tail;
    while (auto frame = client.next()) {
      auto payload = nlohmann::json::parse(*frame)["payload"];
      const std::string data = payload["data"].get<std::string>();
      bytes += data.size();
      tail += data;
      if (tail.find(kMarker) != std::string::npos) break;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    return bytes;
  };

  if (!terminal::terminal_open(*s.state, sink, "bench", "ws", 200, 50)) {
    bench.SkipWithError("cannot open terminal");
    return;
  }
  (void)terminal::terminal_write(*s.state, "bench", "ws", "stty -echo; echo BENCH''DONE\n");
  read_until_marker();
  std::size_t total = 0;
  for (auto _ : bench) {
    (void)terminal::terminal_write(*s.state, "bench", "ws", output_command(bench.range(0)));
    total += read_until_marker();
  }
  (void)terminal::terminal_close(*s.state, "bench", "ws");
  sink->attach(nullptr);
  bench.SetBytesProcessed(static_cast<std::int64_t>(total));
  bench.SetLabel(output_label(bench.range(0)));
}
BENCHMARK(BM_TerminalOutputToWebSocket)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
