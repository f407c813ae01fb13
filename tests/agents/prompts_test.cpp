/*
 * Checks custom prompts kept as Markdown files, from single functions up to whole commands. The
 * front matter and name tests are tables of strings with exact expected results. The folder tests
 * build real files and links below a temporary directory, because links, missing targets and file
 * modes decide the outcome. The command tests share a fixture that sets CODEX_HOME and HOME, from
 * which the global folder is worked out, while the workspace folder follows from the settings path
 * and the workspace id. Where a command is refused, several tests also read the files back to show
 * that nothing was changed.
 */
#include "agents/prompts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using prompts::CustomPromptEntry;
using prompts::ParsedPrompt;
using testkit::ScopedEnv;
using testkit::read_file;
using testkit::write_file;
using O = std::optional<std::string>;

// Front matter counts when the first line is a delimiter and a closing one follows. Otherwise the
// full text comes back as the body, with its opening `---` still in it.
TEST(PromptFrontmatter, Reading) {
  struct Case {
    std::string file;
    ParsedPrompt expected;
  };
  // Keys match loosely: an indented `Argument_Hint` fills argument_hint. A repeated key takes its
  // last value, and unknown keys, `#` lines and lines without a colon are passed over. Within
  // double quotes `\"` becomes `"`, while a backslash before another character stays. A lone `"`
  // has no partner to strip and is kept. Blanks around the opening delimiter are allowed, but a
  // byte order mark before it makes the file plain body text.
  for (const auto& [file, expected] : std::initializer_list<Case>{
           {"", {std::nullopt, std::nullopt, ""}},
           {"Just a body\n---\n", {std::nullopt, std::nullopt, "Just a body\n---\n"}},
           {"---\ndescription: 'Review code'\n  Argument_Hint: [file]  \n---\nBody\n",
            {"Review code", "[file]", "Body\n"}},
           {"---\r\ndescription: \"Fix\"\r\n---\r\nLine 1\r\n\r\nLine 2",
            {"Fix", std::nullopt, "Line 1\r\n\r\nLine 2"}},
           {"---\ndescription: \"say \\\"hi\\\" \\ there\"\n---\n", {"say \"hi\" \\ there", std::nullopt, ""}},
           {"---\ndescription:\nargument-hint: \"\"\n---\nx", {"", "", "x"}},
           {"---\ndescription: \"\n---\nx", {"\"", std::nullopt, "x"}},
           {"---\ndescription: first\ndescription: second\n---\n", {"second", std::nullopt, ""}},
           {"---\n# description: comment\nother: 1\nno colon here\n\n---\nbody",
            {std::nullopt, std::nullopt, "body"}},
           {"---\n", {std::nullopt, std::nullopt, "---\n"}},
           {"---", {std::nullopt, std::nullopt, "---"}},
           {"---\ndescription: lost\nbody without close", {std::nullopt, std::nullopt,
                                                            "---\ndescription: lost\nbody without close"}},
           {"\xEF\xBB\xBF---\ndescription: x\n---\n", {std::nullopt, std::nullopt, "\xEF\xBB\xBF---\ndescription: x\n---\n"}},
           {"  ---  \ndescription: x\n---", {"x", std::nullopt, ""}},
       }) {
    const ParsedPrompt parsed = prompts::parse_frontmatter(file);
    // The optionals are compared as they are, so a key with no value (an empty string) stays
    // distinct from a key that is absent (nullopt).
    EXPECT_EQ(parsed.description, expected.description) << file;
    EXPECT_EQ(parsed.argument_hint, expected.argument_hint) << file;
    EXPECT_EQ(parsed.body, expected.body) << file;
  }
}

// The builder trims both values, drops those that are then blank and writes the rest in double
// quotes. With neither value left it writes no header, so the file is just the body.
TEST(PromptFrontmatter, WritingAndReadingBack) {
  struct Case {
    O description, hint;
    std::string body, file;
  };
  // The last case shows why the empty header is needed: the reader uses up the first two `---`
  // lines and returns the rest. Without them `not: meta` would be taken for metadata and the body
  // would come back as `rest`.
  for (const auto& c : std::initializer_list<Case>{
           {"  Review  ", "[path]", "Do it.", "---\ndescription: \"Review\"\nargument-hint: \"[path]\"\n---\nDo it."},
           {"say \"hi\"", std::nullopt, "", "---\ndescription: \"say \\\"hi\\\"\"\n---\n"},
           {std::nullopt, " x ", "b", "---\nargument-hint: \"x\"\n---\nb"},
           {"   ", std::nullopt, "body only", "body only"},
           {std::nullopt, std::nullopt, "", ""},
           // Line breaks would split the value over lines the reader cannot join.
           {"two\nlines", std::nullopt, "b", "---\ndescription: \"two lines\"\n---\nb"},
           // A body that opens with a delimiter line keeps an empty front matter in front.
           {std::nullopt, std::nullopt, "---\nnot: meta\n---\nrest", "---\n---\n---\nnot: meta\n---\nrest"},
       }) {
    const std::string file = prompts::build_prompt_contents(c.description, c.hint, c.body);
    EXPECT_EQ(file, c.file);
    const ParsedPrompt back = prompts::parse_frontmatter(file);
    // The body must survive byte for byte. Description and hint are left out of this comparison
    // because writing normalises them: `  Review  ` comes back as `Review`.
    EXPECT_EQ(back.body, c.body) << file;
  }

  // Saving the same prompt again and again never adds backslashes.
  std::string description = "a \"quoted\" \\\" word";
  // The sample already holds a backslash followed by a quote, the same pair the writer produces
  // when it escapes a quote, so an unbalanced escape and unescape would show here.
  for (int i = 0; i < 3; ++i) {
    const ParsedPrompt back = prompts::parse_frontmatter(prompts::build_prompt_contents(description, std::nullopt, "b"));
    // A missing description compares unequal to the string, so the test ends here before the
    // optional is dereferenced.
    ASSERT_EQ(back.description, description);
    // Feeding the parsed value into the next round lets an error of one character per save add up.
    description = *back.description;
  }
}

// Trimming comes before the checks, so outer blanks are forgiven while inner ones are refused.
TEST(PromptName, Checks) {
  struct Case {
    std::string name;
    Result<std::string> expected;
  };
  // Whitespace includes Unicode blanks: U+3000 alone counts as an empty name, and U+00A0 inside a
  // name is refused. `..` is allowed because the file name gets `.md` appended, which makes it the
  // ordinary name `...md`. Both slash and backslash are refused on every platform. The NUL case
  // passes its length of 3, since the literal alone would end at the NUL and give the valid name
  // `x`.
  for (const auto& [name, expected] : std::initializer_list<Case>{
           {"  review  ", std::string("review")},
           {"..", std::string("..")},
           {".hidden:v2", std::string(".hidden:v2")},
           {"", fail("Prompt name is required.")},
           {" \t\u3000", fail("Prompt name is required.")},
           {"two words", fail("Prompt name cannot include whitespace.")},
           {"tab\there", fail("Prompt name cannot include whitespace.")},
           {"nb\u00A0sp", fail("Prompt name cannot include whitespace.")},
           {"a/b", fail("Prompt name cannot include path separators.")},
           {"..\\x", fail("Prompt name cannot include path separators.")},
           {std::string("x\0y", 3), fail("Prompt name cannot include a NUL character.")},
       }) {
    // Comparing the Result as a unit covers the trimmed name on success and the exact message on
    // failure.
    EXPECT_EQ(prompts::sanitize_prompt_name(name), expected) << name;
  }
}

// The scan stays in one folder, follows links to files and leaves out entries it cannot use
// without failing as a whole.
TEST(PromptFolders, ScanListsMarkdownFilesByName) {
  testkit::TempDir tmp;
  const fs::path folder = tmp / "prompts";
  write_file(folder / "a.md", "---\ndescription: \"A\"\n---\nbody a");
  // The extension is matched without regard to case, and the name keeps the case of the file.
  write_file(folder / "B.MD", "body B");
  write_file(folder / "notes.txt", "not a prompt");
  // These two bytes are not valid UTF-8, so the file is skipped although its name fits.
  write_file(folder / "bad.md", "\xff\xfe");
  write_file(folder / "sub" / "d.md", "in a sub-folder");
  write_file(tmp / "elsewhere" / "target.md", "linked");
  // The name ends in `.md`, but the link leads to a directory, so it must not be listed.
  fs::create_directory_symlink(tmp / "elsewhere", folder / "dir.md");
  fs::create_symlink(tmp / "elsewhere" / "target.md", folder / "c.md");
  fs::create_symlink(tmp / "missing.md", folder / "dangling.md");

  const auto found = prompts::discover_prompts_in(folder, "global");
  std::vector<std::string> names;
  for (const auto& entry : found) names.push_back(entry.name);
  // The order is by byte value, which puts the capital `B` before `a`. The positions used below
  // rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "c"}));
  EXPECT_EQ(found[1], (CustomPromptEntry{"a", (folder / "a.md").string(), "A", std::nullopt, "body a", "global"}));
  // A linked prompt is known by the link's own name and path, not by `target.md`; its content is
  // read through the link.
  EXPECT_EQ(found[2].path, (folder / "c.md").string());
  EXPECT_EQ(found[2].content, "linked");
  // An absent folder gives an empty list and not an error.
  EXPECT_TRUE(prompts::discover_prompts_in(tmp / "nowhere", "global").empty());
}

// CODEX_HOME wins when it is not blank. After it come HOME and then USERPROFILE, each with
// `.codex/prompts` appended.
TEST(PromptFolders, GlobalFolderLocation) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "real-home");
  fs::create_directory_symlink(tmp / "real-home", tmp / "link-home");
  struct Case {
    O codex_home, home, userprofile;
    std::optional<fs::path> expected;
  };
  // CODEX_HOME is trimmed and resolved through links, so `link-home` gives `real-home/prompts`. If
  // it names a missing directory the result is nullopt, with no fallback to `/h`. The home
  // variables are tested for blankness but used untrimmed: HOME of one space is passed over, and
  // the leading space of ` /u` stays in the path.
  for (const auto& c : std::initializer_list<Case>{
           {" " + (tmp / "link-home").string() + " ", "/h", std::nullopt, tmp / "real-home" / "prompts"},
           {(tmp / "missing").string(), "/h", std::nullopt, std::nullopt},
           {"  ", "/h", std::nullopt, fs::path("/h/.codex/prompts")},
           {std::nullopt, " ", " /u", fs::path(" /u/.codex/prompts")},
           {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       }) {
    ScopedEnv env{{"CODEX_HOME", c.codex_home}, {"HOME", c.home}, {"USERPROFILE", c.userprofile}};
    EXPECT_EQ(prompts::default_prompts_dir(), c.expected) << c.codex_home.value_or("-");
  }
  // The workspace folder lies beside the settings file: the parent of `/data/settings.json` is
  // `/data`, and `workspaces/w1/prompts` goes below it. An empty settings path has no parent to
  // start from.
  EXPECT_EQ(prompts::workspace_prompts_dir("/data/settings.json", "w1"), fs::path("/data/workspaces/w1/prompts"));
  EXPECT_EQ(prompts::workspace_prompts_dir("", "w1").error(), "Unable to resolve app data dir.");
}

// A path is judged by where it leads once links and `..` are resolved, not by how it is spelled.
TEST(PromptFolders, Containment) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "prompts";
  write_file(root / "a.md", "a");
  // The directory has to exist, or `sub/..` could not be resolved on disk.
  fs::create_directories(root / "sub");
  // `prompts-old` begins with the same characters as `prompts`, so a plain string prefix test
  // would wrongly accept it.
  write_file(tmp / "prompts-old" / "b.md", "b");
  fs::create_symlink(root / "a.md", tmp / "alias.md");
  fs::create_symlink(tmp / "prompts-old" / "b.md", root / "escape.md");
  // A root that does not exist yet is passed over, and the roots after it still count.
  const std::vector<fs::path> roots{tmp / "not-yet-created", root};
  struct Case {
    fs::path path;
    Result<void> expected;
  };
  // The link outside that leads in is accepted, and the link inside that leads out is refused. The
  // root counts as within itself. `gone.md` cannot be resolved, so it gets a different error from
  // a path that resolves to somewhere outside.
  for (const auto& [path, expected] : std::initializer_list<Case>{
           {root / "a.md", {}},
           {root / "sub" / ".." / "a.md", {}},
           {tmp / "alias.md", {}},
           {root, {}},
           {tmp / "prompts-old" / "b.md", fail("Prompt path is not within allowed directories.")},
           {root / "escape.md", fail("Prompt path is not within allowed directories.")},
           {root / "gone.md", fail("Invalid prompt path.")},
       }) {
    EXPECT_EQ(prompts::ensure_path_within_roots(path, roots), expected) << path;
  }
}

TEST(PromptFolders, MoveFileNeverReplacesAndCrossesFileSystems) {
  testkit::TempDir tmp;
  write_file(tmp / "a.md", "A");
  write_file(tmp / "b.md", "B");
  // A plain POSIX rename would silently replace `b.md`; the move has to fail and leave both files
  // as they were.
  EXPECT_FALSE(prompts::move_file(tmp / "a.md", tmp / "b.md"));
  EXPECT_EQ(read_file(tmp / "a.md"), "A");
  EXPECT_EQ(read_file(tmp / "b.md"), "B");
  ASSERT_TRUE(prompts::move_file(tmp / "a.md", tmp / "c.md"));
  EXPECT_FALSE(fs::exists(tmp / "a.md"));

  struct stat shm {}, here {};
  // A rename cannot cross file systems, so the remaining steps need a target on another device.
  // Without one they are skipped, after the checks above have already run.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  // Mode 0640 differs from the 0644 that a new file commonly gets, so a copy that ignored the
  // source's permissions would be noticed.
  fs::permissions(tmp / "c.md", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The process id in the name keeps test runs going on at the same time from using the same file
  // in this shared directory.
  const fs::path other = fs::path("/dev/shm") / ("korvanth-move-" + std::to_string(::getpid()) + ".md");
  ASSERT_TRUE(prompts::move_file(tmp / "c.md", other));
  EXPECT_EQ(read_file(other), "A");
  EXPECT_EQ(fs::status(other).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(tmp / "c.md"));
  // This file lies outside the temporary directory, so it has to be removed by hand.
  fs::remove(other);
}

// A data folder with one workspace ("ws1"), an agent home with a prompt folder, and HOME elsewhere.
class PromptCommands : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and those below build on this one, so it has to
  // stay first. It is also destroyed last.
  testkit::TempDir tmp;
  fs::path codex = tmp / "codex";
  fs::path global = tmp / "codex" / "prompts";
  fs::path workspace = tmp / "data" / "workspaces" / "ws1" / "prompts";
  // USERPROFILE is unset so that a value from the machine cannot serve as a fallback when a test
  // clears HOME.
  ScopedEnv env{{"CODEX_HOME", codex.string()}, {"HOME", (tmp / "home").string()}, {"USERPROFILE", std::nullopt}};
  // Only "ws1" is a known workspace. No test writes settings.json; its path alone places the
  // workspace folder under `data`.
  prompts::PromptEnv prompt_env{tmp / "data" / "settings.json",
                                [](const std::string& id) { return id == "ws1"; }};

  // The agent home must exist, because a CODEX_HOME that is missing yields no global folder. Its
  // `prompts` folder is left for the commands to create.
  void SetUp() override { fs::create_directories(codex); }

  std::vector<std::pair<std::string, std::string>> listed(const std::string& workspace_id = "ws1") {
    auto list = prompts::prompts_list(prompt_env, workspace_id);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : *list) out.emplace_back(entry["name"], entry["scope"]);
    return out;
  }
};

// Workspace prompts come first and each group is sorted by itself. A name found in both scopes is
// listed twice, so neither entry hides the other.
TEST_F(PromptCommands, ListGivesWorkspacePromptsThenGlobalOnes) {
  write_file(workspace / "review.md", "---\ndescription: \"Review\"\nargument-hint: \"[file]\"\n---\nLook at $1");
  write_file(workspace / "Deploy.md", "ship it");
  write_file(global / "review.md", "global review");
  write_file(global / "explain.md", "---\ndescription: 'Explain'\n---\n");

  auto list = prompts::prompts_list(prompt_env, "ws1");
  ASSERT_TRUE(list) << list.error();
  // An ordered_json keeps its key order, so comparing the dumps also fixes the order of the fields
  // and requires null for absent values.
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"([
    {"name": "Deploy", "path": ")" + (workspace / "Deploy.md").string() + R"(", "description": null,
     "argumentHint": null, "content": "ship it", "scope": "workspace"},
    {"name": "review", "path": ")" + (workspace / "review.md").string() + R"(", "description": "Review",
     "argumentHint": "[file]", "content": "Look at $1", "scope": "workspace"},
    {"name": "explain", "path": ")" + (global / "explain.md").string() + R"(", "description": "Explain",
     "argumentHint": null, "content": "", "scope": "global"},
    {"name": "review", "path": ")" + (global / "review.md").string() + R"(", "description": null,
     "argumentHint": null, "content": "global review", "scope": "global"}])");
  EXPECT_EQ(list->dump(), expected.dump());

  using Listing = std::vector<std::pair<std::string, std::string>>;
  // For listing, an unknown workspace is no error; its part is simply left out.
  EXPECT_EQ(listed("unknown"), (Listing{{"explain", "global"}, {"review", "global"}}));

  // With the agent home missing, the list still succeeds with the workspace part alone and does
  // not create that home.
  ScopedEnv missing_home{{"CODEX_HOME", (tmp / "missing").string()}};
  EXPECT_EQ(listed(), (Listing{{"Deploy", "workspace"}, {"review", "workspace"}}));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST_F(PromptCommands, ListAndFolderCommandsCreateTheFolders) {
  // Listing creates both folders as a side effect, which the next two checks rely on.
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(fs::is_directory(workspace));
  EXPECT_TRUE(fs::is_directory(global));
  // Removing the folders again, parents of the workspace one included, shows that the two folder
  // commands create them without help from a listing.
  fs::remove_all(tmp / "data");
  fs::remove_all(global);
  EXPECT_EQ(prompts::prompts_workspace_dir(prompt_env, "ws1"), workspace.string());
  EXPECT_EQ(prompts::prompts_global_dir(), global.string());
  EXPECT_TRUE(fs::is_directory(workspace) && fs::is_directory(global));
  // Unlike listing, asking for the folder of an unknown workspace is an error.
  EXPECT_EQ(prompts::prompts_workspace_dir(prompt_env, "nope").error(), "workspace not found");
  ScopedEnv no_home{{"CODEX_HOME", std::nullopt}, {"HOME", std::nullopt}};
  EXPECT_EQ(prompts::prompts_global_dir().error(), "Unable to resolve CODEX_HOME");
}

TEST_F(PromptCommands, CreateChecksInOrderAndWritesTrimmedValues) {
  struct Case {
    std::string workspace_id, scope, name;
    std::string error;
  };
  // When several inputs are wrong, the order of the checks decides the message: a blank name is
  // reported before the unknown workspace. The workspace must be known even for the global scope,
  // and scope names are case-sensitive.
  for (const auto& c : std::initializer_list<Case>{
           {"nope", "workspace", "  ", "Prompt name is required."},
           {"nope", "global", "ok", "workspace not found"},
           {"ws1", "Workspace", "ok", "Invalid scope."},
           {"ws1", "global", "has space", "Prompt name cannot include whitespace."},
       }) {
    EXPECT_EQ(prompts::prompts_create(prompt_env, c.workspace_id, c.scope, c.name, std::nullopt, std::nullopt, "")
                  .error(),
              c.error)
        << c.name;
  }

  auto created = prompts::prompts_create(prompt_env, "ws1", "workspace", " fix ", "  Fix it  ", std::nullopt, "Body");
  ASSERT_TRUE(created) << created.error();
  // The returned entry has the trimmed name but echoes the description as given, while the file
  // holds the trimmed `Fix it`.
  EXPECT_EQ(*created, (CustomPromptEntry{"fix", (workspace / "fix.md").string(), "  Fix it  ", std::nullopt, "Body",
                                         "workspace"}));
  EXPECT_EQ(read_file(workspace / "fix.md"), "---\ndescription: \"Fix it\"\n---\nBody");
  EXPECT_EQ(prompts::prompts_create(prompt_env, "ws1", "workspace", "fix", std::nullopt, std::nullopt, "other")
                .error(),
            "Prompt already exists.");
  EXPECT_EQ(read_file(workspace / "fix.md"), "---\ndescription: \"Fix it\"\n---\nBody");

  // A dangling link in the folder is never written through.
  fs::create_directories(global);
  // A check that follows links would report `trap.md` as absent, and the write would then create
  // `outside.md`.
  fs::create_symlink(tmp / "outside.md", global / "trap.md");
  EXPECT_EQ(prompts::prompts_create(prompt_env, "ws1", "global", "trap", std::nullopt, std::nullopt, "x").error(),
            "Prompt already exists.");
  EXPECT_FALSE(fs::exists(tmp / "outside.md"));

  ScopedEnv missing_home{{"CODEX_HOME", (tmp / "missing").string()}};
  EXPECT_EQ(prompts::prompts_create(prompt_env, "ws1", "global", "g", std::nullopt, std::nullopt, "").error(),
            "Unable to resolve CODEX_HOME");
}

// The path says which prompt is meant and the name says what it is to be called; a differing name
// renames the file.
TEST_F(PromptCommands, UpdateRewritesInPlaceOrRenamesWithinItsFolder) {
  write_file(global / "old.md", "old body");
  write_file(global / "taken.md", "taken body");
  write_file(workspace / "mine.md", "mine");
  const std::string old_path = (global / "old.md").string();

  auto same = prompts::prompts_update(prompt_env, "ws1", old_path, "old", "D", std::nullopt, "new body");
  ASSERT_TRUE(same) << same.error();
  // No scope is passed in: it follows from the folder that holds the path.
  EXPECT_EQ(same->scope, "global");
  EXPECT_EQ(read_file(global / "old.md"), "---\ndescription: \"D\"\n---\nnew body");

  EXPECT_EQ(prompts::prompts_update(prompt_env, "ws1", old_path, "taken", std::nullopt, std::nullopt, "x").error(),
            "Prompt with that name already exists.");
  // The file still has the text of the previous update, so the name clash is found before anything
  // is written.
  EXPECT_EQ(read_file(global / "old.md"), "---\ndescription: \"D\"\n---\nnew body");
  EXPECT_EQ(read_file(global / "taken.md"), "taken body");

  auto renamed = prompts::prompts_update(prompt_env, "ws1", old_path, "renamed", std::nullopt, std::nullopt, "r");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->path, (global / "renamed.md").string());
  EXPECT_FALSE(fs::exists(global / "old.md"));
  // Values left out are cleared, not kept: the description `D` is gone, and with no metadata the
  // file is the bare body.
  EXPECT_EQ(read_file(global / "renamed.md"), "r");

  auto mine = prompts::prompts_update(prompt_env, "ws1", (workspace / "mine.md").string(), "mine", std::nullopt,
                                      std::nullopt, "m");
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(mine->scope, "workspace");
}

// The commands are stricter than ensure_path_within_roots, which accepts a link leading in and the
// root itself. Renaming or deleting acts on the entry at the given path, so that entry must itself
// lie in a prompt folder.
TEST_F(PromptCommands, PathsOutsideThePromptFoldersAreRefused) {
  write_file(tmp / "elsewhere" / "x.md", "outside");
  write_file(global / "inside.md", "inside");
  // A link outside the folders that points at a prompt inside them.
  fs::create_symlink(global / "inside.md", tmp / "elsewhere" / "alias.md");
  const std::string outside = (tmp / "elsewhere" / "x.md").string();
  const std::string alias = (tmp / "elsewhere" / "alias.md").string();
  const std::string not_within = "Prompt path is not within allowed directories.";

  for (const std::string& path : {outside, alias, global.string()}) {
    EXPECT_EQ(prompts::prompts_update(prompt_env, "ws1", path, "renamed", std::nullopt, std::nullopt, "").error(),
              not_within)
        << path;
    EXPECT_EQ(prompts::prompts_delete(prompt_env, "ws1", path).error(), not_within) << path;
    EXPECT_EQ(prompts::prompts_move(prompt_env, "ws1", path, "workspace").error(), not_within) << path;
  }
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "renamed.md"));
  EXPECT_FALSE(fs::exists(tmp / "renamed.md"));
  // is_symlink looks at the link and not its target, so this shows that the delete and the move
  // left the link in place.
  EXPECT_TRUE(fs::is_symlink(tmp / "elsewhere" / "alias.md"));
  EXPECT_EQ(read_file(outside), "outside");
  EXPECT_EQ(read_file(global / "inside.md"), "inside");

  // A path in the right folder with no file there is reported as not found, which keeps it apart
  // from the refusals above.
  EXPECT_EQ(prompts::prompts_update(prompt_env, "ws1", (global / "gone.md").string(), "a", std::nullopt, std::nullopt,
                                    "")
                .error(),
            "Prompt not found.");
  EXPECT_EQ(prompts::prompts_move(prompt_env, "ws1", (global / "gone.md").string(), "workspace").error(),
            "Prompt not found.");
  // The prompt is global and exists, yet the workspace id must still be known.
  EXPECT_EQ(prompts::prompts_update(prompt_env, "nope", (global / "inside.md").string(), "a", std::nullopt,
                                    std::nullopt, "")
                .error(),
            "workspace not found");
}

TEST_F(PromptCommands, DeleteRemovesOnlyFilesInTheFolders) {
  write_file(workspace / "a.md", "a");
  // Deleting a missing file succeeds even for an unknown workspace, so a repeated delete does no
  // harm. Once the file exists, the id is checked, as the next line shows.
  EXPECT_TRUE(prompts::prompts_delete(prompt_env, "nope", (workspace / "missing.md").string()));
  EXPECT_EQ(prompts::prompts_delete(prompt_env, "nope", (workspace / "a.md").string()).error(), "workspace not found");
  ASSERT_TRUE(prompts::prompts_delete(prompt_env, "ws1", (workspace / "a.md").string()));
  EXPECT_FALSE(fs::exists(workspace / "a.md"));
  fs::create_directories(workspace / "sub");
  // The directory is empty, so a plain remove would have succeeded on it; the command has to
  // insist on a file.
  EXPECT_FALSE(prompts::prompts_delete(prompt_env, "ws1", (workspace / "sub").string()));
  EXPECT_TRUE(fs::is_directory(workspace / "sub"));
}

TEST_F(PromptCommands, MoveBetweenScopes) {
  write_file(global / "g.md", "---\nargument-hint: \"[x]\"\n---\nG");
  const std::string global_path = (global / "g.md").string();

  auto moved = prompts::prompts_move(prompt_env, "ws1", global_path, "workspace");
  ASSERT_TRUE(moved) << moved.error();
  // The entry describes the new place: path and scope change, while name, hint and body are
  // carried over.
  EXPECT_EQ(*moved, (CustomPromptEntry{"g", (workspace / "g.md").string(), std::nullopt, "[x]", "G", "workspace"}));
  EXPECT_FALSE(fs::exists(global / "g.md"));
  EXPECT_EQ(prompts::prompts_move(prompt_env, "ws1", moved->path, "workspace").error(),
            "Prompt is already in that scope.");
  EXPECT_EQ(prompts::prompts_move(prompt_env, "ws1", moved->path, "Global").error(), "Invalid scope.");

  // Puts a second `g.md` where the moved one came from, so moving back meets a taken name.
  write_file(global / "g.md", "another g");
  EXPECT_EQ(prompts::prompts_move(prompt_env, "ws1", moved->path, "global").error(),
            "Prompt with that name already exists.");
  EXPECT_EQ(read_file(global / "g.md"), "another g");
  // The front matter is unchanged after the first move and the refused one.
  EXPECT_EQ(read_file(workspace / "g.md"), "---\nargument-hint: \"[x]\"\n---\nG");
}
