// The Claude Code sidecar, through the real client and the shipped launcher, offline against the loopback fake
// of the Messages API (tests/support/fake_messages_api.mjs):
//   BM_SidecarColdStart   spawn to the "initialize" answer (the SDK loaded), then a stop outside the timing
//   BM_NodeFloor          floor: a bare Node process answering one line on its standard output
//   BM_SidecarQuery       one short "agent.query" round trip (Claude Code started, one model request, the result)
//   BM_SdkQueryFloor      floor: the same query run by a Node script calling the SDK directly, timed inside Node
//   BM_KilledSidecar      kill -9 of the sidecar during a query to the query's failure in the caller
//   BM_KillFloor          floor: kill -9 of an idle Node process that has loaded the SDK to the end of its output
// Counters: the resident memory of an idle sidecar after "initialize" (idle_rss_kib) and of a bare Node process
// (node_rss_kib). Each figure is a median of 10.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/sidecar.h"
#include "bench_support.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSource = KORVANTH_SOURCE_DIR;
constexpr const char* kKey = "sk-ant-bench";

// The SDK module the sidecar imports, for the floors that use it directly.
std::string sdk_module() { return (kSource / "sidecar/node_modules/@anthropic-ai/claude-agent-sdk/sdk.mjs").string(); }

std::string first_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

long rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The fake Messages API and the environment that sends Claude Code to it, for the whole program.
struct Offline {
  Offline() : home(bench_support::make_temp_dir("korvanth-bench-sidecar-")) {
    process::Options options;
    options.program = "node";
    options.args = {(kSource / "tests/support/fake_messages_api.mjs").string(), (home.path / "requests.log").string()};
    api = *process::Child::spawn(options);
    const std::string port = first_line(api->stdout_fd());
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (home.path / ".claude").c_str(), 1);
    ::setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + port).c_str(), 1);
    ::setenv("IS_SANDBOX", "1", 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    ::setenv("DISABLE_AUTOUPDATER", "1", 1);
  }
  ~Offline() {
    api->close_stdin();
    api->wait();
  }
  bench_support::RemovedAtExit home;
  std::shared_ptr<process::Child> api;
};

Offline& offline() {
  static Offline made;
  return made;
}

json query_params(const std::string& prompt) {
  return json{{"allowDangerouslySkipPermissions", true}, {"cwd", offline().home.path.string()},
              {"includePartialMessages", true},          {"permissionMode", "bypassPermissions"},
              {"persistSession", true},                  {"prompt", prompt},
              {"sessionId", "claude-bench"}};
}

void BM_SidecarColdStart(benchmark::State& state) {
  offline();
  long rss = 0;
  for (auto _ : state) {
    sidecar::KorvanthSidecar client;
    auto started = client.start(kKey);
    state.PauseTiming();
    if (!started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle: the start's own work has settled
    rss = rss_kib(*client.child_pid());
    client.stop();
    state.ResumeTiming();
  }
  state.counters["idle_rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_SidecarColdStart)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_NodeFloor(benchmark::State& state) {
  long rss = 0;
  for (auto _ : state) {
    process::Options options;
    options.program = "node";
    options.args = {"-e", "process.stdin.once('data', () => process.stdout.write('{}\\n')); process.stdin.resume();"};
    auto child = *process::Child::spawn(options);
    child->write_stdin("{}\n");
    first_line(child->stdout_fd());
    state.PauseTiming();
    rss = rss_kib(child->pid());
    child->close_stdin();
    child->kill(SIGKILL);
    child->wait();
    state.ResumeTiming();
  }
  state.counters["node_rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_NodeFloor)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_SidecarQuery(benchmark::State& state) {
  offline();
  static sidecar::KorvanthSidecar client;
  if (auto started = client.start(kKey); !started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto answer = client.rpc_agent_query_with_id(client.next_request_id(), query_params("Say hello"), [](const json&) {});
    if (!answer || (*answer)["result"].value("subtype", "") != "success") {
      state.SkipWithError(answer ? (*answer)["result"].dump().c_str() : answer.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SidecarQuery)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// One Node process that runs the same query through the SDK for each line it reads and answers its duration.
void BM_SdkQueryFloor(benchmark::State& state) {
  offline();
  const std::string script = fmt::format(R"(
    import {{ query }} from "{}";
    import readline from "node:readline";
    for await (const line of readline.createInterface({{ input: process.stdin }})) {{
      const started = performance.now();
      for await (const message of query({{ prompt: "Say hello", options: {{ cwd: {}, permissionMode: "bypassPermissions",
          allowDangerouslySkipPermissions: true, includePartialMessages: true, persistSession: true }} }})) {{}}
      process.stdout.write(`${{performance.now() - started}}\n`);
    }})",
                                         sdk_module(),
                                         json(offline().home.path.string()).dump());
  process::Options options;
  options.program = "node";
  options.args = {"--input-type=module", "-e", script};
  options.env_add.emplace_back("ANTHROPIC_API_KEY", kKey);  // what the client gives the sidecar
  static auto child = *process::Child::spawn(options);
  for (auto _ : state) {
    child->write_stdin("go\n");
    const std::string line = first_line(child->stdout_fd());
    if (line.empty()) {
      state.SkipWithError("the SDK query script ended");
      break;
    }
    state.SetIterationTime(std::strtod(line.c_str(), nullptr) / 1000.0);
  }
}
BENCHMARK(BM_SdkQueryFloor)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_KilledSidecar(benchmark::State& state) {
  offline();
  for (auto _ : state) {
    state.PauseTiming();
    sidecar::KorvanthSidecar client;
    if (auto started = client.start(kKey); !started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    std::promise<void> streaming;
    bool first = true;
    auto query = std::async(std::launch::async, [&] {
      return client.rpc_agent_query_with_id(client.next_request_id(), query_params("[hang] wait"), [&](const json&) {
        if (first) streaming.set_value();
        first = false;
      });
    });
    streaming.get_future().wait();
    const pid_t pid = *client.child_pid();
    state.ResumeTiming();
    ::kill(pid, SIGKILL);
    auto failed = query.get();
    state.PauseTiming();
    if (failed) state.SkipWithError("the query did not fail");
    client.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KilledSidecar)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_KillFloor(benchmark::State& state) {
  offline();
  const std::string script = fmt::format(R"(
    await import("{}");
    process.stdout.write("ready\n");
    setInterval(() => {{}}, 1000);)",
                                         sdk_module());
  for (auto _ : state) {
    state.PauseTiming();
    process::Options options;
    options.program = "node";
    options.args = {"--input-type=module", "-e", script};
    auto child = *process::Child::spawn(options);
    first_line(child->stdout_fd());
    state.ResumeTiming();
    child->kill(SIGKILL);
    char byte = 0;
    while (::read(child->stdout_fd(), &byte, 1) > 0) {
    }
    state.PauseTiming();
    child->wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KillFloor)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
