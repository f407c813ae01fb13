/*
 * Clones a registered workspace and checks what the clone leaves behind in four places: the
 * returned entry, the folder on disk, the in-memory workspace map and the stored workspace file.
 * Each test starts from a fixture with a git repository registered as "src" and goes through one
 * helper, which passes add_clone a callback that records the ids it is given. Success cases check
 * the new entry and its repository. Failure cases compare the state with a snapshot taken
 * beforehand and look for leftover folders.
 */
#include "workspaces/workspace_clone.h"

#include <gtest/gtest.h>
#include <future>
#include <set>

#include "services_fixture.h"
#include "core/storage.h"
#include "support/git_repo.h"

namespace {

namespace fs = std::filesystem;

// A source repository with an origin remote, registered as workspace "src".
struct CloneFixture : ::testing::Test {
  CloneFixture() : source(fixture.data / "source") {
    source.write("a.txt", "a\n");
    source.commit_all("first");
    source.git({"remote", "add", "origin", "https://example.com/owner/repo.git"});
    // The reference reaches the registered entry itself, so the fields set below are what
    // add_clone sees as the source.
    auto& entry = fixture.add_main("src", source.path());
    entry.github_id = "42";
    entry.codex_bin = "/opt/codex";
    entry.settings.agent_provider = types::AgentProvider::Claude;
    // The sort order and collapsed sidebar get non-default values so that a copy which wrongly
    // carried them over would show; only the provider is expected to survive in the copy's
    // settings.
    entry.settings.sort_order = 3;
    entry.settings.sidebar_collapsed = true;
  }

  Result<types::WorkspaceInfo> clone(const std::string& name, const std::string& folder,
                                     const std::string& source_id = "src") {
    // The callback opens nothing, which is why a successful clone still reports connected as
    // false.
    return workspace_clone::add_clone(*fixture.state, source_id, name, folder,
                                      [this](AppState&, const types::WorkspaceEntry& entry) { opened.push_back(entry.id); });
  }

  // Must stay declared before source: members are built in this order, and the path of source lies
  // under fixture.data.
  services_test::StateFixture fixture;
  testkit::GitRepo source;
  std::vector<std::string> opened;
};

TEST_F(CloneFixture, CopyIsAnIndependentMainWorkspaceWithTheSourcesOrigin) {
  // Neither of these two folder levels exists yet, so the clone has to create both.
  const fs::path copies = fixture.data / "copies" / "nested";
  auto info = clone("  My Copy ", copies.string());
  ASSERT_TRUE(info) << info.error();
  const types::WorkspaceEntry& entry = info->entry;
  EXPECT_FALSE(info->connected);
  // The outer blanks are trimmed from the name, and the inner space becomes a hyphen in the folder
  // name only: "  My Copy " gives the name "My Copy" and the folder "My-Copy".
  EXPECT_EQ(entry.name, "My Copy");
  EXPECT_EQ(entry.path, (copies / "My-Copy").string());
  EXPECT_EQ(entry.kind, types::WorkspaceKind::Main);
  EXPECT_FALSE(entry.parent_id);
  EXPECT_FALSE(entry.worktree);
  EXPECT_EQ(entry.github_id, "42");
  EXPECT_EQ(entry.codex_bin, "/opt/codex");
  EXPECT_EQ(entry.settings, (types::WorkspaceSettings{false, std::nullopt, std::nullopt, types::AgentProvider::Claude}));
  EXPECT_EQ(entry.id.size(), 36u);

  // A plain git clone of a local folder would leave origin pointing at that folder, so the
  // source's own remote URL has to be put in its place.
  EXPECT_EQ(testkit::run_git(entry.path, {"config", "--get", "remote.origin.url"}),
            "https://example.com/owner/repo.git");
  EXPECT_EQ(testkit::read_file(fs::path(entry.path) / "a.txt"), "a\n");
  EXPECT_EQ(opened, std::vector<std::string>{entry.id});

  // Reading the store back from disk shows that the entry was saved, not just added in memory, and
  // that the source entry was kept.
  auto stored = storage::read_workspaces(fixture.state->workspaces_path);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->at(entry.id), entry);
  EXPECT_TRUE(stored->contains("src"));

  // The folder My-Copy is taken by now, so the same name gets the suffix "-2" instead of an error.
  auto second = clone("My Copy", copies.string());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->entry.path, (copies / "My-Copy-2").string());
}

TEST_F(CloneFixture, NamesFoldersAndSourcesWithoutOrigin) {
  source.git({"remote", "remove", "origin"});
  auto info = clone("///", (fixture.data / "copies").string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->entry.name, "///");
  // Slashes leave nothing usable for a folder name, so the folder falls back to "copy" while the
  // entry keeps the name as typed.
  EXPECT_EQ(fs::path(info->entry.path).filename(), "copy");
  // Without an origin of its own the source, the copy's origin is the source folder.
  EXPECT_EQ(testkit::run_git(info->entry.path, {"config", "--get", "remote.origin.url"}), source.path().string());
}

TEST_F(CloneFixture, RelativeCopiesFolderBecomesAbsolute) {
  const fs::path before = fs::current_path();
  fs::current_path(fixture.data.path());
  auto info = clone("rel", "relative/copies");
  // The current folder belongs to the whole process, so it is restored before the first assertion
  // that could leave the test early.
  fs::current_path(before);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(fs::path(info->entry.path).is_absolute());
  EXPECT_EQ(info->entry.path, (fixture.data / "relative/copies/rel").string());
}

TEST_F(CloneFixture, CloningAWorktreeGivesAMainWorkspace) {
  source.git({"worktree", "add", "-q", "-b", "feature", (fixture.data / "wt").string()});
  fixture.add_worktree("wt", "src", fixture.data / "wt", "feature");
  auto info = clone("from-wt", (fixture.data / "copies").string(), "wt");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->entry.kind, types::WorkspaceKind::Main);
  EXPECT_FALSE(info->entry.parent_id);
  // The copy starts on the branch checked out in the worktree, not on the main repository's
  // branch.
  EXPECT_EQ(testkit::run_git(info->entry.path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature");
}

TEST_F(CloneFixture, RefusalsChangeNothing) {
  testkit::write_file(fixture.data / "a-file", "x");
  fs::create_directories(fixture.data / "not-a-repo");
  // Registered like a usable workspace but without a repository, so the lookup succeeds and git
  // itself reports the failure.
  fixture.add_main("plain", fixture.data / "not-a-repo");
  const auto before = fixture.state->workspaces;
  struct Case {
    std::string name, folder, source, error_prefix;
  };
  const std::string copies = (fixture.data / "copies").string();
  // Only prefixes are compared, because the rest of some messages comes from the system or from
  // git. The first two cases show that blank text counts as empty.
  for (const auto& [name, folder, source_id, error_prefix] : std::initializer_list<Case>{
           {" \t", copies, "src", "Copy name is required."},
           {"x", "  ", "src", "Copies folder is required."},
           {"x", (fixture.data / "a-file").string(), "src", "Failed to create copies folder: "},
           {"x", (fixture.data / "a-file" / "below").string(), "src", "Failed to create copies folder: "},
           {"x", copies, "missing", "source workspace not found"},
           {"x", copies, "plain", "fatal: "},
       }) {
    auto info = clone(name, folder, source_id);
    ASSERT_FALSE(info) << name << " " << folder;
    EXPECT_TRUE(info.error().starts_with(error_prefix)) << info.error();
  }
  EXPECT_EQ(fixture.state->workspaces, before);
  EXPECT_TRUE(opened.empty());
  // The failed clone removed the folder it created, and only that.
  EXPECT_TRUE(fs::is_directory(copies));
  EXPECT_TRUE(fs::is_empty(copies));
}

TEST_F(CloneFixture, FailedCloneNeverRemovesAFolderItDidNotCreate) {
  const fs::path copies = fixture.data / "copies";
  testkit::write_file(copies / "taken" / "keep.txt", "mine");
  fs::create_directories(fixture.data / "not-a-repo");
  fixture.add_main("plain", fixture.data / "not-a-repo");
  // Since "taken" exists, the clone would go to "taken-2" and fail there because "plain" is no
  // repository. Cleanup must remove that new folder and leave the older one alone.
  ASSERT_FALSE(clone("taken", copies.string(), "plain"));
  EXPECT_EQ(testkit::read_file(copies / "taken" / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(copies / "taken-2"));
}

TEST_F(CloneFixture, ConcurrentClonesWithOneNameGetTheirOwnFolders) {
  const std::string copies = (fixture.data / "copies").string();
  std::vector<std::future<Result<types::WorkspaceInfo>>> clones;
  // The explicit async policy starts a thread per clone; the default policy may defer the work
  // until get(), which would run the clones one after another.
  for (int i = 0; i < 3; ++i) clones.push_back(std::async(std::launch::async, [&] { return clone("twin", copies); }));
  std::set<std::string> paths;
  for (auto& each : clones) {
    auto info = each.get();
    ASSERT_TRUE(info) << info.error();
    paths.insert(info->entry.path);
    EXPECT_EQ(testkit::read_file(fs::path(info->entry.path) / "a.txt"), "a\n");
  }
  // A set drops duplicates, so a size of 3 means that no two clones shared a folder.
  EXPECT_EQ(paths.size(), 3u);
}

TEST_F(CloneFixture, StoreWriteFailureRemovesTheCopyAndItsEntry) {
  // Makes the store write fail. The new entry must then leave the map, the copied folder must go,
  // and the callback must not have run, so opening has to come after a successful save.
  storage::testing::set_before_replace_hook(
      [](const fs::path&, const fs::path&) -> Result<void> { return fail("disk full"); });
  const auto before = fixture.state->workspaces;
  auto info = clone("unsaved", (fixture.data / "copies").string());
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave the hook
  // set for later tests.
  storage::testing::set_before_replace_hook(nullptr);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "disk full");
  EXPECT_EQ(fixture.state->workspaces, before);
  EXPECT_FALSE(fs::exists(fixture.data / "copies" / "unsaved"));
  EXPECT_TRUE(opened.empty());
}

}  // namespace
