// The include rules of the source tree: every #include "..." in src/ points down the layers
// (shell -> features -> shell/api -> db -> core -> platform), so that a module can be read, built and tested
// with only what lies below it; and nothing outside a loaded module's folder includes its headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.h"

namespace {

namespace fs = std::filesystem;

const std::set<std::string> kFeatures = {"workspaces", "agents", "git", "sessions", "cloud", "github", "dictation"};

// The layer a path under src/ belongs to: its folder, "shell/api" for the shell's face to the features,
// "feature" for every feature folder, "main" for the program's entry file.
std::string layer_of(const std::string& relative) {
  if (relative.starts_with("shell/api/")) return "shell/api";
  const auto slash = relative.find('/');
  if (slash == std::string::npos) return "main";
  const std::string top = relative.substr(0, slash);
  return kFeatures.contains(top) ? "feature" : top;
}

std::string folder_of(const std::string& relative) { return relative.substr(0, relative.find('/')); }

// The folder of a module (a shared object the program loads by name) that holds `relative`; empty for none.
std::string module_of(const std::string& relative) {
  for (const char* folder : {"platform/gtk/", "platform/libsecret/", "platform/portaudio/"}) {
    if (relative.starts_with(folder)) return folder;
  }
  return {};
}

// Why `from` may not include `to`; empty when it may.
std::string violation(const std::string& from, const std::string& to) {
  const std::string from_layer = layer_of(from), to_layer = layer_of(to);
  if (!module_of(to).empty() && module_of(to) != module_of(from)) {
    return "a module is reached only through its entry, never linked into the program";
  }
  auto allowed = [&](std::initializer_list<const char*> layers) {
    for (const char* layer : layers) {
      if (to_layer == layer) return true;
    }
    return false;
  };
  if (from_layer == "platform") {
    return to_layer == "platform" || to == "core/result.h" ? "" : "the platform layers include only each other";
  }
  if (from_layer == "core") return allowed({"core", "platform"}) ? "" : "core includes only core and platform";
  if (from_layer == "db") return allowed({"db", "core", "platform"}) ? "" : "the database includes only core and below";
  if (from_layer == "shell/api") {
    return allowed({"shell/api", "db", "core", "platform"}) ? "" : "the shell's face to the features includes no feature";
  }
  if (from_layer == "feature") {
    if (to_layer == "shell" || to_layer == "bin" || to_layer == "main") return "features include no shell start-up";
    if (folder_of(from) == "git" && folder_of(to) == "workspaces") return "git includes nothing of workspaces";
    return "";
  }
  if (from_layer == "bin") return to_layer == "shell" ? "the daemon includes no desktop shell" : "";
  return "";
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
  struct Case {
    std::string from, to;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"platform/pty.cpp", "platform/process.h", true},
           {"platform/pty.cpp", "core/result.h", true},
           {"platform/pty.cpp", "core/text.h", false},
           {"core/storage.cpp", "platform/process.h", true},
           {"core/storage.cpp", "db/db.h", false},
           {"db/branches.cpp", "core/git_utils.h", true},
           {"db/branches.cpp", "git/git.h", false},
           {"shell/api/state.h", "core/types.h", true},
           {"shell/api/state.h", "agents/codex.h", false},
           {"git/git_status.cpp", "shell/api/state.h", true},
           {"git/git_status.cpp", "shell/lib.h", false},
           {"git/git_stage.cpp", "workspaces/workspace_git.h", false},
           {"workspaces/workspace_git.cpp", "git/git.h", true},
           {"agents/codex.cpp", "workspaces/workspaces.h", true},
           {"bin/korvanth_daemon/state.cpp", "workspaces/workspaces.h", true},
           {"bin/korvanth_daemon/state.cpp", "shell/window.h", false},
           {"shell/lib.cpp", "agents/codex.h", true},
           {"shell/lib.cpp", "platform/libsecret/libsecret_store.h", false},
           {"main.cpp", "platform/gtk/gtk_desktop.h", false},
           {"platform/audio_input.cpp", "platform/portaudio/portaudio_input.h", false},
           {"platform/gtk/gtk_module.cpp", "platform/gtk/gtk_desktop.h", true},
           {"platform/portaudio/portaudio_module.cpp", "platform/shared_module.h", true},
       }) {
    EXPECT_EQ(violation(c.from, c.to).empty(), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(IncludeRules, EveryIncludeOfTheSourceTreePointsDown) {
  const auto includes = includes_under(testkit::source_dir() / "src");
  ASSERT_FALSE(includes.empty());
  for (const auto& include : includes) {
    const std::string why = violation(include.file, include.target);
    EXPECT_TRUE(why.empty()) << include.file << ":" << include.line << " includes \"" << include.target << "\": " << why;
  }
}

}  // namespace
