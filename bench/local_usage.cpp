// Throughput of the local usage scan over a generated tree of session logs (about 1 GB by default,
// KORVANTH_BENCH_LOG_MB changes it), in megabytes per second, next to `cat` of the same files as the
// floor. The tree is written to a temporary folder and removed when the program ends.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.h"
#include "agents/local_usage.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// Shared by generate() and BM_LocalUsageScan. The two must agree, so that the days given to the
// files are the days the scan is asked for.
constexpr std::uint32_t kDays = 30;

// Filled once by generate() and only read by the benchmarks. `bytes` is the sum of the real file
// sizes, the figure both rates are computed from.
struct LogTree {
  fs::path root;
  std::int64_t bytes = 0;
};

LogTree& tree() {
  static LogTree instance;
  return instance;
}

// Text like tool output and messages: code-like ASCII lines joined by escaped line feeds, with a
// quoted word now and then and a rare non-ASCII word.
std::string filler(std::mt19937_64& random, std::size_t size) {
  // These strings go between the quotes of hand-written JSON with no further escaping, so a new
  // entry must already be valid inside a JSON string. Quotes, tabs and line feeds are therefore
  // spelled with a literal backslash.
  static const std::string words[] = {"const", "auto", "return", "std::vector<int>", "fn", "let", "=>", "{", "}",
                                      "error:", "warning:", "src/main.cpp:42:7", "if", "(x", "==", "y)", "for",
                                      "0x1f", "import", "from", "self.value", "#include", "<string>", "//"};
  static const std::string rare[] = {"\\\"quoted\\\"", "naïve", "überprüfen", "数据", "✓", "\\t"};
  std::string out;
  std::size_t line_length = 0;
  // Whole words are appended, so an escape or a multi-byte character is never cut; the result can
  // run past `size` by a word and its separator.
  while (out.size() < size) {
    const auto pick = random() % 64;
    // Picks 0 and 1 of 64 take a rare word, about one in 32. The others wrap around the 24 common
    // words: pick 50 gives index 2, "return".
    const std::string& word = pick < 2 ? rare[random() % std::size(rare)] : words[pick % std::size(words)];
    out += word;
    line_length += word.size() + 1;
    if (line_length > 60) {
      out += "\\n";
      line_length = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

// One session file: the lines the Codex CLI writes during a few dozen turns.
void write_session(const fs::path& file, std::mt19937_64& random, const std::string& day, std::size_t target_bytes) {
  std::ofstream out(file, std::ios::binary);
  // Hours run from 10 to 19 and so need no padding. Second 3725 becomes 11:02:05.
  auto ts = [&](int second) {
    return day + "T" + std::to_string(10 + second / 3600 % 10) + ":" +
           (second / 60 % 60 < 10 ? "0" : "") + std::to_string(second / 60 % 60) + ":" +
           (second % 60 < 10 ? "0" : "") + std::to_string(second % 60) + ".123Z";
  };
  std::size_t written = 0;
  auto line = [&](const std::string& text) {
    out << text << '\n';
    written += text.size() + 1;
  };
  line(R"({"timestamp":")" + ts(0) + R"(","type":"session_meta","payload":{"id":"0199","cwd":"/home/dev/project","originator":"codex_cli_rs","cli_version":"0.50.0","instructions":")" +
       filler(random, 2000) + R"("}})");
  std::int64_t input = 0, cached = 0, output = 0;
  // The size is checked only between turns, so a file ends on a complete turn and slightly above
  // the target. Events of a turn reach second + 5 and the next starts at + 7, which keeps
  // timestamps in ascending order.
  for (int second = 1; written < target_bytes; second += 7) {
    line(R"({"timestamp":")" + ts(second) + R"(","type":"turn_context","payload":{"cwd":"/home/dev/project","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write"},"model":"gpt-5-codex","effort":"medium","summary":"auto"}})");
    line(R"({"timestamp":")" + ts(second) + R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
         filler(random, 300) + R"("}]}})");
    line(R"({"timestamp":")" + ts(second + 1) + R"(","type":"event_msg","payload":{"type":"agent_reasoning","text":")" +
         filler(random, 400) + R"("}})");
    line(R"({"timestamp":")" + ts(second + 2) + R"(","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n foo\"]}","call_id":"call_1"}})");
    line(R"({"timestamp":")" + ts(second + 3) + R"(","type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":")" +
         filler(random, 1000 + random() % 12000) + R"("}})");
    // Running totals for the session, as total_token_usage expects. Input grows by 4000 to 6999 a
    // turn, so it stays above cached, which is not added again in total_tokens.
    input += 4000 + static_cast<std::int64_t>(random() % 3000);
    cached += 2500;
    output += 300;
    line(R"({"timestamp":")" + ts(second + 4) + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"cached_input_tokens":)" + std::to_string(cached) + R"(,"output_tokens":)" +
         std::to_string(output) + R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(input + output) +
         R"(},"last_token_usage":{"input_tokens":4000,"cached_input_tokens":2500,"output_tokens":300,"total_tokens":4300},"model_context_window":272000},"rate_limits":{"primary":{"used_percent":12.5,"window_minutes":300}}}})");
    line(R"({"timestamp":")" + ts(second + 5) + R"(","type":"event_msg","payload":{"type":"agent_message","message":")" +
         filler(random, 600) + R"("}})");
    line(R"({"timestamp":")" + ts(second + 5) + R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
         filler(random, 600) + R"("}]}})");
  }
}

void generate(std::int64_t total_bytes) {
  LogTree& t = tree();
  // Static because the files must outlive this call: the benchmarks read them later.
  static const bench_support::RemovedAtExit dir = bench_support::make_temp_dir("korvanth-usage-bench-");
  t.root = dir.path;
  const local_usage::DayRange range(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count(),
                                    kDays);
  // The fixed seed repeats the same text and token numbers on each run; only the days follow the
  // clock.
  std::mt19937_64 random(42);
  const std::int64_t per_file = 4 << 20;
  // The remainder is dropped: 1024 MB gives 256 files, 10 MB gives 2, and anything under 4 MB
  // still gives one.
  const std::int64_t files = std::max<std::int64_t>(1, total_bytes / per_file);
  for (std::int64_t i = 0; i < files; ++i) {
    // Files are dealt out to the days in turn. Several can share a folder, and the index in the
    // name keeps them apart.
    const std::string& day = range.keys()[static_cast<std::size_t>(i) % range.keys().size()];
    const fs::path folder = t.root / "sessions" / day.substr(0, 4) / day.substr(5, 2) / day.substr(8, 2);
    fs::create_directories(folder);
    const fs::path file = folder / ("rollout-" + std::to_string(i) + ".jsonl");
    write_session(file, random, day, per_file);
    // write_session has closed its stream by now, so the size on disk is complete.
    t.bytes += static_cast<std::int64_t>(fs::file_size(file));
  }
  ::setenv("CODEX_HOME", t.root.c_str(), 1);
}

void BM_LocalUsageScan(benchmark::State& state) {
  std::int64_t tokens = 0;
  for (auto _ : state) {
    const auto snapshot = local_usage::scan_local_usage(kDays, std::nullopt);
    tokens = snapshot.totals.last30_days_tokens;
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(state.iterations() * tree().bytes);
  state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_CatFloor(benchmark::State& state) {
  // The shell takes the argument after the script as $0, so the path needs no quoting of its own.
  // `+` hands many files to each cat.
  const process::Options cat{.program = "sh",
                             .args = {"-c", "find \"$0\" -name '*.jsonl' -exec cat {} + > /dev/null",
                                      (tree().root / "sessions").string()}};
  for (auto _ : state) {
    auto result = process::run(cat);
    if (!result || !result->success()) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(state.iterations() * tree().bytes);
}

// Wall time is needed here because cat works in a child process, whose CPU time is not counted as
// this program's.
BENCHMARK(BM_CatFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LocalUsageScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  const char* size_mb = std::getenv("KORVANTH_BENCH_LOG_MB");
  // The shift is done in 64 bits, so 2048 MB and more do not overflow. Text that is not a number
  // reads as 0 and yields one file. The tree must exist before the benchmarks run, since they use
  // its path and size.
  generate(static_cast<std::int64_t>(size_mb ? std::atoll(size_mb) : 1024) << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
