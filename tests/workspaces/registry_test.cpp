/*
 * Covers how a folder becomes a registered workspace: adding it, giving its main entry a primary
 * worktree entry, listing the entries, and linking them to branch rows. Most tests run the
 * workspaces functions on a testkit::Registry and then look at the map in memory, workspaces.json,
 * the database and the calls kept by the recording cloud. Adding and listing can both open a main
 * workspace, so several tests check that repeating or overlapping them still leaves one primary
 * worktree. Rows that a listing fills in are written after it answers, so tests that read them
 * call wait_for_branch_links first.
 */
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "workspaces/primary_worktree.h"
#include "registry_fixture.h"
#include "support/scoped_env.h"
#include "workspaces/workspaces.h"

namespace fs = std::filesystem;
using types::AgentProvider;
using types::WorkspaceEntry;
using types::WorkspaceKind;

namespace {

// Stored paths have their symlinks resolved, so expected paths must be resolved too. canonical
// throws for a path that does not exist; create the folder first.
std::string real_path(const fs::path& p) { return fs::canonical(p).string(); }

// The one entry of `map` that is not `main_id`'s main entry and names it as parent.
const WorkspaceEntry* primary_of(const storage::WorkspaceMap& map, const std::string& main_id) {
  // The answer points into `map` and is good only while that map lives, so callers keep the result
  // of file() in a variable before they read through the pointer.
  const WorkspaceEntry* found = nullptr;
  for (const auto& [id, entry] : map) {
    if (primary_worktree::is_primary_worktree_of(entry, main_id)) {
      // ASSERT cannot be used in a function that returns a value, so a second match is reported
      // and the scan goes on; the last match is then the answer.
      EXPECT_EQ(found, nullptr) << "two primary worktrees of " << main_id;
      found = &entry;
    }
  }
  return found;
}

// Worktree info is attached for the Worktree kind alone, with is_primary false; a test that needs
// a primary worktree sets the flag afterwards.
WorkspaceEntry entry(std::string id, std::string name, std::string path, WorkspaceKind kind,
                     std::optional<std::string> parent = std::nullopt,
                     std::optional<std::uint32_t> sort_order = std::nullopt) {
  WorkspaceEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.path = std::move(path);
  e.kind = kind;
  e.parent_id = std::move(parent);
  e.settings.sort_order = sort_order;
  if (kind == WorkspaceKind::Worktree) e.worktree = types::WorktreeInfo{.branch = "b", .is_primary = false};
  return e;
}

storage::WorkspaceMap map_of(std::initializer_list<WorkspaceEntry> entries) {
  storage::WorkspaceMap map;
  // Entries are keyed by their own id, so a repeated id would replace the earlier entry.
  for (const auto& e : entries) map[e.id] = e;
  return map;
}

// Lower-case hyphenated version-4 UUID text.
bool is_uuid_v4(std::string_view id) {
  // The length is tested first, which keeps the two fixed positions in range. Position 14 holds
  // the version digit, and position 19 the variant, whose leading bits 10 allow just 8, 9, a or b.
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Compares both ways: a hyphen must stand at the four places and nowhere else. At i = 8 an "a"
    // fails, and at i = 9 a "-" fails.
    if (hyphen != (id[i] == '-')) return false;
    if (!hyphen && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Processes whose parent is this test process, zombies included.
int child_processes() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& item : fs::directory_iterator("/proc")) {
    std::ifstream stat(item.path() / "stat");
    std::string line;
    // Entries of /proc that are no process have no such file, and a process may end during the
    // scan; both are skipped.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold blanks or ")", so fields are
    // split after the last one. "12 (a) b) S 7 1" leaves " S 7 1", which gives state "S" and
    // parent "7".
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++count;
  }
  return count;
}

std::vector<std::string> ids_of(const std::vector<types::WorkspaceInfo>& listed) {
  std::vector<std::string> ids;
  // Keeps the order of the listing, so comparing the ids also checks the sorting.
  for (const auto& info : listed) ids.push_back(info.entry.id);
  return ids;
}

}  // namespace

TEST(AddWorkspace, RegistersMainAndPrimaryWorktreeWithRowsOnce) {
  testkit::Registry r;
  testkit::GitRepo repo(r.dir / "proj");
  repo.commit("init");
  // A branch other than "main" shows that the primary worktree's name was read from git and is not
  // the fallback.
  repo.git({"checkout", "-q", "-b", "feature/x"});

  auto added = workspaces::add_workspace(*r.state, repo.path().string(), std::nullopt, "gh-1");
  ASSERT_TRUE(added) << added.error();
  const WorkspaceEntry main = added->entry;
  EXPECT_FALSE(added->connected);
  EXPECT_TRUE(is_uuid_v4(main.id)) << main.id;
  // Only the generated id is copied from the answer. The other fields keep their defaults, so the
  // whole comparison also catches a field that was set unexpectedly.
  WorkspaceEntry expected_main;
  expected_main.id = main.id;
  expected_main.github_id = "gh-1";
  expected_main.name = "proj";
  expected_main.path = real_path(repo.path());
  EXPECT_EQ(main, expected_main);

  const auto file = r.file();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file.at(main.id), main);
  const WorkspaceEntry* primary = primary_of(file, main.id);
  ASSERT_NE(primary, nullptr);
  // Starting from a copy of main states the rule: path, github_id and settings are shared, and
  // just the fields changed below may differ.
  WorkspaceEntry expected_primary = main;
  expected_primary.id = primary->id;
  expected_primary.name = "feature/x";
  expected_primary.kind = WorkspaceKind::Worktree;
  expected_primary.parent_id = main.id;
  expected_primary.worktree = types::WorktreeInfo{.branch = "feature/x", .is_primary = true};
  EXPECT_EQ(*primary, expected_primary);
  EXPECT_NE(primary->id, main.id);

  // Both have branch rows under the preferred repository id; the rows' syncs and the namespace were asked for.
  const std::string repo_id = r.cloud.preferred_id(main.path);
  ASSERT_FALSE(repo_id.empty());
  EXPECT_EQ(r.branch_repo_id(main.id), repo_id);
  EXPECT_EQ(r.branch_repo_id(primary->id), repo_id);
  auto conn = r.db.connect();
  auto primary_row = conn.query_text("SELECT id FROM branches WHERE workspace_id = ?1", primary->id);
  ASSERT_TRUE(primary_row && *primary_row);
  // The order counts, and so does the number: the primary's row gets a sync, while the row of the
  // main entry, checked above, asks for none.
  EXPECT_EQ(r.cloud.calls(), (std::vector<std::string>{"repos:" + repo_id + ":repos",
                                                        "namespace:" + main.id + ":" + main.path,
                                                        "branches:" + **primary_row + ":branches"}));

  // "feature/x" sorts before "proj"; a second listing opens nothing again.
  for (int round = 0; round < 2; ++round) {
    auto listed = workspaces::list_workspaces(*r.state);
    EXPECT_EQ(ids_of(listed), (std::vector<std::string>{primary->id, main.id}));
    EXPECT_EQ(r.file().size(), 2u);
    EXPECT_EQ(r.cloud.calls().size(), 3u);
  }
}

TEST(AddWorkspace, OneFolderIsOneWorkspaceHoweverItIsNamed) {
  testkit::Registry r;
  fs::create_directories(r.dir / "proj");
  fs::create_directory_symlink(r.dir / "proj", r.dir / "link");
  const std::string real = real_path(r.dir / "proj");
  std::vector<std::string> ids;
  // A trailing slash, a symlink and a ".." detour lead to the same folder. The name comes from the
  // resolved path, so "link" is also registered as "proj".
  for (const auto& given : {(r.dir / "proj/").string(), (r.dir / "link").string(), (r.dir / "proj/../proj").string()}) {
    auto added = workspaces::add_workspace(*r.state, given, std::nullopt, "");
    ASSERT_TRUE(added) << given << ": " << added.error();
    EXPECT_EQ(added->entry.path, real) << given;
    EXPECT_EQ(added->entry.name, "proj") << given;
    ids.push_back(added->entry.id);
  }
  EXPECT_EQ(ids, std::vector<std::string>(3, ids.front())) << "a second add answers the workspace there is";
  const auto file = r.file();
  // One main entry and its one primary worktree, not a pair for each of the three adds.
  EXPECT_EQ(file.size(), 2u);
  EXPECT_NE(primary_of(file, ids.front()), nullptr);

  // The root has no last path component to take a name from, so the fixed name is used.
  auto root = workspaces::add_workspace(*r.state, "/", std::nullopt, "");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->entry.name, "Workspace");
  EXPECT_EQ(root->entry.path, "/");
}

TEST(AddWorkspace, AddsOfOneFolderAtOnceMakeOneWorkspace) {
  testkit::Registry r;
  fs::create_directories(r.dir / "proj");
  std::vector<std::thread> adders;
  std::mutex answers_mutex;
  std::set<std::string> answered;
  for (int i = 0; i < 8; ++i) {
    adders.emplace_back([&] {
      auto added = workspaces::add_workspace(*r.state, (r.dir / "proj").string(), std::nullopt, "");
      std::lock_guard lock(answers_mutex);
      // Errors go into the same set as ids, so one failed add among good ones makes the set larger
      // than one. If all eight failed with the same text the set would still hold one, and the
      // file check after the join catches that.
      answered.insert(added ? added->entry.id : "error: " + added.error());
    });
  }
  // The threads write to locals of this test by reference, so they must have ended before the
  // answers are read without the lock.
  for (auto& adder : adders) adder.join();
  ASSERT_EQ(answered.size(), 1u) << *answered.begin();
  EXPECT_EQ(r.file().size(), 2u);
}

TEST(AddWorkspace, MissingFolderStoresNothing) {
  testkit::Registry r;
  auto added = workspaces::add_workspace(*r.state, (r.dir / "missing").string(), std::nullopt, "");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "No such file or directory");
  EXPECT_TRUE(r.state->workspaces.empty());
  // The file is not even created and the cloud is not asked: the folder is checked before anything
  // with an effect happens.
  EXPECT_FALSE(fs::exists(r.state->workspaces_path));
  EXPECT_TRUE(r.cloud.calls().empty());
}

// The page's typed-path dialog sends what the user typed: "~" is the home folder, and anything the picker could
// never answer (a relative path, a file) is refused with a text that says what to enter.
TEST(AddWorkspace, TypedPathsAreHeldToThePickersRules) {
  testkit::Registry r;
  fs::create_directories(r.dir / "home/projects/app");
  std::ofstream(r.dir / "home/notes.txt") << "x";
  // Points "~" at the temporary folder for this test, so the result does not depend on the real
  // home folder.
  testkit::ScopedEnv home("HOME", (r.dir / "home").string());
  auto tilde = workspaces::add_workspace(*r.state, " ~/projects/app ", std::nullopt, "");
  ASSERT_TRUE(tilde) << tilde.error();
  EXPECT_EQ(tilde->entry.path, real_path(r.dir / "home/projects/app"));
  struct Case {
    std::string given, error;
  };
  // The relative and the empty path share one text. The file is named by its resolved path, not as
  // typed, and the missing folder gets the system's own text.
  for (const auto& c : std::vector<Case>{
           {"projects/app", "Enter the folder's full path, starting with / or ~."},
           {"", "Enter the folder's full path, starting with / or ~."},
           {"~/notes.txt", real_path(r.dir / "home/notes.txt") + " is not a folder."},
           {"~/missing", "No such file or directory"},
       }) {
    auto added = workspaces::add_workspace(*r.state, c.given, std::nullopt, "");
    ASSERT_FALSE(added) << c.given;
    EXPECT_EQ(added.error(), c.error) << c.given;
  }
  // These are the main entry and the primary worktree of the one accepted path; the four refusals
  // added nothing.
  EXPECT_EQ(r.state->workspaces.size(), 2u);
}

TEST(AddWorkspace, AgentAndCodexExecutableReachThePrimaryWorktree) {
  struct Case {
    std::optional<AgentProvider> preferred;
    std::optional<std::string> codex_bin;
    AgentProvider agent;
  };
  // Without a preference the agent is Codex. The codex_bin values also show that absent, empty and
  // padded text reach both entries unchanged.
  for (const auto& [preferred, codex_bin, agent] : std::initializer_list<Case>{
           {std::nullopt, std::nullopt, AgentProvider::Codex},
           {AgentProvider::Claude, "", AgentProvider::Claude},
           {std::nullopt, " /opt/codex ", AgentProvider::Codex},
       }) {
    types::AppSettings settings;
    settings.preferred_coding_agent = preferred;
    // The settings go in when the state is built, so a registry is made for each row.
    testkit::Registry r({}, settings);
    fs::create_directories(r.dir / "plain");
    auto added = workspaces::add_workspace(*r.state, (r.dir / "plain").string(), codex_bin, "");
    ASSERT_TRUE(added) << added.error();
    const auto file = r.file();
    const auto& main = file.at(added->entry.id);
    const WorkspaceEntry* primary = primary_of(file, main.id);
    ASSERT_NE(primary, nullptr);
    for (const auto* e : {&main, primary}) {
      EXPECT_EQ(e->settings.agent_provider, agent);
      EXPECT_EQ(e->codex_bin, codex_bin);
    }
    EXPECT_EQ(primary->name, "main") << "a folder outside git gives main";
  }
}

TEST(PrimaryWorktree, BranchNameOfTheCheckout) {
  testkit::TempDir dir;
  testkit::GitRepo on_branch(dir / "on-branch");
  on_branch.commit("init");
  on_branch.git({"checkout", "-q", "-b", "feature/x"});

  testkit::GitRepo remote = testkit::GitRepo::bare(dir / "remote.git");
  testkit::GitRepo detached_origin(dir / "detached-origin");
  detached_origin.commit("init");
  detached_origin.git({"branch", "release/2"});
  detached_origin.git({"remote", "add", "origin", remote.path().string()});
  // The push also creates the local refs origin/main and origin/release/2. set-head needs the
  // second one to exist, so it has to come after the push.
  detached_origin.git({"push", "-q", "origin", "main", "release/2"});
  detached_origin.git({"remote", "set-head", "origin", "release/2"});
  // With no branch checked out, the name has to come from the default branch of origin. That is
  // "release/2" here, so it cannot be confused with the fallback "main".
  detached_origin.git({"checkout", "-q", "--detach"});

  testkit::GitRepo detached(dir / "detached");
  detached.commit("init");
  detached.git({"checkout", "-q", "--detach"});

  testkit::GitRepo unborn(dir / "unborn");
  // There is no commit yet, so HEAD names a branch that does not exist. "master" must still be
  // found, and it differs from the fallback.
  unborn.git({"symbolic-ref", "HEAD", "refs/heads/master"});

  fs::create_directories(dir / "plain");
  struct Case {
    fs::path folder;
    std::string branch;
  };
  // The last two folders have no git answer at all, and the detached one has no remote to ask; all
  // three end at "main".
  for (const auto& [folder, branch] : std::initializer_list<Case>{
           {on_branch.path(), "feature/x"},
           {detached_origin.path(), "release/2"},
           {detached.path(), "main"},
           {unborn.path(), "master"},
           {dir / "plain", "main"},
           {dir / "missing", "main"},
       }) {
    EXPECT_EQ(primary_worktree::git_primary_branch_name(folder), branch) << folder;
  }
  // On a detached checkout git succeeds and prints the literal text "HEAD", which is no branch
  // name. A failing command gives no value, so a caller has to tell the two apart.
  EXPECT_EQ(primary_worktree::git_text_or_none(detached.path(), "rev-parse", "--abbrev-ref", "HEAD"), "HEAD");
  EXPECT_EQ(primary_worktree::git_text_or_none(dir / "plain", "rev-parse", "--abbrev-ref", "HEAD"), std::nullopt);
}

TEST(ListWorkspaces, OpensOnlyMainWorkspacesWithoutPrimaryAndBackfillsRows) {
  testkit::TempDir folders;
  fs::create_directories(folders / "m");
  const std::string path = real_path(folders / "m");
  // Only "main-1" is of the Main kind and has no parent. One listing therefore adds one entry, 3 +
  // 1 = 4; the entry with a parent and the worktree are left as they are.
  testkit::Registry r(map_of({
      entry("main-1", "m", path, WorkspaceKind::Main),
      entry("main-with-parent", "odd", path, WorkspaceKind::Main, "main-1"),
      entry("orphan", "w", path, WorkspaceKind::Worktree),
  }));
  workspaces::list_workspaces(*r.state);
  // The listing may answer before the rows are written, so reading them without this wait would be
  // a race.
  workspaces::wait_for_branch_links(*r.state);
  auto file = r.file();
  ASSERT_EQ(file.size(), 4u);
  const WorkspaceEntry* primary = primary_of(file, "main-1");
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary_of(file, "main-with-parent"), nullptr);
  EXPECT_EQ(primary_of(file, "orphan"), nullptr);
  for (const auto& [id, e] : file) EXPECT_FALSE(r.branch_repo_id(id).empty()) << id << " has no branch row";

  // A repeated listing must find the primary worktree it made before and leave the file equal, ids
  // included.
  workspaces::list_workspaces(*r.state);
  EXPECT_EQ(r.file(), file);
}

TEST(ListWorkspaces, TwoCheckoutsOfOneRemoteKeepABranchRowEach) {
  testkit::Registry r;
  const std::string url = "https://example.com/team/app.git";
  testkit::GitRepo source(r.dir / "source");
  source.commit("init");
  source.git({"remote", "add", "origin", url});
  auto copy = testkit::GitRepo::clone(source.path().string(), r.dir / "copy");
  // A clone has the local source folder as its origin. Setting the same address as in the source
  // is what makes the two folders count as one repository; nothing is fetched from it.
  copy.git({"remote", "set-url", "origin", url});
  auto a = workspaces::add_workspace(*r.state, source.path().string(), std::nullopt, "");
  auto b = workspaces::add_workspace(*r.state, copy.path().string(), std::nullopt, "");
  ASSERT_TRUE(a && b);
  const std::string pa = primary_of(r.state->workspaces, a->entry.id)->id;
  const std::string pb = primary_of(r.state->workspaces, b->entry.id)->id;
  EXPECT_EQ(r.branch_repo_id(pa), r.branch_repo_id(pb)) << "one repository: the remote is the same";

  auto rows_of = [&](const std::string& workspace_id) {
    auto conn = r.db.connect();
    auto stmt = conn.query("SELECT id, root_path FROM branches WHERE workspace_id = ?1", workspace_id);
    std::vector<std::pair<std::string, std::string>> rows;
    while (stmt && stmt->step().value_or(false)) rows.emplace_back(stmt->text(0), stmt->text(1));
    return rows;
  };
  // Both primary worktrees share a repository id and a branch name, so a listing that looked up
  // rows by these two alone would give one checkout the row of the other.
  workspaces::list_workspaces(*r.state);
  workspaces::wait_for_branch_links(*r.state);
  const auto rows_a = rows_of(pa), rows_b = rows_of(pb);
  ASSERT_EQ(rows_a.size(), 1u);
  ASSERT_EQ(rows_b.size(), 1u);
  // Different row ids with different root paths show that the checkouts do not share a row.
  EXPECT_NE(rows_a[0].first, rows_b[0].first);
  EXPECT_EQ(rows_a[0].second, real_path(source.path()));
  EXPECT_EQ(rows_b[0].second, real_path(copy.path()));
  // Listing again takes nothing from anyone.
  workspaces::list_workspaces(*r.state);
  workspaces::list_workspaces(*r.state);
  workspaces::wait_for_branch_links(*r.state);
  EXPECT_EQ(rows_of(pa), rows_a);
  EXPECT_EQ(rows_of(pb), rows_b);
}

// The branch rows are filled in after the answer: a list never waits for the database, here one that another
// connection holds locked for writing (a list that wrote them itself would wait out the busy timeout).
TEST(ListWorkspaces, AnswersWithoutWaitingForTheDatabase) {
  testkit::TempDir folders;
  const std::string path = real_path(folders.path());
  storage::WorkspaceMap map;
  for (int i = 0; i < 50; ++i) {
    auto main = entry(fmt::format("main-{}", i), fmt::format("m{}", i), path, WorkspaceKind::Main);
    auto primary = entry(fmt::format("primary-{}", i), "main", path, WorkspaceKind::Worktree, main.id);
    // Since the main entries already have their primary worktree, the listing opens nothing and
    // only the branch rows are still to be filled in.
    primary.worktree->is_primary = true;
    map[main.id] = main;
    map[primary.id] = primary;
  }
  testkit::Registry r(std::move(map));
  auto writer = r.db.connect();
  // SQLite takes the write lock at this statement, not at the first write, so other connections
  // cannot write until the COMMIT.
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(workspaces::list_workspaces(*r.state).size(), 100u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  // The lock must be released before the wait below, because the rows cannot be written while it
  // is held.
  ASSERT_TRUE(writer.exec("COMMIT"));
  workspaces::wait_for_branch_links(*r.state);
  for (int i = 0; i < 50; ++i) {
    for (const auto* kind : {"main", "primary"}) {
      const auto id = fmt::format("{}-{}", kind, i);
      EXPECT_FALSE(r.branch_repo_id(id).empty()) << id << " has no branch row";
    }
  }
}

TEST(ListWorkspaces, OrderAndConnectedState) {
  testkit::TempDir folders;
  const std::string path = folders.path().string();
  auto worktree = [&](std::string id, std::string name, std::optional<std::uint32_t> order) {
    return entry(std::move(id), std::move(name), path, WorkspaceKind::Worktree, "parent", order);
  };
  // The sort order comes first, then the name by bytes, then the id. "B" (0x42) precedes "b"
  // (0x62) at order 0. An absent order counts as 4294967295, so "id5" lines up with "id0" and
  // "id4" by id and not ahead of them. The last name starts with byte 0xC3, above all ASCII
  // letters.
  testkit::Registry r(map_of({
      worktree("id1", "x", 5),
      worktree("id2", "b", 0),
      worktree("id3", "B", 0),
      worktree("id4", "m", std::nullopt),
      worktree("id5", "m", 4294967295u),
      worktree("id0", "m", std::nullopt),
      worktree("id7", "mm", std::nullopt),
      worktree("id6", "\xC3\xA9", std::nullopt),
  }));
  agents::runtime(*r.state).sessions["id2"] = testkit::connected_session();
  auto listed = workspaces::list_workspaces(*r.state);
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"id3", "id2", "id1", "id0", "id4", "id5", "id7", "id6"}));
  // The session belongs to "id2" alone, so the flag must follow the id and not the position in the
  // list.
  for (const auto& info : listed) EXPECT_EQ(info.connected, info.entry.id == "id2") << info.entry.id;
}

TEST(ListWorkspaces, ConcurrentOpeningsRegisterOnePrimaryWorktree) {
  testkit::Registry r;
  fs::create_directories(r.dir / "proj");
  std::atomic<bool> adding = true;
  std::vector<std::jthread> listers;
  for (int i = 0; i < 3; ++i) {
    // A listing may see the new main entry before the add has registered its primary worktree, and
    // then both try to register one.
    listers.emplace_back([&] {
      while (adding) workspaces::list_workspaces(*r.state);
    });
  }
  auto added = workspaces::add_workspace(*r.state, (r.dir / "proj").string(), std::nullopt, "");
  // The loops watch this flag and not the thread's stop request, so it must be cleared before the
  // threads are joined.
  adding = false;
  // Destroying a jthread joins it, so no listing is running when the file is read.
  listers.clear();
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(r.file().size(), 2u);
  EXPECT_NE(primary_of(r.file(), added->entry.id), nullptr);
}

TEST(AddWorkspace, AFailedWriteLeavesTheListAsItWas) {
  testkit::Registry r;
  fs::create_directories(r.dir / "proj");
  storage::testing::set_before_replace_hook([](const fs::path&, const fs::path&) -> Result<void> {
    return fail("disk full");
  });
  auto added = workspaces::add_workspace(*r.state, (r.dir / "proj").string(), std::nullopt, "");
  // Cleared before the first ASSERT, which could otherwise leave the test with the hook still set,
  // and before the second add, which needs a working write.
  storage::testing::set_before_replace_hook(nullptr);
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("disk full"), std::string::npos) << added.error();
  EXPECT_TRUE(r.state->workspaces.empty());
  EXPECT_FALSE(fs::exists(r.state->workspaces_path));
  // A main entry left in memory would be opened by this listing and show up here.
  EXPECT_TRUE(workspaces::list_workspaces(*r.state).empty());

  // The same folder can be added once the disk takes writes again.
  auto again = workspaces::add_workspace(*r.state, (r.dir / "proj").string(), std::nullopt, "");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(r.file().size(), 2u);
}

TEST(AddWorkspace, WorksWithoutADatabase) {
  testkit::TempDir data;
  fs::create_directories(data / "korvanth.db");  // a folder: cannot be opened as a database
  // The Registry constructor normally does this; here the state is built by hand, so the test must
  // do it before git runs.
  testkit::isolate_git_environment();
  AppState state(data.path(), {}, {}, {});
  testkit::RecordingCloud cloud(state);
  auto added = workspaces::add_workspace(state, data.path().string(), std::nullopt, "");
  ASSERT_TRUE(added) << added.error();
  // The main entry and its primary worktree are registered all the same; only the rows and the
  // calls that depend on them are absent.
  EXPECT_EQ(workspaces::list_workspaces(state).size(), 2u);
  EXPECT_TRUE(cloud.calls().empty()) << "no rows, so nothing to sync";
}

TEST(RegisterPrimaryWorktree, NothingForAMainWorkspaceNoLongerRegistered) {
  testkit::Registry r;
  fs::create_directories(r.dir / "gone");
  // The entry is passed in but is not in the map, as when a workspace is removed after its caller
  // copied it. Adding the worktree then would leave it with a parent that does not exist.
  workspaces::register_primary_worktree(
      *r.state, entry("gone", "gone", (r.dir / "gone").string(), WorkspaceKind::Main), "repo_x");
  EXPECT_TRUE(r.state->workspaces.empty());
  EXPECT_FALSE(fs::exists(r.state->workspaces_path));
}

TEST(WorkspaceCommands, LeaveNoChildProcessBehind) {
  testkit::Registry r;
  testkit::GitRepo repo(r.dir / "proj");
  repo.commit("init");
  // Counted after the fixture has run its own git commands, so the difference comes from the calls
  // below alone.
  const int before = child_processes();

  auto added = workspaces::add_workspace(*r.state, repo.path().string(), std::nullopt, "");
  ASSERT_TRUE(added) << added.error();
  const std::string id = added->entry.id;
  workspaces::list_workspaces(*r.state);
  ASSERT_TRUE(workspaces::rename_workspace(*r.state, id, "renamed"));
  ASSERT_TRUE(workspaces::update_workspace_codex_bin(*r.state, id, "codex"));
  ASSERT_TRUE(workspaces::get_repo_setup_key_for_workspace(*r.state, id));
  testkit::EventRecorder recorder;
  // The command leaves a sleep in the background, so the shell can end before its own child does.
  branch_hooks::spawn_repo_branch_setup(recorder.emitter(), id, repo.path(), {{{"sleep 0.1 & echo started"}}});
  // wait_for gives up after ten seconds and answers what it has, so the size must be checked
  // before the processes are counted.
  ASSERT_EQ(recorder.wait_for(2).size(), 2u);

  EXPECT_EQ(child_processes(), before);
}
