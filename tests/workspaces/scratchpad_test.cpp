/*
 * Runs the scratchpad's read, write and branch-resolving calls against a temporary application
 * state and a temporary HOME, so the notes land in korvanth/scratchpad under that home. The basic
 * fixture switches the setting on and serves the tests of note files; a derived one adds a git
 * repository and database rows for the tests that turn a workspace into a branch. Expected
 * refusals are mostly compared by their exact text, and results on disk are inspected directly as
 * well as through the read call.
 */
#include "workspaces/scratchpad.h"

#include <gtest/gtest.h>

#include "db/branches.h"
#include "db/schema.h"
#include "services_fixture.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDisabled = "Scratchpad beta feature is disabled.";

types::AppSettings enabled_settings() {
  types::AppSettings settings;
  settings.scratchpad_enabled = true;
  return settings;
}

struct ScratchpadFixture : ::testing::Test {
  ScratchpadFixture() : fixture(enabled_settings()), home_env("HOME", home.path().string()) {}

  fs::path note_dir() const { return home / "korvanth" / "scratchpad"; }
  AppState& state() { return *fixture.state; }

  // The order of these members matters: the state fixture isolates git's environment first, and
  // the temporary home must exist before home_env is given its path. Destruction runs backwards,
  // so the HOME override goes before the folder it names.
  services_test::StateFixture fixture;
  testkit::TempDir home;
  testkit::ScopedEnv home_env;
};

TEST_F(ScratchpadFixture, WriteThenReadRoundTripsExactly) {
  // Every pass overwrites the same note, so the empty and shorter texts also show that nothing of
  // the previous content is left behind.
  for (const std::string content : {"# Notes\n- one\n", "", "no final newline", "ünïcödé\r\n\ttabs"}) {
    ASSERT_TRUE(scratchpad::scratchpad_write(state(), "br_abc", content));
    auto read = scratchpad::scratchpad_read(state(), "br_abc");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, content);
  }
  // Reads the file past the scratchpad calls: the last pass's CRLF and tab must be on disk as
  // given, not merely restored on reading.
  EXPECT_EQ(testkit::read_file(note_dir() / "br_abc.md"), "ünïcödé\r\n\ttabs");
  // Only the note is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(note_dir()), fs::directory_iterator()), 1);
}

// Notes are private: the folder owner-only, each note readable by its owner only, including a note and a folder
// that an earlier version left open to others.
TEST_F(ScratchpadFixture, NotesAndTheirFolderAreOwnerOnly) {
  fs::create_directories(note_dir());
  // The loose modes are set explicitly because the mode of a newly created folder or file depends
  // on the process's umask.
  fs::permissions(note_dir(), fs::perms(0755));
  testkit::write_file(note_dir() / "br_old.md", "old");
  fs::permissions(note_dir() / "br_old.md", fs::perms(0644));
  ASSERT_TRUE(scratchpad::scratchpad_write(state(), "br_old", "rewritten"));
  ASSERT_TRUE(scratchpad::scratchpad_write(state(), "br_new", "new"));
  // The mask keeps the nine read, write and execute bits, so set-id or sticky bits cannot upset
  // the comparison.
  EXPECT_EQ(fs::status(note_dir()).permissions() & fs::perms::all, fs::perms(0700));
  for (const char* name : {"br_old.md", "br_new.md"}) {
    EXPECT_EQ(fs::status(note_dir() / name).permissions() & fs::perms::all, fs::perms(0600)) << name;
  }
}

TEST_F(ScratchpadFixture, IdIsTrimmedAndMissingNoteReadsEmpty) {
  // Reading a note that does not exist succeeds with empty text. It creates the folder on the way,
  // but not the file.
  auto empty = scratchpad::scratchpad_read(state(), "br_new");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
  EXPECT_TRUE(fs::is_directory(note_dir()));
  EXPECT_FALSE(fs::exists(note_dir() / "br_new.md"));

  // Written under a padded id and read under the bare one, so finding the text shows that both
  // name the same note.
  ASSERT_TRUE(scratchpad::scratchpad_write(state(), "  br_x \n", "spaced"));
  EXPECT_EQ(scratchpad::scratchpad_read(state(), "br_x").value(), "spaced");
}

TEST_F(ScratchpadFixture, InvalidBranchIds) {
  for (const char* id : {"br_", "", "  ", "task_abc", "BR_abc", "br_a/b", "br_a\\b", "br_a b", "br_../x",
                         "br_a\u00a0b"}) {
    EXPECT_EQ(scratchpad::scratchpad_read(state(), id).error(), "Invalid branch id.") << id;
    EXPECT_EQ(scratchpad::scratchpad_write(state(), id, "x").error(), "Invalid branch id.") << id;
  }
  // A read with a valid id creates this folder, so its absence shows that bad ids are refused
  // before the disk is touched.
  EXPECT_FALSE(fs::exists(home / "korvanth"));
}

TEST_F(ScratchpadFixture, UnreadableNoteReportsTheSystemError) {
  // A directory in the note's place makes reading fail for a reason other than absence, which
  // would have given empty text.
  fs::create_directories(note_dir() / "br_dir.md");
  auto read = scratchpad::scratchpad_read(state(), "br_dir");
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().empty());

  // The byte E9 with no continuation bytes after it is not valid UTF-8, so the read must fail
  // instead of returning it.
  testkit::write_file(note_dir() / "br_latin.md", "caf\xe9");
  EXPECT_FALSE(scratchpad::scratchpad_read(state(), "br_latin"));
}

TEST(Scratchpad, DisabledSettingRefusesEverythingFirst) {
  // Built by hand because ScratchpadFixture turns the setting on.
  services_test::StateFixture fixture;  // scratchpadEnabled false by default
  testkit::TempDir home;
  testkit::ScopedEnv home_env("HOME", home.path().string());
  EXPECT_EQ(scratchpad::scratchpad_read(*fixture.state, "br_abc").error(), kDisabled);
  // With the setting on, this id would be answered with "Invalid branch id."; getting the disabled
  // text shows that the setting is checked first. The unknown workspace below works the same way.
  EXPECT_EQ(scratchpad::scratchpad_read(*fixture.state, "not an id").error(), kDisabled);
  EXPECT_EQ(scratchpad::scratchpad_write(*fixture.state, "br_abc", "x").error(), kDisabled);
  EXPECT_EQ(scratchpad::scratchpad_resolve_branch(*fixture.state, "no-such-workspace").error(), kDisabled);
  EXPECT_FALSE(fs::exists(home / "korvanth"));
}

// A repository registered in the database as a main workspace and a worktree workspace.
struct ResolveFixture : ScratchpadFixture {
  ResolveFixture() : repo(fixture.data / "repo") {
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    fixture.add_main("main-ws", repo.path());
    // The entry's branch name is padded while the database row below holds the plain name, so
    // resolving succeeds only if the name is trimmed. The wt folder is never created.
    fixture.add_worktree("wt-ws", "main-ws", fixture.data / "wt", "  feature/x  ");
    // EXPECT is used throughout because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(db::schema::init_file(state().db_path));
    auto repo_id = db::branches::ensure_repo_for_workspace(state().db_path, "main-ws", repo.path().string(), "repo",
                                                           "main", std::nullopt, "main", std::nullopt);
    EXPECT_TRUE(repo_id) << repo_id.error();
    auto wt_branch = db::branches::ensure_worktree_branch(state().db_path, "wt-ws", (fixture.data / "wt").string(),
                                                          "feature/x", "main-ws", repo.path().string(), "repo",
                                                          std::nullopt);
    EXPECT_TRUE(wt_branch) << wt_branch.error();
    worktree_branch_id = wt_branch.value_or("");
  }

  std::string branch_id_of(const std::string& workspace_id) {
    auto conn = db::Connection::open(state().db_path);
    return db::branches::find_branch_by_workspace(*conn, workspace_id).value().value_or("");
  }

  testkit::GitRepo repo;
  std::string worktree_branch_id;
};

TEST_F(ResolveFixture, MainWorkspaceUsesHeadAndWorktreeItsStoredBranch) {
  auto main_info = scratchpad::scratchpad_resolve_branch(state(), "main-ws");
  ASSERT_TRUE(main_info) << main_info.error();
  EXPECT_EQ(main_info->branch_id, branch_id_of("main-ws"));
  EXPECT_EQ(main_info->branch_name, "main");
  EXPECT_EQ(main_info->path, (note_dir() / (main_info->branch_id + ".md")).string());
  // Compared as text, so the order of the JSON keys is checked too.
  EXPECT_EQ(json_read::to_compact(*main_info),
            fmt::format(R"({{"branchId":"{}","branchName":"main","path":"{}"}})", main_info->branch_id, main_info->path));

  // The worktree's folder does not even exist: its branch comes from the entry, not from git.
  auto wt_info = scratchpad::scratchpad_resolve_branch(state(), "wt-ws");
  ASSERT_TRUE(wt_info) << wt_info.error();
  EXPECT_EQ(wt_info->branch_id, worktree_branch_id);
  EXPECT_EQ(wt_info->branch_name, "feature/x");
}

TEST_F(ResolveFixture, BranchesWithoutRows) {
  // A detached HEAD has no branch name, so the lookup runs with the literal "HEAD", for which no
  // row exists.
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(scratchpad::scratchpad_resolve_branch(state(), "main-ws").error(),
            "Scratchpad is not available for branch \"HEAD\". Start a thread on this branch first.");

  // Same folder as main-ws but no database row: a known path does not make up for an unregistered
  // workspace.
  fixture.add_main("unknown-ws", repo.path());
  EXPECT_EQ(scratchpad::scratchpad_resolve_branch(state(), "unknown-ws").error(), "Repository not found for workspace.");
  EXPECT_EQ(scratchpad::scratchpad_resolve_branch(state(), "missing").error(), "workspace not found");
}

TEST_F(ResolveFixture, UnreadableRepositoryAndGitRoot) {
  testkit::GitRepo empty(fixture.data / "empty");  // no commit: HEAD names an unborn branch
  fixture.add_main("empty-ws", empty.path());
  EXPECT_EQ(scratchpad::scratchpad_resolve_branch(state(), "empty-ws").error(), "Unable to resolve branch name.");

  fixture.add_main("plain-ws", fixture.data / "not-a-repo");
  EXPECT_FALSE(scratchpad::scratchpad_resolve_branch(state(), "plain-ws"));

  // add_main returns a reference to the entry stored in the state, so this assignment changes what
  // the resolver sees.
  fixture.add_main("root-ws", repo.path()).settings.git_root = "missing";
  EXPECT_EQ(scratchpad::scratchpad_resolve_branch(state(), "root-ws").error(), "Git root not found: missing");
}

}  // namespace
