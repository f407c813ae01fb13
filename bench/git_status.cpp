// get_git_status on a large repository, against what the git program needs for the same answer.
// A generated repository of 20,000 files (200 folders of 100 files of 30 lines), committed, then 500
// files edited (one line changed, one added). Compared: our status (with the branch file-change
// ledger, and the direct listing without it) and `git status --porcelain=v2` plus
// `git diff --numstat` run on the same tree.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "db/branches.h"
#include "db/schema.h"
#include "git/git_ledger.h"
#include "core/git_libgit2.h"
#include "git/git_status.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr int kEdited = 500;
constexpr std::string_view kWorkspace = "bench";

void git_or_die(const fs::path& dir, const std::vector<std::string>& args) {
  process::Options options{.program = "git", .args = args, .cwd = dir};
  auto out = process::run(options);
  if (!out || !out->success()) {
    fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
}

std::string file_text(int folder, int file, bool edited) {
  std::string text;
  for (int line = 0; line < 30; ++line) {
    text += edited && line == 5 ? std::string("changed\n") : fmt::format("line {} of file {}/{}\n", line, folder, file);
  }
  if (edited) text += "added\n";
  return text;
}

fs::path file_path(const fs::path& repo, int folder, int file) {
  return repo / "src" / fmt::format("d{:03}", folder) / fmt::format("f{:03}.txt", file);
}

struct BenchRepo {
  fs::path root;
  fs::path repo;
  fs::path db;
};

const BenchRepo& bench_repo() {
  static const BenchRepo made = [] {
    // The generated repository's folder, removed at exit.
    static const bench_support::RemovedAtExit dir = bench_support::make_temp_dir("korvanth-bench-");
    BenchRepo r{dir.path, dir.path / "repo", dir.path / "korvanth.db"};
    setenv("HOME", dir.path.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", (r.root / "gitconfig").c_str(), 1);
    setenv("GIT_AUTHOR_NAME", "Bench", 1);
    setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "Bench", 1);
    setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    fs::create_directories(r.repo);
    git_or_die(r.repo, {"init", "-q", "-b", "main"});
    for (int d = 0; d < kFolders; ++d) {
      fs::create_directories(file_path(r.repo, d, 0).parent_path());
      for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(file_path(r.repo, d, f)) << file_text(d, f, false);
    }
    // The index must be written a second after the files, or every entry counts as racily clean and
    // both git and libgit2 have to read each file again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    git_or_die(r.repo, {"add", "-A"});
    git_or_die(r.repo, {"commit", "-q", "-m", "generated"});
    // A branch row, so that the status answers from the branch file-change ledger as in the app.
    if (!db::schema::init_file(r.db)) std::exit(1);
    auto conn = db::Connection::open(r.db);
    if (!conn || !db::branches::ensure_branch_for_workspace(*conn, kWorkspace, r.repo.string(), "repo", "main", "main",
                                                            std::nullopt, std::nullopt)) {
      std::exit(1);
    }
    for (int k = 0; k < kEdited; ++k) {
      const int d = k % kFolders, f = (k / kFolders) * 37 % kFilesPerFolder;
      std::ofstream(file_path(r.repo, d, f)) << file_text(d, f, true);
    }
    return r;
  }();
  return made;
}

void BM_GetGitStatus(benchmark::State& state) {
  const auto& r = bench_repo();
  for (auto _ : state) {
    auto status = git::repository_status(r.repo, r.db, kWorkspace);
    if (!status || status->unstaged_files.size() != kEdited) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_GetGitStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

// The repository part of the status alone: status list and base diff side by side, then the patches.
void BM_LiveRowsOnly(benchmark::State& state) {
  const auto& r = bench_repo();
  for (auto _ : state) {
    auto repo = git::open_repository(r.repo);
    auto rows = git::live_branch_changes(repo->get());
    if (!rows || rows->size() != kEdited) state.SkipWithError("unexpected rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LiveRowsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PushedTotalsOneWorkspace(benchmark::State& state) {
  const auto& r = bench_repo();
  for (auto _ : state) {
    auto totals = git::pushed_totals(r.db, {{std::string(kWorkspace), r.repo}});
    if (!totals || totals->front().additions != 2 * kEdited) state.SkipWithError("unexpected totals");
    benchmark::DoNotOptimize(totals);
  }
}
BENCHMARK(BM_PushedTotalsOneWorkspace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectStatusListing(benchmark::State& state) {
  const auto& r = bench_repo();
  for (auto _ : state) {
    auto repo = git::open_repository(r.repo);
    auto status = git::direct_status_listing(repo->get());
    if (!status || status->files.size() != kEdited) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_DirectStatusListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusPlusNumstat(benchmark::State& state) {
  const auto& r = bench_repo();
  for (auto _ : state) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "--porcelain=v2"}, std::vector<std::string>{"diff", "--numstat"}}) {
      process::Options options{.program = "git", .args = args, .cwd = r.repo};
      auto out = process::run(options);
      if (!out || !out->success()) state.SkipWithError("git failed");
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_GitStatusPlusNumstat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
