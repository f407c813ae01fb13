// Which program runs as the agent and with which PATH.
#include <gtest/gtest.h>

#include "agents/codex_home.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using codex_home::build_codex_command_with_bin;
using codex_home::build_codex_path_env;

// The tool folders that the expected paths add after the inherited ones, in this order. A folder
// that PATH already holds is not added again, so the case that inherits /usr/bin spells the list
// out without it.
const std::string kFixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

TEST(CodexPath, WithoutHome) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> bin;
    std::string expected;
  };
  // Empty PATH entries are dropped, as `/usr/bin::/home/u/tools:` shows. The folder of the given
  // program goes last, unless PATH already holds it; a bare name or a blank text has no folder to
  // add, and `/codex` yields `/`.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, kFixed},
      {"/usr/bin::/home/u/tools:", std::nullopt,
       "/usr/bin:/home/u/tools:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin"},
      {"/a:/a", std::nullopt, "/a:/a:" + kFixed},  // inherited duplicates stay
      {"/a", "/opt/tools/codex", "/a:" + kFixed + ":/opt/tools"},
      {"/opt/tools", "/opt/tools/codex", "/opt/tools:" + kFixed},
      {"/a", "codex", "/a:" + kFixed},
      {"/a", "   ", "/a:" + kFixed},
      {"/a", "./bin/codex", "/a:" + kFixed + ":./bin"},
      {"/a", "/codex", "/a:" + kFixed + ":/"},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env("PATH", c.path);
    // With HOME set, folders below it would join the result and the exact comparison would fail.
    env.set("HOME", std::nullopt);
    EXPECT_EQ(build_codex_path_env(c.bin), c.expected) << c.path.value_or("<unset>") << " " << c.bin.value_or("-");
  }
}

TEST(CodexPath, HomeFoldersAndNodeVersions) {
  testkit::TempDir home;
  std::filesystem::create_directories(home / ".nvm/versions/node/v20.1.0/bin");
  std::filesystem::create_directories(home / ".nvm/versions/node/v22.3.0/bin");
  std::filesystem::create_directories(home / ".nvm/versions/node/broken");  // no bin: skipped
  testkit::ScopedEnv env("PATH", "/usr/bin");
  env.set("HOME", home.path().string());

  const std::string h = home.path().string();
  const std::string path = build_codex_path_env(std::nullopt);
  // /usr/bin is inherited and so is missing from the fixed part. The four home folders are
  // expected although the test creates none of them, so they are added without a check that they
  // exist.
  const std::string prefix = "/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin:" + h + "/.local/bin:" +
                             h + "/.local/share/mise/shims:" + h + "/.cargo/bin:" + h + "/.bun/bin:";
  ASSERT_TRUE(path.starts_with(prefix)) << path;
  const std::string rest = path.substr(prefix.size());
  const std::string v20 = h + "/.nvm/versions/node/v20.1.0/bin", v22 = h + "/.nvm/versions/node/v22.3.0/bin";
  // Both orders of the two versions pass, since a directory listing has no set order.
  EXPECT_TRUE(rest == v20 + ":" + v22 || rest == v22 + ":" + v20) << rest;
}

TEST(CodexCommand, ProgramIsTheGivenTextOrCodex) {
  testkit::ScopedEnv env("PATH", "/a");
  env.set("HOME", std::nullopt);
  struct Case {
    std::optional<std::string> bin;
    std::string program;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "codex"},
                                         {"", "codex"},
                                         {" \t", "codex"},
                                         {"/opt/x/codex", "/opt/x/codex"},
                                         {"my-codex", "my-codex"}}) {
    auto command = build_codex_command_with_bin(c.bin);
    EXPECT_EQ(command.program, c.program);
    // PATH is the one variable added; the assertion ends the test before an index into an empty
    // list.
    ASSERT_EQ(command.env_add.size(), 1u);
    EXPECT_EQ(command.env_add[0].first, "PATH");
    EXPECT_EQ(command.env_add[0].second, build_codex_path_env(c.bin));
  }
}

}  // namespace
