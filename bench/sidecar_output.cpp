// A sidecar that writes a 100 MB output line, through the real client (the line is past the limit: it is dropped
// and reported, and the answer after it arrives), beside the floor of the same child's output read by a bare
// loop that only looks for its two line feeds:
//   BM_HugeLineThroughClient   "big" request to its answer, the 100 MB line between them
//   BM_HugeLineReadFloor       the same bytes from the same script, read into a fixed buffer and discarded
// Counter: peak_rss_growth_mib, how far the process's peak resident memory rose above its resident memory
// before the request (the peak is reset first through /proc/self/clear_refs).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/sidecar.h"
#include "bench_support.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
constexpr int kMebibytes = 100;

// A sidecar that answers every request at once, except "big", whose answer follows one line of kMebibytes MiB.
const char* kScript = R"(#!/usr/bin/env node
const chunk = Buffer.alloc(1 << 20, 0x78);
let pending = "";
process.stdin.on("data", async (data) => {
  pending += data;
  for (let nl; (nl = pending.indexOf("\n")) >= 0; ) {
    const message = JSON.parse(pending.slice(0, nl));
    pending = pending.slice(nl + 1);
    if (message.method === "big") {
      for (let i = 0; i < Number(process.env.BENCH_MIB); i++) {
        if (!process.stdout.write(chunk)) await new Promise((done) => process.stdout.once("drain", done));
      }
      process.stdout.write("\n");
    }
    process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: message.id, result: message.method === "big" ? 1 : {} }) + "\n");
  }
});
)";

struct Script {
  Script() : dir(bench_support::make_temp_dir("korvanth-bench-sidecar-output-")) {
    std::ofstream(path()) << kScript;
    ::chmod(path().c_str(), 0755);
    ::setenv("BENCH_MIB", std::to_string(kMebibytes).c_str(), 1);
  }
  fs::path path() const { return dir.path / "korvanth-sidecar"; }
  bench_support::RemovedAtExit dir;
};

const Script& script() {
  static const Script made;
  return made;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// Resets the peak resident memory to the current one; answers the current one.
long reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

void BM_HugeLineThroughClient(benchmark::State& state) {
  sidecar::KorvanthSidecar client(script().path());
  if (!client.start(std::nullopt)) return state.SkipWithError("the sidecar did not start");
  long growth = 0;
  for (auto _ : state) {
    const long before = reset_peak_kib();
    auto answer = client.rpc("big", nlohmann::json::object());
    growth = std::max(growth, status_kib("VmHWM:") - before);
    if (!answer || *answer != 1) return state.SkipWithError("the answer after the long line did not arrive");
  }
  state.counters["peak_rss_growth_mib"] = static_cast<double>(growth) / 1024;
  state.SetBytesProcessed(state.iterations() * (std::int64_t{kMebibytes} << 20));
}

void BM_HugeLineReadFloor(benchmark::State& state) {
  process::Options command;
  command.program = script().path().string();
  auto child = process::Child::spawn(command);
  if (!child) return state.SkipWithError(child.error().c_str());
  const int fd = (*child)->stdout_fd();
  long growth = 0;
  char buffer[65536];
  int id = 1;
  for (auto _ : state) {
    const long before = reset_peak_kib();
    const std::string request = fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"big\"}}\n", id++);
    if (!(*child)->write_stdin(request)) return state.SkipWithError("write failed");
    for (int newlines = 0; newlines < 2;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return state.SkipWithError("the script ended");
      for (const char* at = buffer; (at = static_cast<const char*>(std::memchr(at, '\n', buffer + got - at)));) {
        ++newlines;
        ++at;
      }
    }
    growth = std::max(growth, status_kib("VmHWM:") - before);
  }
  state.counters["peak_rss_growth_mib"] = static_cast<double>(growth) / 1024;
  state.SetBytesProcessed(state.iterations() * (std::int64_t{kMebibytes} << 20));
  (*child)->kill(SIGKILL);
}

}  // namespace

BENCHMARK(BM_HugeLineThroughClient)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_HugeLineReadFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
