/*
 * Checks which folder serves as the agent's home and which command-line arguments guard a project
 * folder. The default home comes from environment variables, so every case sets or unsets all
 * three. The workspace home and the guard arguments depend on what is on disk, so those tests lay
 * out temporary folders first and compare exact paths and argument texts.
 */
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
  // CODEX_HOME is trimmed and used as it stands, while HOME and USERPROFILE get `/.codex`
  // appended. A blank value is passed over like an unset one, and with nothing left the result is
  // empty.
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
  // A plain file of that name does not count, which the last two cases rely on.
  testkit::write_file(plain / ".velmorrow", "a file, not a folder");

  struct Case {
    bool is_worktree;
    fs::path path;
    std::optional<std::string> parent;
    std::optional<fs::path> expected;
  };
  // The parent is consulted for a worktree alone, and only if it has the folder: with `plain` as
  // parent the search falls back to the worktree's own. The third case passes the same parent
  // without the worktree flag, and it is ignored.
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

// Every folder from the repository's root down to the agent's folder is marked untrusted in one command-line
// table (folder names quoted for TOML), and their instructions pass as developer instructions, the override file
// before the plain one.
TEST(ProjectGuard, MarksEveryFolderOfTheRepositoryUntrustedAndPassesItsInstructions) {
  testkit::TempDir dir;
  // The quote and the backslash in the name make the test fail if a path is put into the TOML text
  // without escaping.
  const fs::path root = dir / "re\"po\\x";
  const fs::path inner = root / "pkg";
  // The .git folder makes this the repository's root, where the list of folders begins.
  fs::create_directories(root / ".git");
  fs::create_directories(inner);
  testkit::write_file(root / "AGENTS.md", "root rules\n");
  testkit::write_file(inner / "AGENTS.md", "ignored: the override wins\n");
  testkit::write_file(inner / "AGENTS.override.md", "inner \"rules\"\n");
  // Builds the expected TOML string by putting a backslash before each quote and backslash, so
  // `a"b` becomes `"a\"b"` with the outer quotes included.
  const auto quoted = [](const fs::path& path) {
    std::string text = path.string(), out = "\"";
    for (char c : text) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
  };
  const auto args = codex_home::project_guard_args(inner);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-c");
  EXPECT_EQ(args[1], "projects = { " + quoted(root) + " = { trust_level = \"untrusted\" }, " + quoted(inner) +
                         " = { trust_level = \"untrusted\" } }");
  EXPECT_EQ(args[2], "-c");
  // The path sits inside a longer quoted string here, so its own outer quotes are cut off while
  // its escapes stay. The line breaks are expected as the two characters `\n`: one that ends the
  // root file, then two that separate the blocks.
  EXPECT_EQ(args[3], "developer_instructions = \"# AGENTS.md instructions for " + quoted(root).substr(1, quoted(root).size() - 2) +
                         "\\n\\nroot rules\\n\\n\\n# AGENTS.md instructions for " +
                         quoted(inner).substr(1, quoted(inner).size() - 2) + "\\n\\ninner \\\"rules\\\"\\n\"");

  // Outside a repository: the folder alone, and no instructions when it has none.
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(codex_home::project_guard_args(plain),
            (std::vector<std::string>{"-c", "projects = { " + quoted(plain) + " = { trust_level = \"untrusted\" } }"}));
}
