// Finding the Claude Code program: the shell's answer first, then the fixed places, HOME and PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/claude_cli.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using agents::claude_code::ClaudeSearch;
using agents::claude_code::locate_claude_bin;

// The mode is set with chmod after writing, because the umask would otherwise take bits away from
// a newly created file. Missing parent folders are made first.
fs::path make_file(const fs::path& path, unsigned mode) {
  fs::create_directories(path.parent_path());
  testkit::write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(ClaudeCli, SearchOrder) {
  testkit::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path no_file = dir / "nowhere/claude";
  const fs::path fixed_b = make_file(dir / "fixed-b/claude", 0644);  // not executable: still found
  const fs::path bun = make_file(home / ".bun/bin/claude", 0644);
  const fs::path npm = make_file(home / ".npm-global/bin/claude", 0644);
  const fs::path on_path = make_file(dir / "bin/claude", 0644);
  const fs::path runnable = make_file(dir / "runnable/claude", 0755);
  fs::create_directories(dir / "linked");
  fs::create_symlink(runnable, dir / "linked/claude");
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "missing", dir / "dangling/claude");
  fs::create_directories(dir / "folder/claude");  // a folder is not the program

  struct Case {
    std::string name;
    // The three fields are, in order, the list of fixed places, HOME and PATH.
    ClaudeSearch search;
    std::optional<fs::path> found;
  };
  // This folder holds a claude without the execute bit, so the shell does not name it and the
  // search has to reach it by its own walk through PATH.
  const std::string bin = (dir / "bin").string();
  for (const auto& c : std::vector<Case>{
           {"the shell finds an executable on PATH", {{no_file}, home.string(), (dir / "runnable").string()}, runnable},
           {"a link the shell names is followed", {{}, std::nullopt, (dir / "linked").string()}, dir / "linked/claude"},
           {"fixed places in order", {{no_file, fixed_b}, home.string(), bin}, fixed_b},
           {"HOME before PATH, .bun before .npm-global", {{no_file}, home.string(), bin}, bun},
           {"a plain file on PATH, after empty segments", {{}, std::nullopt, "::" + bin + ":"}, on_path},
           {"dangling links and folders are not the program",
            {{dir / "dangling/claude", dir / "folder/claude"}, std::nullopt, (dir / "dangling").string()},
            std::nullopt},
           {"nothing anywhere", {{no_file}, (dir / "nohome").string(), (dir / "empty").string()}, std::nullopt},
       }) {
    // Just runnable/claude has mode 0755. In the first case it wins although HOME holds
    // .bun/bin/claude, which shows that the shell's answer comes before HOME; the cases without an
    // executable on PATH rest on the search's own file checks.
    auto found = locate_claude_bin(c.search);
    if (c.found) {
      EXPECT_EQ(found, c.found->string()) << c.name;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.name;
    }
  }
  // With the .bun file gone the search falls through to .npm-global, the next place under HOME.
  // PATH is unset here, so it cannot supply the answer.
  fs::remove(bun);
  EXPECT_EQ(locate_claude_bin({{}, home.string(), std::nullopt}), npm.string());
}

}  // namespace
