// Resident memory of the program across many Claude turns in one workspace: a Claude session over the real
// sidecar client, its event queue and a sink that serialises every event as the bridge does, driving turns
// against a stand-in sidecar (bench/claude_turns.mjs) that streams a short SDK turn at once, so the figure is
// this program's own memory and not the agent's.
//   BM_ClaudeTurn       one turn: "turn/start" to its "turn/completed" (start, stream, usage, completion)
//   BM_SidecarQueryFloor floor: the same "agent.query" straight through the sidecar client
// Counters of BM_ClaudeTurn: rss_after_100_kib and rss_after_1000_kib, the program's resident memory after the
// first 100 and after 1,000 turns, and growth_percent between them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/claude_code.h"
#include "agents/sidecar.h"
#include "bench_support.h"
#include "api/state.h"
#include "db/schema.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSource = KORVANTH_SOURCE_DIR;
constexpr std::string_view kThread = "claude-bench";

long self_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Serialises each event as the bridge would and counts the completed turns.
class CountingSink final : public events::EventSink {
 public:
  void emit_app_server_event(events::AppServerEvent event) override {
    const std::string payload = events::payload_text(event);
    benchmark::DoNotOptimize(payload.data());
    if (event.message.value("method", "") != "turn/completed") return;
    {
      std::lock_guard lock(mutex_);
      ++completed_;
    }
    changed_.notify_all();
  }
  void emit_terminal_output(const events::TerminalOutput&) override {}
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return completed_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t completed_ = 0;
};

// A launcher that runs the stand-in sidecar with Node.
fs::path fake_sidecar(const fs::path& dir) {
  const fs::path launcher = dir / "korvanth-sidecar";
  std::ofstream(launcher) << "#!/bin/sh\nexec node '" << (kSource / "bench/claude_turns.mjs").string() << "'\n";
  ::chmod(launcher.c_str(), 0755);
  return launcher;
}

struct Setup {
  Setup() {
    sidecar = std::make_shared<sidecar::KorvanthSidecar>(fake_sidecar(dir));
    state = std::make_shared<AppState>(dir, storage::WorkspaceMap{}, types::AppSettings{}, types::AppKeys{});
    types::WorkspaceEntry entry{.id = "bench", .name = "bench", .path = dir.string()};
    session = agents::claude_code::spawn_claude_session(entry, sink, {.sidecar = sidecar, .state = state});
    // The thread's row, as the page stores it: each finished query keeps its SDK session id there.
    auto conn = db::schema::open_initialized(state->db_path);
    if (!conn || !conn->execute("INSERT INTO sessions (id, created_at, updated_at) VALUES (?1, 't', 't')", kThread)) {
      throw std::runtime_error("cannot store the thread's row");
    }
  }
  ~Setup() {
    session.reset();
    sidecar->stop();
  }
  bench_support::RemovedAtExit temp = bench_support::make_temp_dir("korvanth-bench-claude-");
  fs::path dir = temp.path;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<sidecar::KorvanthSidecar> sidecar;
  std::shared_ptr<AppState> state;
  std::shared_ptr<agents::claude_code::ClaudeSession> session;
};

void BM_ClaudeTurn(benchmark::State& bench) {
  Setup setup;
  const json params = {{"threadId", kThread}, {"input", {{{"type", "text"}, {"text", "Say hello"}}}}};
  std::size_t turns = 0;
  auto run = [&] {
    auto answer = setup.session->send_request("turn/start", params);
    if (!answer) throw std::runtime_error(answer.error());
    setup.sink->wait_for(++turns);
  };
  // The first turn starts the sidecar (Node's start-up, ~100 ms), which the floor does before its loop too.
  run();
  for (auto _ : bench) run();
  // The memory figures: 1,000 turns in all, read after the first 100 and at the end.
  while (turns < 100) run();
  const long after_100 = self_rss_kib();
  while (turns < 1000) run();
  const long after_1000 = self_rss_kib();
  bench.counters["rss_after_100_kib"] = static_cast<double>(after_100);
  bench.counters["rss_after_1000_kib"] = static_cast<double>(after_1000);
  bench.counters["growth_percent"] = 100.0 * static_cast<double>(after_1000 - after_100) / static_cast<double>(after_100);
}
BENCHMARK(BM_ClaudeTurn)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_SidecarQueryFloor(benchmark::State& bench) {
  Setup setup;
  if (!setup.sidecar->start(std::nullopt)) throw std::runtime_error("the stand-in sidecar did not start");
  const json params = {{"cwd", setup.dir.string()}, {"prompt", "Say hello"}, {"sessionId", kThread}};
  for (auto _ : bench) {
    auto answer = setup.sidecar->rpc_agent_query_with_id(setup.sidecar->next_request_id(), params, [](const json&) {});
    if (!answer) throw std::runtime_error(answer.error());
  }
}
BENCHMARK(BM_SidecarQueryFloor)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
