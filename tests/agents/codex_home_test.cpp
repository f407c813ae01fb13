#include "agents/codex_home.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testkit::ScopedEnv;

TEST(DefaultCodexHome, FirstNonBlankVariableWins) {
  struct Case {
    std::optional<std::string> codex_home, home, userprofile;
    std::optional<fs::path> expected;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"  /opt/agent  ", "/home/u", "/users/u", fs::path("/opt/agent")},
           {" \t", "/home/u", std::nullopt, fs::path("/home/u/.codex")},
           {std::nullopt, "   ", "/users/u", fs::path("/users/u/.codex")},
           {std::nullopt, std::nullopt, "/users/u", fs::path("/users/u/.codex")},
           {"", "", "", std::nullopt},
           {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           // A variable that is not valid UTF-8 counts as unset.
           {"/opt/\xff", "/home/u", std::nullopt, fs::path("/home/u/.codex")},
       }) {
    ScopedEnv env{{"CODEX_HOME", c.codex_home}, {"HOME", c.home}, {"USERPROFILE", c.userprofile}};
    EXPECT_EQ(codex_home::resolve_default_codex_home(), c.expected)
        << c.codex_home.value_or("-") << " " << c.home.value_or("-");
  }
}

TEST(WorkspaceCodexHome, ParentFolderFirstForWorktreesOnly) {
  testkit::TempDir tmp;
  const fs::path parent = tmp / "repo", worktree = tmp / "wt", plain = tmp / "plain";
  fs::create_directories(parent / ".velmorrow");
  fs::create_directories(worktree / ".velmorrow");
  fs::create_directories(plain);
  testkit::write_file(plain / ".velmorrow", "a file, not a folder");

  struct Case {
    bool is_worktree;
    fs::path path;
    std::optional<std::string> parent;
    std::optional<fs::path> expected;
  };
  for (const auto& c : std::initializer_list<Case>{
           {true, worktree, parent.string(), parent / ".velmorrow"},
           {true, worktree, std::nullopt, worktree / ".velmorrow"},
           {false, worktree, parent.string(), worktree / ".velmorrow"},
           {true, worktree, plain.string(), worktree / ".velmorrow"},
           {false, plain, std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(codex_home::resolve_workspace_codex_home(c.is_worktree, c.path.string(), c.parent), c.expected)
        << c.path << " worktree=" << c.is_worktree;
  }
}
