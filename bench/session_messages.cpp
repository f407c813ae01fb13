// Saving and reading back a long thread: the page replaces a thread's whole item list 800 ms after
// it last changed, so one replace must stay well below that even for very long threads.
//   bench_session_messages --benchmark_filter=Replace
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "sessions/db_commands.h"

namespace {

namespace fs = std::filesystem;

// A data directory that lives as long as the benchmark program.
const fs::path& data_dir() {
  static const bench_support::RemovedAtExit dir = bench_support::make_temp_dir("korvanth-bench-");
  return dir.path;
}

// The page's form of a thread: `count` items of about 1 KB each, as assistant and user messages.
std::string thread_items(std::int64_t count) {
  nlohmann::json items = nlohmann::json::array();
  std::string text(900, 'x');
  for (std::int64_t i = 0; i < count; ++i) {
    std::string id = "item-" + std::to_string(i);
    nlohmann::json thread_item = {
        {"id", id}, {"kind", "message"}, {"role", i % 2 == 0 ? "user" : "assistant"}, {"text", text}};
    items.push_back({{"sortIndex", i}, {"itemId", id}, {"kind", "message"}, {"payloadJson", thread_item}});
  }
  return items.dump();
}

void must(const Result<nlohmann::json>& result, benchmark::State& state) {
  if (!result) state.SkipWithError(result.error().c_str());
}

void BM_ReplaceThread(benchmark::State& state) {
  fs::path db_path = data_dir() / "korvanth.db";
  std::string session_id = "replace-" + std::to_string(state.range(0));
  std::string items = thread_items(state.range(0));
  for (auto _ : state) must(db_commands::db_session_messages_replace(db_path, session_id, items), state);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadThread(benchmark::State& state) {
  fs::path db_path = data_dir() / "korvanth.db";
  std::string session_id = "read-" + std::to_string(state.range(0));
  must(db_commands::db_session_messages_replace(db_path, session_id, thread_items(state.range(0))), state);
  for (auto _ : state) {
    auto entries = db_commands::db_session_messages(db_path, session_id);
    must(entries, state);
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ReplaceThread)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadThread)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
