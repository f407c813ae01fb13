// The include rules of the source tree: src/layers.txt says which folder may include which, every #include "..."
// of src/ keeps to it, and no two folders include each other, directly or round a loop, so that a folder can be
// read, built and tested with only what lies below it. Nothing outside a loaded module's folder includes its
// headers: no folder of the table names a module's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.h"

namespace {

namespace fs = std::filesystem;

// Folder (path under src/) to the folders it may include besides itself.
using Layers = std::map<std::string, std::set<std::string>>;

// Reads the table: "folder: below below ..." lines; blank lines and "#" comments are skipped.
Layers parse_layers(std::string_view text) {
  Layers layers;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto& below = layers[line.substr(0, colon)];
    std::istringstream names(line.substr(colon + 1));
    for (std::string name; names >> name;) below.insert(name);
  }
  return layers;
}

Layers layers_of_the_tree() {
  std::ifstream in(testkit::source_dir() / "src" / "layers.txt");
  std::stringstream text;
  text << in.rdbuf();
  return parse_layers(text.str());
}

// The folder of the table a path under src/ belongs to: the longest one that holds it; "main" for a file directly
// in src/; empty when no folder of the table holds it.
std::string folder_of(const Layers& layers, const std::string& relative) {
  if (relative.find('/') == std::string::npos) return "main";
  std::string best;
  for (const auto& [folder, below] : layers) {
    if (relative.starts_with(folder + "/") && folder.size() > best.size()) best = folder;
  }
  return best;
}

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
  std::string target;
};

// The file named by a `#include "..."` line; empty for any other line.
std::string quoted_include(std::string_view line) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with('#')) return {};
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with("include")) return {};
  line.remove_prefix(7);
  skip_blanks();
  if (!line.starts_with('"')) return {};
  line.remove_prefix(1);
  const auto end = line.find('"');
  return end == std::string_view::npos ? std::string() : std::string(line.substr(0, end));
}

// Every quoted include of every source file under `src` that names a file under `src`.
std::vector<Include> includes_under(const fs::path& src) {
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
      const std::string target = quoted_include(text);
      if (target.empty() || !fs::exists(src / target)) continue;  // not an include of a file of the tree
      found.push_back({fs::relative(entry.path(), src).generic_string(), number, target});
    }
  }
  return found;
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
    if (folder != "main") EXPECT_TRUE(fs::is_directory(testkit::source_dir() / "src" / folder)) << folder;
    for (const auto& name : below) EXPECT_TRUE(layers.contains(name)) << folder << " names " << name;
  }
  // Every folder that holds sources is in the table.
  for (const auto& entry : fs::recursive_directory_iterator(testkit::source_dir() / "src")) {
    if (!entry.is_regular_file()) continue;
    const auto relative = fs::relative(entry.path(), testkit::source_dir() / "src").generic_string();
    const auto extension = entry.path().extension();
    if (extension != ".h" && extension != ".cpp") continue;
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
    const std::string why = violation(layers, include.file, include.target);
    EXPECT_TRUE(why.empty()) << include.file << ":" << include.line << " includes \"" << include.target << "\": " << why;
  }
}

}  // namespace
