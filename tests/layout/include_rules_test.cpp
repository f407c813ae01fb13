// The include rules of the source tree: src/layers.txt says which folder may include which, every include of src/
// keeps to it, and no two folders include each other, directly or round a loop, so that a folder can be read, built
// and tested with only what lies below it. Nothing outside a loaded module's folder includes its headers: no folder
// of the table names a module's folder. An include counts however it is written ("../x/y.h", <x/y.h>) and in
// whatever file it stands (".inc" and the like), and every source file lies where CMake compiles it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "layout/source_tree.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace source_tree;

// Why `from` may not include `to`; empty when it may.
std::string violation(const Layers& layers, const std::string& from, const std::string& to) {
  const std::string from_folder = folder_of(layers, from), to_folder = folder_of(layers, to);
  if (from_folder.empty()) return from + " lies in no folder of src/layers.txt";
  if (to_folder.empty()) return to + " lies in no folder of src/layers.txt";
  if (from_folder == to_folder || layers.at(from_folder).contains(to_folder)) return "";
  return from_folder + " may not include " + to_folder + " (src/layers.txt)";
}

// A loop of folders that include each other, first folder repeated at the end; empty when there is none.
std::vector<std::string> find_loop(const Layers& layers) {
  enum class Mark { Unseen, OnPath, Done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::vector<std::string> loop;
  auto visit = [&](auto& self, const std::string& folder) -> bool {
    marks[folder] = Mark::OnPath;
    path.push_back(folder);
    if (auto it = layers.find(folder); it != layers.end()) {
      for (const auto& below : it->second) {
        if (marks[below] == Mark::OnPath) {
          loop.assign(std::find(path.begin(), path.end(), below), path.end());
          loop.push_back(below);
          return true;
        }
        if (marks[below] == Mark::Unseen && self(self, below)) return true;
      }
    }
    path.pop_back();
    marks[folder] = Mark::Done;
    return false;
  };
  for (const auto& [folder, below] : layers) {
    if (marks[folder] == Mark::Unseen && visit(visit, folder)) return loop;
  }
  return {};
}

struct Include {
  std::string file;  // relative to src/
  int line = 0;
  std::string written;  // as the line writes it, between its quotes or angle brackets
  std::string target;   // the file it names, relative to src/; empty when that lies outside src/
};

// The name of an `#include "..."` or `#include <...>` line, and whether it was written in angle brackets; none for
// any other line.
struct IncludeLine {
  std::string name;
  bool angled = false;
};
std::optional<IncludeLine> include_line(std::string_view line) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with('#')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with("include")) return std::nullopt;
  line.remove_prefix(7);
  skip_blanks();
  if (line.empty() || (line.front() != '"' && line.front() != '<')) return std::nullopt;
  const bool angled = line.front() == '<';
  line.remove_prefix(1);
  const auto end = line.find(angled ? '>' : '"');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return IncludeLine{std::string(line.substr(0, end)), angled};
}

// The file an include names, as the compiler finds it: a quoted name beside the including file first, then (either
// form) under `src`, the one include folder of the program's targets. None for a file of neither place (a system or
// library header).
std::optional<fs::path> resolve(const fs::path& src, const fs::path& including, const IncludeLine& include) {
  if (!include.angled) {
    const fs::path beside = (including.parent_path() / include.name).lexically_normal();
    if (fs::is_regular_file(beside)) return beside;
  }
  const fs::path under_src = (src / include.name).lexically_normal();
  if (fs::is_regular_file(under_src)) return under_src;
  return std::nullopt;
}

// Every include of every file the compiler may read under `src` that names a file of the tree (or, written with
// a path, one outside `src`), following includes into files of any ending (".inc" and the like).
std::vector<Include> includes_under(const fs::path& src) {
  std::vector<Include> found;
  std::vector<fs::path> pending = source_files(src);
  std::set<fs::path> seen(pending.begin(), pending.end());
  while (!pending.empty()) {
    const fs::path file = pending.back();
    pending.pop_back();
    std::ifstream in(file);
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
      const auto include = include_line(text);
      if (!include) continue;
      const auto target = resolve(src, file, *include);
      if (!target) continue;  // a system or library header
      const std::string relative = inside(src, *target);
      found.push_back({inside(src, file), number, include->name, relative});
      if (!relative.empty() && seen.insert(*target).second) pending.push_back(*target);
    }
  }
  return found;
}

// Why CMake would not compile the source file `relative` (a path under src/); empty when it would. Each folder of
// the table is compiled from its own "*.cpp" files by one glob that does not look into subfolders (CMakeLists.txt),
// and src/ itself holds the program's entry.
std::string not_compiled(const Layers& layers, const std::string& relative) {
  const fs::path path(relative);
  if (path.extension() != ".cpp") return relative + " is compiled by no target: sources end in \".cpp\"";
  const std::string folder = path.parent_path().generic_string();
  if (folder.empty() || layers.contains(folder)) return "";
  return relative + " is compiled by no target: " + folder + " is no folder of src/layers.txt (CMake globs each of them, not their subfolders)";
}

TEST(IncludeRules, JudgeEachDirection) {
  const Layers layers = layers_of_the_tree();
  struct Case {
    std::string from, to;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"platform/pty.cpp", "platform/process.h", true},
           {"platform/pty.cpp", "core/result.h", true},
           {"core/storage.cpp", "platform/process.h", false},
           {"core/storage.cpp", "db/db.h", false},
           {"db/branches.cpp", "core/git_utils.h", true},
           {"db/branches.cpp", "git/git.h", false},
           {"api/state.h", "core/types.h", true},
           {"api/state.h", "agents/codex.h", false},
           {"sync/augment.cpp", "api/state.h", true},
           {"sync/sync.cpp", "cloud/auth.h", false},
           {"git/git_status.cpp", "api/state.h", true},
           {"git/git_status.cpp", "shell/lib.h", false},
           {"git/git_stage.cpp", "workspaces/workspace_git.h", false},
           {"workspaces/workspace_git.cpp", "git/git.h", true},
           {"workspaces/workspaces.cpp", "agents/agent_session.h", true},
           {"agents/codex.cpp", "workspaces/workspaces.h", false},
           {"sessions/db_commands.cpp", "sync/sync.h", true},
           {"sessions/db_commands.cpp", "cloud/auth.h", false},
           {"cloud/cloud_runs.cpp", "sessions/task_db.h", true},
           {"github/pr_merge.cpp", "cloud/auth.h", false},
           {"bin/korvanth_daemon/state.cpp", "workspaces/workspaces.h", true},
           {"bin/korvanth_daemon/state.cpp", "shell/window.h", false},
           {"shell/lib.cpp", "agents/codex.h", true},
           {"shell/lib.cpp", "platform/libsecret/libsecret_store.h", false},
           {"main.cpp", "shell/lib.h", true},
           {"main.cpp", "platform/gtk/gtk_desktop.h", false},
           {"platform/audio_input.cpp", "platform/portaudio/portaudio_input.h", false},
           {"platform/gtk/gtk_module.cpp", "platform/gtk/gtk_desktop.h", true},
           {"platform/portaudio/portaudio_module.cpp", "core/shared_module.h", true},
           {"platform/portaudio/portaudio_module.cpp", "api/state.h", false},
       }) {
    EXPECT_EQ(violation(layers, c.from, c.to).empty(), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(IncludeRules, TheTableNamesEveryFolderAndHasNoLoop) {
  const Layers layers = layers_of_the_tree();
  ASSERT_FALSE(layers.empty());
  EXPECT_EQ(find_loop(layers), std::vector<std::string>{});
  for (const auto& [folder, below] : layers) {
    if (folder != "main") {
      EXPECT_TRUE(fs::is_directory(testkit::source_dir() / "src" / folder)) << folder;
    }
    for (const auto& name : below) EXPECT_TRUE(layers.contains(name)) << folder << " names " << name;
  }
  // Every folder that holds sources is in the table.
  const fs::path src = testkit::source_dir() / "src";
  for (const auto& file : source_files(src)) {
    const std::string relative = inside(src, file);
    EXPECT_FALSE(folder_of(layers, relative).empty()) << relative;
  }
}

TEST(IncludeRules, LoopsAreFoundHoweverLong) {
  struct Case {
    std::string table;
    std::vector<std::string> loop;
  };
  for (const auto& c : std::vector<Case>{
           {"a:\nb: a\nc: a b\n", {}},
           {"a: b\nb: a\n", {"a", "b", "a"}},
           {"a: b\nb: c\nc: a\n", {"a", "b", "c", "a"}},
           {"a:\nb: c\nc: d\nd: b\n", {"b", "c", "d", "b"}},
           {"# comment\na: a\n", {"a", "a"}},
       }) {
    EXPECT_EQ(find_loop(parse_layers(c.table)), c.loop) << c.table;
  }
}

TEST(IncludeRules, EveryIncludeOfTheSourceTreeIsAllowed) {
  const Layers layers = layers_of_the_tree();
  const auto includes = includes_under(testkit::source_dir() / "src");
  ASSERT_FALSE(includes.empty());
  for (const auto& include : includes) {
    const std::string why = include.target.empty() ? "it names a file outside src/"
                                                   : violation(layers, include.file, include.target);
    EXPECT_TRUE(why.empty()) << include.file << ":" << include.line << " includes \"" << include.written << "\": " << why;
  }
}

// However an include is written (beside the file, up and across with "../", in angle brackets) and whatever the
// ending of the file it names, it is found, and so are the includes of that file.
TEST(IncludeRules, IncludesAreFoundHoweverTheyAreWritten) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "src";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"workspaces/workspaces.h", ""},
           {"agents/codex.h", ""},
           {"agents/parts/table.inc", "  #  include \"workspaces/workspaces.h\"\n"},
           {"agents/codex.cpp",
            "#include \"codex.h\"\n"
            "#include \"../workspaces/workspaces.h\"\n"
            "#include <workspaces/workspaces.h>\n"
            "#include <vector>\n"
            "#include \"parts/table.inc\"\n"
            "#include \"nowhere/missing.h\"\n"
            "// #include \"agents/codex.h\" is text of a comment, not an include\n"},
       }) {
    fs::create_directories((src / name).parent_path());
    testkit::write_file(src / name, text);
  }
  using Row = std::tuple<std::string, int, std::string, std::string>;
  const auto scan = [&] {
    std::vector<Row> found;
    for (const auto& include : includes_under(src)) {
      found.emplace_back(include.file, include.line, include.written, include.target);
    }
    std::ranges::sort(found);
    return found;
  };
  EXPECT_EQ(scan(), (std::vector<Row>{
                       {"agents/codex.cpp", 1, "codex.h", "agents/codex.h"},
                       {"agents/codex.cpp", 2, "../workspaces/workspaces.h", "workspaces/workspaces.h"},
                       {"agents/codex.cpp", 3, "workspaces/workspaces.h", "workspaces/workspaces.h"},
                       {"agents/codex.cpp", 5, "parts/table.inc", "agents/parts/table.inc"},
                       {"agents/parts/table.inc", 1, "workspaces/workspaces.h", "workspaces/workspaces.h"},
                   }));
  // A file of an ending the scan does not start from is read once something includes it.
  testkit::write_file(src / "agents/parts/table.inc", "");
  testkit::write_file(src / "agents/parts/table.txt", "#include \"../../workspaces/workspaces.h\"\n");
  testkit::write_file(src / "agents/codex.cpp", "#include \"parts/table.txt\"\n#include \"../../outside.h\"\n");
  testkit::write_file(dir.path() / "outside.h", "");
  EXPECT_EQ(scan(), (std::vector<Row>{
                       {"agents/codex.cpp", 1, "parts/table.txt", "agents/parts/table.txt"},
                       {"agents/codex.cpp", 2, "../../outside.h", ""},
                       {"agents/parts/table.txt", 1, "../../workspaces/workspaces.h", "workspaces/workspaces.h"},
                   }));
}

TEST(IncludeRules, JudgeWhatCMakeCompiles) {
  const Layers layers = layers_of_the_tree();
  struct Case {
    std::string file;
    bool compiled;
  };
  for (const auto& c : std::vector<Case>{
           {"agents/codex.cpp", true},
           {"main.cpp", true},
           {"platform/gtk/gtk_module.cpp", true},
           {"bin/korvanth_daemon/main.cpp", true},
           {"agents/turns/claude_turn.cpp", false},
           {"bin/tool.cpp", false},
           {"agents/codex.cc", false},
           {"core/sqlite_shim.c", false},
       }) {
    EXPECT_EQ(not_compiled(layers, c.file).empty(), c.compiled) << c.file;
  }
}

TEST(IncludeRules, EverySourceFileIsCompiled) {
  const Layers layers = layers_of_the_tree();
  const fs::path src = testkit::source_dir() / "src";
  for (const auto& file : source_files(src)) {
    if (!has_ending(file, kCompiledEndings)) continue;
    const std::string why = not_compiled(layers, inside(src, file));
    EXPECT_TRUE(why.empty()) << why;
  }
}

}  // namespace
