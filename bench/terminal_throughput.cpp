// Terminal output throughput: a shell in a pseudo-terminal writes as fast as it can (cat of a 32 MiB text
// file, lines of 100 characters; or 32 MiB of `yes`), and its output goes through the terminal's reader thread
// and UTF-8 decoding either to an event sink that only counts bytes, or through the program's event sink and the
// loopback bridge to a WebSocket client that reads every "terminal-output" event. The floor is a bare read loop
// on the same shell's pseudo-terminal. Reports bytes per second of terminal output; run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving so that each figure and its floor share the
// machine's state. BM_TerminalOutputPairedWithFloor times the program and the floor in alternating pairs and
// reports the ratio, which is the figure to read on a shared machine.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "api/event_sink.h"
#include "platform/shell_bridge.h"
#include "support/bridge_client.h"
#include "api/state.h"
#include "workspaces/terminal.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 32u << 20;
constexpr std::string_view kMarker = "BENCHDONE";

// Counts terminal output and tells when the end marker went by.
class CountingSink final : public events::EventSink {
 public:
  void emit_app_server_event(events::AppServerEvent) override {}
  void emit_terminal_output(const events::TerminalOutput& output) override {
    std::lock_guard lock(mutex_);
    bytes_ += output.data.size();
    ++events_;
    // Only the last bytes can hold the marker, as in the floor's loop.
    const std::size_t keep = std::min<std::size_t>(output.data.size(), 64);
    tail_.append(output.data, output.data.size() - keep, keep);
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

// The floor: the same shell on a pseudo-terminal, read in 64 KiB reads (the terminal's own read size) until the
// marker, nothing else.
class FloorShell {
 public:
  FloorShell() {
    pty::Options options;
    options.program = "/bin/sh";
    options.cwd = setup().root;
    options.size = {50, 200};
    terminal::configure_shell_command(options);
    if (auto shell = pty::Terminal::spawn(options)) pty_ = *shell;
    if (!pty_) return;
    (void)pty_->write("stty -echo; echo BENCH''DONE\n");
    read_until_marker();
  }
  ~FloorShell() {
    if (!pty_) return;
    pty_->kill(SIGKILL);
    pty_->close();
    pty_->wait();
  }
  bool ok() const { return pty_ != nullptr; }

  // Runs one output command; answers the bytes read.
  std::size_t run(std::int64_t which) {
    (void)pty_->write(output_command(which));
    return read_until_marker();
  }

 private:
  std::size_t read_until_marker() {
    std::size_t bytes = 0;
    std::string tail;
    while (true) {
      const std::size_t got = pty_->read(buffer_.data(), buffer_.size());
      if (got == 0) break;
      bytes += got;
      tail.append(buffer_.data() + got - std::min<std::size_t>(got, 64), std::min<std::size_t>(got, 64));
      if (tail.find(kMarker) != std::string::npos) break;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    return bytes;
  }

  std::shared_ptr<pty::Terminal> pty_;
  std::string buffer_ = std::string(terminal::kReadChunkBytes, '\0');
};

// The program's terminal on the same shell, its output counted by the sink.
class ProgramShell {
 public:
  explicit ProgramShell(std::string id) : id_(std::move(id)) {
    ok_ = terminal::terminal_open(*setup().state, sink_, "bench", id_, 200, 50).has_value();
    if (!ok_) return;
    // Quiet echo so that only the command's output is measured.
    (void)terminal::terminal_write(*setup().state, "bench", id_, "stty -echo; echo BENCH''DONE\n");
    sink_->wait_done();
  }
  ~ProgramShell() {
    if (ok_) (void)terminal::terminal_close(*setup().state, "bench", id_);
  }
  bool ok() const { return ok_; }

  // Runs one output command; answers the bytes the sink received.
  std::size_t run(std::int64_t which) {
    sink_->reset();
    (void)terminal::terminal_write(*setup().state, "bench", id_, output_command(which));
    sink_->wait_done();
    events_ += sink_->events();
    return sink_->bytes();
  }
  std::size_t events() const { return events_; }

 private:
  std::string id_;
  std::shared_ptr<CountingSink> sink_ = std::make_shared<CountingSink>();
  bool ok_ = false;
  std::size_t events_ = 0;
};

// The program's terminal with its whole output path: the program's event sink, the loopback bridge and one page's
// WebSocket, which reads every "terminal-output" event and parses it as a page does.
class PageShell {
 public:
  explicit PageShell(std::string id) : id_(std::move(id)) {
    shell_bridge::Options options;
    options.port = 0;
    options.token = token_;
    auto server = shell_bridge::Server::start(std::move(options));
    if (!server) return;
    server_ = std::move(*server);
    sink_->attach([this](std::string_view event, const event_sink::WritePayload& write) { server_->publish(event, write); });
    client_.emplace(server_->port(), bridge_client::EventClient::Options{"/events?token=" + token_});
    while (server_->event_clients() < 1) std::this_thread::yield();
    ok_ = terminal::terminal_open(*setup().state, sink_, "bench", id_, 200, 50).has_value();
    if (!ok_) return;
    (void)terminal::terminal_write(*setup().state, "bench", id_, "stty -echo; echo BENCH''DONE\n");
    read_until_marker();
  }
  ~PageShell() {
    if (ok_) (void)terminal::terminal_close(*setup().state, "bench", id_);
    sink_->attach(nullptr);
  }
  bool ok() const { return ok_; }
  std::size_t skips() const { return skips_; }

  // Runs one output command; answers the bytes of terminal output the page received.
  std::size_t run(std::int64_t which) {
    (void)terminal::terminal_write(*setup().state, "bench", id_, output_command(which));
    return read_until_marker();
  }

 private:
  std::size_t read_until_marker() {
    std::size_t bytes = 0;
    std::string tail;
    while (auto frame = client_->next()) {
      auto payload = nlohmann::json::parse(*frame)["payload"];
      // A "terminal-output-skipped" notice carries no data: the bridge dropped older output this page had not
      // taken yet. Only the bytes the page received count.
      if (!payload["data"].is_string()) {
        ++skips_;
        continue;
      }
      const std::string data = payload["data"].get<std::string>();
      bytes += data.size();
      tail += data;
      if (tail.find(kMarker) != std::string::npos) break;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    return bytes;
  }

  std::string id_;
  std::size_t skips_ = 0;
  std::string token_ = *shell_bridge::new_token();
  std::shared_ptr<event_sink::WebviewEventSink> sink_ = std::make_shared<event_sink::WebviewEventSink>();
  std::unique_ptr<shell_bridge::Server> server_;
  std::optional<bridge_client::EventClient> client_;
  bool ok_ = false;
};

void BM_TerminalOutputPtyFloor(benchmark::State& bench) {
  FloorShell floor;
  if (!floor.ok()) {
    bench.SkipWithError("cannot open terminal");
    return;
  }
  std::size_t total = 0;
  for (auto _ : bench) total += floor.run(bench.range(0));
  bench.SetBytesProcessed(static_cast<std::int64_t>(total));
  bench.SetLabel(output_label(bench.range(0)));
}
BENCHMARK(BM_TerminalOutputPtyFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Runs the benchmark's output through `shell` once per iteration; answers the bytes received in all.
template <class Shell>
std::size_t throughput(benchmark::State& bench, Shell& shell) {
  if (!shell.ok()) {
    bench.SkipWithError("cannot open terminal");
    return 0;
  }
  std::size_t total = 0;
  for (auto _ : bench) total += shell.run(bench.range(0));
  bench.SetBytesProcessed(static_cast<std::int64_t>(total));
  bench.SetLabel(output_label(bench.range(0)));
  return total;
}

void BM_TerminalOutput(benchmark::State& bench) {
  setup();
  ProgramShell shell("t");
  const std::size_t total = throughput(bench, shell);
  bench.counters["avg_event_bytes"] =
      shell.events() ? static_cast<double>(total) / static_cast<double>(shell.events()) : 0;
}
BENCHMARK(BM_TerminalOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The program's terminal and the floor in pairs: each iteration runs the same output once through each, in
// alternating order, so that both see the same machine; reports the median of the pairs' ratios (program over
// floor) and each side's median rate. The load of a shared machine moves both rates a lot from one second to
// the next; the ratio of a pair moves far less.
template <class Shell>
void paired_with_floor(benchmark::State& bench, Shell& shell) {
  FloorShell floor;
  if (!floor.ok() || !shell.ok()) {
    bench.SkipWithError("cannot open terminal");
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto rate = [](std::size_t bytes, Clock::duration took) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
  };
  std::vector<double> ratios, floor_rates, program_rates;
  for (auto _ : bench) {
    double floor_rate = 0, program_rate = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool floor_turn = (turn == 0) == (ratios.size() % 2 == 0);
      const auto began = Clock::now();
      const std::size_t bytes = floor_turn ? floor.run(bench.range(0)) : shell.run(bench.range(0));
      (floor_turn ? floor_rate : program_rate) = rate(bytes, Clock::now() - began);
    }
    ratios.push_back(program_rate / floor_rate);
    floor_rates.push_back(floor_rate);
    program_rates.push_back(program_rate);
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  bench.counters["ratio"] = median(ratios);
  bench.counters["floor_MBps"] = median(floor_rates);
  bench.counters["terminal_MBps"] = median(program_rates);
  if constexpr (requires { shell.skips(); }) bench.counters["skip_notices"] = static_cast<double>(shell.skips());
  bench.SetLabel(output_label(bench.range(0)));
}

template <class Shell>
void BM_PairedWithFloor(benchmark::State& bench) {
  setup();
  static int opened = 0;
  Shell shell("paired-" + std::to_string(++opened));
  paired_with_floor(bench, shell);
}

// Pairs for the program's terminal with its output counted by the sink, and the same with the program's whole
// output path: its event sink, the loopback bridge and one page's WebSocket, which reads and parses every
// "terminal-output" event. `yes` takes seconds per run: a longer minimum gives it several pairs too.
[[maybe_unused]] const bool kPairsRegistered = [] {
  const std::pair<const char*, void (*)(benchmark::State&)> pairs[] = {
      {"BM_TerminalOutputPairedWithFloor", BM_PairedWithFloor<ProgramShell>},
      {"BM_TerminalOutputToPagePairedWithFloor", BM_PairedWithFloor<PageShell>}};
  for (const auto& [name, run] : pairs) {
    benchmark::RegisterBenchmark(name, run)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10);
    benchmark::RegisterBenchmark(name, run)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(40);
  }
  return true;
}();

void BM_TerminalOutputToWebSocket(benchmark::State& bench) {
  setup();
  PageShell shell("ws");
  throughput(bench, shell);
}
BENCHMARK(BM_TerminalOutputToWebSocket)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
