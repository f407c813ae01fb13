// list_workspace_files on a tree of 50,000 files (250 folders of 200 files, two levels deep) beside a
// node_modules folder of 20,000 files that the listing must not enter; `find -type f` on the same tree
// (which does enter it) for scale.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench_support.h"
#include "platform/process.h"
#include "workspaces/workspace_files.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 250;
constexpr int kFilesPerFolder = 200;

const fs::path& tree() {
  static const fs::path made = [] {
    static const bench_support::RemovedAtExit dir = bench_support::make_temp_dir("korvanth-bench-");
    const fs::path& root = dir.path;
    auto fill = [](const fs::path& dir, int count) {
      fs::create_directories(dir);
      for (int f = 0; f < count; ++f) std::ofstream(dir / fmt::format("file{:03}.ts", f)) << "x";
    };
    for (int d = 0; d < kFolders; ++d) fill(root / fmt::format("pkg{:02}", d / 10) / fmt::format("mod{:03}", d), kFilesPerFolder);
    for (int d = 0; d < 100; ++d) fill(root / "node_modules" / fmt::format("dep{:03}", d), 200);
    return root;
  }();
  return made;
}

void BM_ListWorkspaceFiles(benchmark::State& bench) {
  const fs::path& root = tree();
  std::size_t count = 0;
  for (auto _ : bench) {
    auto files = workspace_files::list_workspace_files_inner(root);
    count = files.size();
    benchmark::DoNotOptimize(files);
  }
  bench.counters["files"] = static_cast<double>(count);
}
BENCHMARK(BM_ListWorkspaceFiles)->Unit(benchmark::kMillisecond);

void BM_FindTypeF(benchmark::State& bench) {
  const fs::path& root = tree();
  for (auto _ : bench) {
    process::Options options{.program = "find", .args = {root.string(), "-type", "f"}};
    auto out = process::run(options);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
