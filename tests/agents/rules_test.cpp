/*
 * Checks how remembered commands become allow rules in a rules file on disk, and how that file
 * later decides whether a command line runs without asking. A command's words are trimmed, quoted
 * into a pattern and appended as a four-line block, while a lock file beside the rules file keeps
 * other writers out; a block that already says the same leaves the file as it was. The target
 * folder comes from the workspace, its parent repository or the environment. The fixture points
 * the environment at a temporary folder, so it must be in place before a rule is remembered.
 */
#include "agents/rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <thread>

#include "api/state.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::read_file;
using testkit::write_file;

namespace {

const std::string kGitStatusBlock =
    "prefix_rule(\n"
    "    pattern = [\"git\", \"status\"],\n"
    "    decision = \"allow\",\n"
    ")\n";

// Moves a file's times back by the given seconds, so a lock can look old without a wait; a
// negative number puts them in the future. A failed ASSERT here leaves this helper but not the
// calling test.
void age_file(const fs::path& path, int seconds) {
  const time_t when = ::time(nullptr) - seconds;
  struct utimbuf times {when, when};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

}  // namespace

// A real line feed becomes a backslash and n, while the two-character word backslash-n becomes two
// backslashes and n, so the two stay apart when read back. Non-ASCII letters pass through
// unescaped.
TEST(RulePattern, QuotesAndEscapesEachWord) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  for (const auto& [words, expected] : std::initializer_list<Case>{
           {{"git", "status"}, R"("git", "status")"},
           {{"echo", "a \"b\""}, R"("echo", "a \"b\"")"},
           {{"C:\\dir\\"}, R"("C:\\dir\\")"},
           {{"a\tb", "x\ny\r"}, R"("a\tb", "x\ny\r")"},
           // Backslashes are escaped first, so an escape is never escaped again.
           {{"\\n"}, R"("\\n")"},
           {{"héllo"}, "\"héllo\""},
       }) {
    EXPECT_EQ(rules::format_pattern_list(words), expected);
  }
}

// Members are built in the order they are declared: the paths need tmp and env needs home, so
// moving tmp or home down would hand the others an unbuilt object.
class RulesFileTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path home = tmp / "codex-home";
  fs::path rules_path = home / "rules" / "default.rules";
  fs::path lock_path = home / "rules" / "default.lock";
  // HOME is redirected and USERPROFILE unset too, so a lookup that falls back from CODEX_HOME
  // cannot reach the real user's folder.
  ScopedEnv env{{"CODEX_HOME", home.string()}, {"HOME", (tmp / "home").string()}, {"USERPROFILE", std::nullopt}};
  rules::WorkspaceFolders workspace{false, (tmp / "ws").string(), std::nullopt};

  Result<nlohmann::json> remember(std::vector<std::string> words) { return rules::remember_rule(workspace, words); }
};

TEST_F(RulesFileTest, FirstRuleMakesTheFileOneBlockAndAnswersItsPath) {
  // Words are trimmed and those left empty are dropped, so these four come down to git and status.
  // The rules folder does not exist yet and has to be created on the way.
  auto answer = remember({"  git ", "", " \t", "status"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), nlohmann::json({{"ok", true}, {"rulesPath", rules_path.string()}}).dump());
  EXPECT_EQ(read_file(rules_path), kGitStatusBlock);
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST_F(RulesFileTest, RememberingTwiceLeavesOneBlockByteForByte) {
  ASSERT_TRUE(remember({"git", "status"}));
  const std::string once = read_file(rules_path);
  auto again = remember({"git", "status"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["ok"], true);
  EXPECT_EQ(read_file(rules_path), once);
  EXPECT_EQ(once, kGitStatusBlock);
}

TEST_F(RulesFileTest, NewBlockFollowsOldTextAfterOneBlankLine) {
  struct Case {
    std::string old_text, expected;
  };
  // An empty file gets no leading blank line. Text without a final line feed gets two, one to end
  // its line and one for the blank line; text that has one, CRLF included, gets one more. Old CRLF
  // endings stay, and the new block uses plain line feeds.
  for (const auto& [old_text, expected] : std::initializer_list<Case>{
           {"", kGitStatusBlock},
           {"# mine", "# mine\n\n" + kGitStatusBlock},
           {"# mine\n", "# mine\n\n" + kGitStatusBlock},
           {"# mine\r\n", "# mine\r\n\n" + kGitStatusBlock},
       }) {
    write_file(rules_path, old_text);
    ASSERT_TRUE(rules::append_prefix_rule(rules_path, {"git", "status"}));
    EXPECT_EQ(read_file(rules_path), expected) << old_text;
  }
}

TEST_F(RulesFileTest, EscapedWordsKeepTheBlockFourLinesLong) {
  ASSERT_TRUE(remember({"printf", "a\"b\\c\td\ne"}));
  const std::string written = read_file(rules_path);
  EXPECT_EQ(written, "prefix_rule(\n    pattern = [\"printf\", \"a\\\"b\\\\c\\td\\ne\"],\n"
                     "    decision = \"allow\",\n)\n");
  // A raw line feed inside the second word would make this five.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4);
  // The escaped form is recognised as the same rule the next time.
  ASSERT_TRUE(remember({"printf", "a\"b\\c\td\ne"}));
  EXPECT_EQ(read_file(rules_path), written);
}

TEST_F(RulesFileTest, ExistingBlocksThatCountAsTheSameRule) {
  struct Case {
    std::string existing;
    std::vector<std::string> words;
    bool is_duplicate;
  };
  // The match is loose about form: a missing space, a doubled comma, single quotes or CRLF still
  // count as the same rule. A pattern spread over several lines is not recognised and gets a
  // second block, and a longer pattern or another decision is a different rule.
  for (const auto& c : std::initializer_list<Case>{
           // White space is not compared, not even inside a word.
           {"prefix_rule(\n  pattern = [\"echo\", \"ab\"],\n  decision = \"allow\",\n)\n", {"echo", "a b"}, true},
           {"prefix_rule(\npattern=[\"ls\"],,\ndecision='allow'\n)\n", {"ls"}, true},
           {"  prefix_rule(\r\n    pattern = [\"ls\"],\r\n    decision = \"allow\",\r\n  )\r\n", {"ls"}, true},
           {"prefix_rule(\n    pattern = [\"ls\"],\n    decision = \"forbidden\",\n)\n", {"ls"}, false},
           {"prefix_rule(\n    pattern = [\n      \"ls\",\n    ],\n    decision = \"allow\",\n)\n", {"ls"}, false},
           {"prefix_rule(\n    pattern = [\"ls\", \"-l\"],\n    decision = \"allow\",\n)\n", {"ls"}, false},
           // An unclosed block followed by a new opener: only the second block counts.
           {"prefix_rule(\n    pattern = [\"ls\"],\nprefix_rule(\n    decision = \"allow\",\n)\n", {"ls"}, false},
           {"pattern = [\"ls\"]\ndecision = \"allow\"\n)\n", {"ls"}, false},
       }) {
    write_file(rules_path, c.existing);
    ASSERT_TRUE(rules::append_prefix_rule(rules_path, c.words));
    EXPECT_EQ(read_file(rules_path) == c.existing, c.is_duplicate) << c.existing;
  }
}

TEST_F(RulesFileTest, HomeChoiceAndLookupErrors) {
  EXPECT_EQ(remember({" ", ""}).error(), "empty command");
  EXPECT_EQ(rules::remember_rule(std::nullopt, {"ls"}).error(), "workspace not found");
  // With both the words and the workspace unusable, the words are judged first.
  EXPECT_EQ(rules::remember_rule(std::nullopt, {""}).error(), "empty command");

  // A worktree whose parent repository carries ".velmorrow" writes there.
  const fs::path parent = tmp / "repo";
  // The folder has to exist before the call, as its presence makes the parent the target.
  fs::create_directories(parent / ".velmorrow");
  rules::WorkspaceFolders worktree{true, (tmp / "wt").string(), parent.string()};
  auto answer = rules::remember_rule(worktree, {"ls"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["rulesPath"], (parent / ".velmorrow" / "rules" / "default.rules").string());
  EXPECT_FALSE(fs::exists(rules_path));

  // A CODEX_HOME of blanks counts as unset, and with HOME and USERPROFILE gone nothing is left to
  // resolve.
  ScopedEnv no_home{{"CODEX_HOME", " "}, {"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}};
  EXPECT_EQ(remember({"ls"}).error(), "Unable to resolve CODEX_HOME");
}

TEST_F(RulesFileTest, StaleLockIsRemovedAndFreshLockTimesOut) {
  fs::create_directories(lock_path.parent_path());
  write_file(lock_path, "");
  // 31 seconds is past the age at which a lock counts as abandoned; the 5 seconds used further
  // down is not, so the limit lies between them.
  age_file(lock_path, 31);
  ASSERT_TRUE(remember({"ls"}));
  EXPECT_FALSE(fs::exists(lock_path));
  EXPECT_NE(read_file(rules_path).find("[\"ls\"]"), std::string::npos);

  write_file(lock_path, "");
  age_file(lock_path, 5);
  const std::string before = read_file(rules_path);
  const auto start = std::chrono::steady_clock::now();
  auto answer = remember({"pwd"});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "timed out waiting for rules file lock");
  // No deadline is passed, so this measures the default: the lower bound shows the call kept
  // trying for about two seconds, the upper one allows for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  EXPECT_EQ(read_file(rules_path), before);
  // The other writer's lock is not ours to remove.
  EXPECT_TRUE(fs::exists(lock_path));
}

TEST_F(RulesFileTest, LockFromTheFutureCountsAsFresh) {
  fs::create_directories(lock_path.parent_path());
  write_file(lock_path, "");
  // A clock that was set back can leave such a time. The age is minus 3600 seconds and must not
  // turn into a large positive one, or a lock still held would be removed.
  age_file(lock_path, -3600);
  auto answer = rules::append_prefix_rule(rules_path, {"ls"}, {.deadline = std::chrono::milliseconds(200)});
  EXPECT_EQ(answer.error(), "timed out waiting for rules file lock");
}

TEST_F(RulesFileTest, UnreadableRulesFileIsNeverOverwritten) {
  // The bytes ff and fe never occur in UTF-8. Writing back text that could not be decoded would
  // damage rules the user already has, so the call must fail with the file unchanged.
  const std::string garbled = "prefix_rule(\n    pattern = [\"\xff\xfe\"],\n)\n";
  write_file(rules_path, garbled);
  auto answer = remember({"ls"});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("not valid UTF-8"), std::string::npos) << answer.error();
  EXPECT_EQ(read_file(rules_path), garbled);
  EXPECT_FALSE(fs::exists(lock_path));

  // A rules "file" that is a folder cannot be read either.
  fs::remove(rules_path);
  fs::create_directories(rules_path);
  EXPECT_FALSE(remember({"ls"}));
  EXPECT_TRUE(fs::is_directory(rules_path));
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST_F(RulesFileTest, ConcurrentWritersLoseNoRule) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  // Sized before the threads start, so each thread writes to its own slot without a lock and the
  // vector does not move under them.
  std::vector<Result<void>> results(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      results[i] = rules::append_prefix_rule(rules_path, {"tool", std::to_string(i)},
                                             {.deadline = std::chrono::seconds(10)});
    });
  }
  for (auto& w : writers) w.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error();
  const std::string content = read_file(rules_path);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_NE(content.find("[\"tool\", \"" + std::to_string(i) + "\"]"), std::string::npos) << i;
  }
  // The first block has 4 lines and each later one adds a blank line and 4 more: 4 + 7 * 5 = 39,
  // which is 8 * 5 - 1.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), kWriters * 5 - 1);
}

TEST_F(RulesFileTest, RulesFileThatIsALinkStaysALink) {
  const fs::path real = tmp / "dotfiles" / "codex.rules";
  write_file(real, "# shared rules\n");
  fs::create_directories(rules_path.parent_path());
  fs::create_symlink(real, rules_path);
  ASSERT_TRUE(remember({"ls"}));
  // Renaming a new file over the link would replace it and leave the shared target without the
  // rule.
  EXPECT_TRUE(fs::is_symlink(rules_path));
  EXPECT_EQ(read_file(real), "# shared rules\n\nprefix_rule(\n    pattern = [\"ls\"],\n    decision = \"allow\",\n)\n");
}

TEST_F(RulesFileTest, CommandFindsTheWorktreeParentInTheWorkspaceMap) {
  const fs::path parent = tmp / "repo";
  fs::create_directories(parent / ".velmorrow");
  storage::WorkspaceMap workspaces;
  workspaces["main"] = types::WorkspaceEntry{.id = "main", .name = "repo", .path = parent.string()};
  workspaces["wt"] = types::WorkspaceEntry{.id = "wt", .name = "wt", .path = (tmp / "wt").string(),
                                           .kind = types::WorkspaceKind::Worktree, .parent_id = "main"};
  // Its parent id names no entry in the map, so the rule falls back to CODEX_HOME instead of
  // failing.
  workspaces["orphan"] = types::WorkspaceEntry{.id = "orphan", .name = "o", .path = (tmp / "o").string(),
                                               .kind = types::WorkspaceKind::Worktree, .parent_id = "gone"};
  AppState state(tmp / "data", workspaces, {}, {});

  auto answer = rules::remember_approval_rule(state, "wt", {"cargo", "test"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["rulesPath"], (parent / ".velmorrow/rules/default.rules").string());
  auto orphan = rules::remember_approval_rule(state, "orphan", {"ls"});
  ASSERT_TRUE(orphan) << orphan.error();
  EXPECT_EQ((*orphan)["rulesPath"], rules_path.string());
  EXPECT_EQ(rules::remember_approval_rule(state, "nope", {"ls"}).error(), "workspace not found");
}

TEST_F(RulesFileTest, AllowedPrefixesDecideWhichCommandLinesRunWithoutAsking) {
  ASSERT_TRUE(remember({"git", "status"}));
  ASSERT_TRUE(remember({"echo", "a \"b\""}));
  // A rule someone wrote by hand that denies, and one that is malformed, allow nothing.
  {
    std::ofstream out(rules_path, std::ios::app);
    out << "\nprefix_rule(\n    pattern = [\"rm\"],\n    decision = \"forbidden\",\n)\n"
        << "prefix_rule(\n    pattern = [\"ls\n    decision = \"allow\",\n)\n";
  }
  // Escapes are undone on reading, so the echo rule gives back its word with plain quotes. The
  // order follows the file.
  EXPECT_EQ(rules::read_allowed_prefixes(testkit::read_file(rules_path)),
            (std::vector<std::vector<std::string>>{{"git", "status"}, {"echo", "a \"b\""}}));
  struct Case {
    const char* line;
    bool allowed;
  };
  // The line is split into words with quotes resolved, and the rule's words must match its first
  // words whole: a quoted status matches, stash does not. More words may follow, but a separator,
  // redirection, substitution or line feed refuses the line even after a matching prefix.
  for (const auto& c : std::vector<Case>{
           {"git status", true},
           {"git status --short", true},
           {"  git   'status'  ", true},
           {"git", false},            // shorter than the rule
           {"git stash", false},
           {"echo \"a \\\"b\\\"\" more", true},
           {"rm -rf x", false},
           {"ls", false},
           // A second command, glued to the allowed words or standing apart: the glued form fails the word match
           // as well, so only the spaced form shows that the separator itself is refused.
           {"git status; rm -rf x", false},
           {"git status ; rm -rf x", false},
           {"git status && rm x", false},
           {"git status | sh", false},
           {"git status > out", false},
           {"git status $(rm x)", false},
           {"git status `rm x`", false},
           {"git status\nrm x", false},
           {"git status \nrm x", false},
           {"git status 'unclosed", false},
           {"", false},
       }) {
    EXPECT_EQ(rules::allows_command(rules_path, c.line), c.allowed) << c.line;
  }
  EXPECT_FALSE(rules::allows_command(tmp / "missing.rules", "git status"));
}
