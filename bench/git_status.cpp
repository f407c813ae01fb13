// get_git_status against what the git program needs for the same answer, `git status --porcelain=v2 -uall`
// plus `git diff --numstat HEAD`, timed in pairs (ours, then git; the next pair the other way round) so that both see
// the same machine; the reported time is ours, with git's time ("floor_ms") and the ratio of the two sums
// ("ratio") beside it, and `git status --porcelain=v2 -uall` alone ("status_ms", "status_ratio"), which lists
// the same files without their line counts. Four generated trees:
//   - small:     20 committed files of 50 lines, one edited, one untracked;
//   - tracked:   20,000 committed files (200 folders of 100 files of 30 lines), 500 of them edited;
//   - untracked: the small tree's 20 files and 20,000 untracked files of 3 lines in 100 folders;
//   - both:      the tracked tree with the untracked tree's 20,000 untracked files beside it.
// Each workspace has its branch row, so that the status goes through the branch file-change ledger, and the
// status is asked for through the command (kept repository handle included), as the page asks for it.
// The generated repositories are packed before anything is timed: git packs loose objects by itself after a
// large commit, and left to run in the background that packing competes with every figure.
// Further figures: the repository part alone (libgit2's scan and the line counts, no ledger), the pushed totals
// and the listing without the ledger.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench_support.h"
#include "core/git_libgit2.h"
#include "core/json_read.h"
#include "db/branches.h"
#include "db/schema.h"
#include "git/git_commands.h"
#include "git/git_ledger.h"
#include "git/git_patch.h"
#include "git/git_status.h"
#include "platform/process.h"
#include "api/state.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkspace = "bench";

void git_or_die(const fs::path& dir, const std::vector<std::string>& args) {
  process::Options options{.program = "git", .args = args, .cwd = dir};
  auto out = process::run(options);
  if (!out || !out->success()) {
    fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
}

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string numbered_lines(int count, std::string_view tag) {
  std::string text;
  for (int line = 0; line < count; ++line) text += fmt::format("line {} of {}\n", line, tag);
  return text;
}

// The folder every tree is made in, with the git settings of this program: its own home and configuration.
const fs::path& bench_root() {
  static const bench_support::RemovedAtExit dir = bench_support::make_temp_dir("korvanth-bench-");
  static const bool ready = [] {
    setenv("HOME", dir.path.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", (dir.path / "gitconfig").c_str(), 1);
    setenv("GIT_AUTHOR_NAME", "Bench", 1);
    setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "Bench", 1);
    setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    return true;
  }();
  (void)ready;
  return dir.path;
}

// A tree, the program state whose one workspace it is, and what its status must list.
struct BenchTree {
  fs::path repo;
  std::unique_ptr<AppState> state;
  size_t unstaged = 0;
};

// Makes `name` under the bench folder: `committed` writes the files to commit, `changed` what follows the commit.
template <class Committed, class Changed>
BenchTree make_tree(const std::string& name, size_t unstaged, const Committed& committed, const Changed& changed) {
  const fs::path root = bench_root() / name;
  BenchTree tree{root / "repo", nullptr, unstaged};
  fs::create_directories(tree.repo);
  git_or_die(tree.repo, {"init", "-q", "-b", "main"});
  committed(tree.repo);
  // The index must be written a second after the files, or every entry counts as racily clean and both git and
  // libgit2 have to read each file again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  git_or_die(tree.repo, {"add", "-A"});
  git_or_die(tree.repo, {"-c", "gc.auto=0", "commit", "-q", "-m", "generated"});
  git_or_die(tree.repo, {"gc", "-q"});
  changed(tree.repo);

  types::WorkspaceEntry entry;
  entry.id = std::string(kWorkspace);
  entry.name = name;
  entry.path = tree.repo.string();
  tree.state = std::make_unique<AppState>(root / "data", storage::WorkspaceMap{{entry.id, entry}},
                                          types::AppSettings{}, types::AppKeys{});
  if (!db::schema::init_file(tree.state->db_path)) std::exit(1);
  auto conn = db::Connection::open(tree.state->db_path);
  if (!conn || !db::branches::ensure_branch_for_workspace(*conn, kWorkspace, tree.repo.string(), name, "main", "main",
                                                          std::nullopt, std::nullopt)) {
    std::exit(1);
  }
  return tree;
}

void write_small_base(const fs::path& repo) {
  for (int i = 0; i < 20; ++i) write_file(repo / fmt::format("tracked-{}.txt", i), numbered_lines(50, "base"));
}

fs::path tracked_file(const fs::path& repo, int d, int f) {
  return repo / "src" / fmt::format("d{:03}", d) / fmt::format("f{:03}.txt", f);
}

void write_tracked_base(const fs::path& repo) {
  for (int d = 0; d < 200; ++d) {
    for (int f = 0; f < 100; ++f) write_file(tracked_file(repo, d, f), numbered_lines(30, fmt::format("{}/{}", d, f)));
  }
}

// 500 of the tracked files: one line changed, one added.
void edit_tracked(const fs::path& repo) {
  for (int k = 0; k < 500; ++k) {
    const int d = k % 200, f = (k / 200) * 37 % 100;
    std::string text = numbered_lines(30, fmt::format("{}/{}", d, f));
    const size_t fifth = text.find("line 5 ");
    text.replace(fifth, text.find('\n', fifth) - fifth, "changed");
    write_file(tracked_file(repo, d, f), text + "added\n");
  }
}

void write_untracked(const fs::path& repo) {
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 200; ++f) {
      write_file(repo / "gen" / fmt::format("d{:03}", d) / fmt::format("f{:03}.txt", f),
                 "line one\nline two\nline three\n");
    }
  }
}

const BenchTree& tree(const std::string& name) {
  static std::map<std::string, BenchTree> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  if (name == "small") {
    made.emplace(name, make_tree(name, 2, write_small_base, [](const fs::path& repo) {
      write_file(repo / "tracked-3.txt", numbered_lines(51, "edited"));
      write_file(repo / "new.txt", numbered_lines(10, "new"));
    }));
  } else if (name == "tracked" || name == "both") {
    const bool with_untracked = name == "both";
    made.emplace(name, make_tree(name, with_untracked ? 20'500 : 500, write_tracked_base, [&](const fs::path& repo) {
      edit_tracked(repo);
      if (with_untracked) write_untracked(repo);
    }));
  } else {
    made.emplace(name, make_tree(name, 20'000, write_small_base, write_untracked));
  }
  return made.at(name);
}

const std::vector<std::string> kTrees = {"small", "tracked", "untracked", "both"};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs git with `args` in `repo`; the seconds it took, none when git fails.
std::optional<double> timed_git(const fs::path& repo, std::vector<std::string> args) {
  const auto start = Clock::now();
  process::Options options{.program = "git", .args = std::move(args), .cwd = repo};
  auto out = process::run(options);
  if (!out || !out->success()) return std::nullopt;
  benchmark::DoNotOptimize(out);
  return seconds_since(start);
}

// get_git_status and the git floor in pairs; the time is ours, the answer's JSON text (what the bridge sends)
// included. The floor is what the git program runs for the same answer: the listing (`git status`) and the line
// counts of the changed tracked files, staged or not (`git diff --numstat HEAD`).
void BM_GetGitStatus(benchmark::State& state) {
  const BenchTree& t = tree(kTrees[static_cast<size_t>(state.range(0))]);
  state.SetLabel(kTrees[static_cast<size_t>(state.range(0))]);
  // The first status of a tree writes its whole ledger; the page then asks every 3 seconds, and those calls are timed.
  if (!git::get_git_status(*t.state, std::string(kWorkspace))) state.SkipWithError("status failed");
  double status_total = 0;
  bench_support::AlternatingPair pair(state);
  for (auto _ : state) {
    pair.run(
        [&] {
          auto status = git::get_git_status(*t.state, std::string(kWorkspace));
          std::string answer = status ? json_read::to_compact(*status) : std::string();
          if (!status || status->unstaged_files.size() != t.unstaged) state.SkipWithError("unexpected status");
          benchmark::DoNotOptimize(answer);
        },
        [&] {
          auto status = timed_git(t.repo, {"status", "--porcelain=v2", "-uall"});
          auto numstat = timed_git(t.repo, {"diff", "--numstat", "HEAD"});
          if (!status || !numstat) state.SkipWithError("git failed");
          status_total += status.value_or(0);
        });
  }
  state.counters["status_ms"] = benchmark::Counter(status_total * 1e3 / static_cast<double>(state.iterations()));
  state.counters["status_ratio"] = benchmark::Counter(status_total > 0 ? pair.ours_total() / status_total : 0);
}
BENCHMARK(BM_GetGitStatus)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseManualTime();

// The repository part of the status alone (no ledger), on one handle as the command keeps it.
void BM_LiveRowsOnly(benchmark::State& state) {
  const BenchTree& t = tree(kTrees[static_cast<size_t>(state.range(0))]);
  state.SetLabel(kTrees[static_cast<size_t>(state.range(0))]);
  auto repo = libgit2::open_repository(t.repo);
  for (auto _ : state) {
    auto rows = git::live_branch_changes(repo->get());
    if (!rows || rows->size() != t.unstaged) state.SkipWithError("unexpected rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LiveRowsOnly)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// libgit2's own index-to-working-tree scan with untracked files listed one by one, and nothing of ours (no
// line counts, no ledger): the floor of our status, which cannot be below it, beside git's own status of the
// same tree in the same pairs. On a tree of many untracked files libgit2 stats each of them where git reads
// only the folders' entries.
void BM_Libgit2ScanFloor(benchmark::State& state) {
  const BenchTree& t = tree(kTrees[static_cast<size_t>(state.range(0))]);
  state.SetLabel(kTrees[static_cast<size_t>(state.range(0))]);
  auto repo = libgit2::open_repository(t.repo);
  const git_diff_options options =
      git::diff_options(GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_INCLUDE_TYPECHANGE);
  double scan_total = 0, git_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    git_diff* raw = nullptr;
    if (git_diff_index_to_workdir(&raw, repo->get(), nullptr, &options) != 0) state.SkipWithError("scan failed");
    const libgit2::Diff diff(raw);
    const double scan = seconds_since(start);
    if (git_diff_num_deltas(diff.get()) < t.unstaged) state.SkipWithError("unexpected deltas");
    start = Clock::now();
    process::Options git_status{.program = "git", .args = {"status", "--porcelain=v2", "-uall"}, .cwd = t.repo};
    if (auto out = process::run(git_status); !out || !out->success()) state.SkipWithError("git failed");
    git_total += seconds_since(start);
    state.SetIterationTime(scan);
    scan_total += scan;
  }
  state.counters["git_status_ms"] = benchmark::Counter(git_total * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(git_total > 0 ? scan_total / git_total : 0);
}
BENCHMARK(BM_Libgit2ScanFloor)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_PushedTotalsOneWorkspace(benchmark::State& state) {
  const BenchTree& t = tree("tracked");
  for (auto _ : state) {
    auto totals = git::pushed_totals(t.state->db_path, {{std::string(kWorkspace), t.repo}});
    if (!totals || totals->front().additions != 2 * static_cast<int64_t>(t.unstaged)) {
      state.SkipWithError("unexpected totals");
    }
    benchmark::DoNotOptimize(totals);
  }
}
BENCHMARK(BM_PushedTotalsOneWorkspace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectStatusListing(benchmark::State& state) {
  const BenchTree& t = tree("tracked");
  for (auto _ : state) {
    auto repo = libgit2::open_repository(t.repo);
    auto status = git::direct_status_listing(repo->get());
    if (!status || status->unstaged_files.size() != t.unstaged) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_DirectStatusListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
