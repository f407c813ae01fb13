// Workspace and worktree methods through the daemon, over real git repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "daemon_client.h"
#include "db/db.h"
#include "support/fake_app_server.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace daemon_test {
namespace {

namespace fs = std::filesystem;

// Checks that the daemon's answers, its workspaces.json and the state of git agree after
// workspaces and worktrees are added, renamed and removed. Every test begins with a repository
// holding one commit, a daemon with an empty workspace list and one authenticated client. A main
// entry is tied to its worktree entries by parentId, and one of these is the primary, which stands
// for the repository's own checkout. Tests that need prepared state write it into a separate data
// folder and start a second daemon there.
class DaemonWorkspaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the repository and the daemon are made, so that it is in force for the git
    // commands of both.
    testkit::isolate_git_environment();
    repo_ = std::make_unique<testkit::GitRepo>(scratch_ / "myrepo");
    repo_->write("a.txt", "a\n");
    repo_->commit_all("first");
    daemon_ = std::make_unique<Daemon>();
    client_ = Client::authenticated(*daemon_);
  }

  // Adds the repository as a main workspace; answers its id.
  std::string add_main(const json& extra = json::object()) {
    json params = {{"path", repo_->path().string()}, {"github_id", "gh-1"}};
    // Keys in extra are added to the defaults or replace them, as when a test passes its own
    // codex_bin.
    params.update(extra);
    const json info = client_->result_of("add_workspace", params);
    return info.value("id", "");
  }

  // Parses the file anew on each call, so tests see what is on disk and not what the daemon holds
  // in memory. It needs an earlier change, since the file does not exist before the first one.
  json stored_entries() { return json::parse(testkit::read_file(daemon_->data_dir() / "workspaces.json")); }

  json stored_entry(const std::string& id) {
    for (const json& entry : stored_entries()) {
      if (entry["id"] == id) return entry;
    }
    // A null value stands for "no such entry"; tests compare with json() to check that an entry is
    // gone or still there.
    return json();
  }

  // The last part is the name of the main workspace, which comes from the repository folder.
  fs::path worktree_base() const { return daemon_->home() / "korvanth" / "worktrees" / "myrepo"; }

  std::string worktree_list() { return repo_->git({"worktree", "list", "--porcelain"}); }

  // Declared first and so destroyed last, after the client, the daemon and the repository that
  // lives in it.
  testkit::TempDir scratch_;
  std::unique_ptr<testkit::GitRepo> repo_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Client> client_;
};

TEST_F(DaemonWorkspaces, AddWorkspaceStoresTheMainEntryAndItsPrimaryWorktree) {
  EXPECT_EQ(client_->result_of("list_workspaces"), json::array());
  // Listing an empty set must not create the file.
  EXPECT_FALSE(fs::exists(daemon_->data_dir() / "workspaces.json"));

  // Three inputs at the edge: the trailing slash does not spoil the name, an empty github_id is
  // accepted although a missing one is an error, and a codex_bin of the wrong type becomes null
  // instead of failing the request.
  const json info =
      client_->result_of("add_workspace", {{"path", repo_->path().string() + "/"}, {"github_id", ""}, {"codex_bin", 3}});
  EXPECT_EQ(info["name"], "myrepo");
  EXPECT_EQ(info["kind"], "main");
  EXPECT_EQ(info["connected"], false);
  EXPECT_EQ(info["githubId"], "");
  EXPECT_EQ(info["codex_bin"], nullptr);
  EXPECT_EQ(info["indexStatus"], "never");

  const json stored = stored_entries();
  ASSERT_EQ(stored.size(), 2u);
  // The order of the two stored entries is not relied on, so the primary is whichever one is not
  // the main entry.
  const json primary = stored[0]["id"] == info["id"] ? stored[1] : stored[0];
  EXPECT_EQ(primary["parentId"], info["id"]);
  EXPECT_EQ(primary["worktree"], json({{"branch", "main"}, {"isPrimary", true}}));
  // The path is stored as it was given, with its slash.
  EXPECT_EQ(primary["path"], repo_->path().string() + "/");

  EXPECT_EQ(client_->error_of("add_workspace", {{"path", "/x"}}), "missing or invalid `github_id`");
  // The root path has no last part to take a name from, so a fixed name is used.
  EXPECT_EQ(client_->result_of("add_workspace", {{"path", "/"}, {"github_id", "g"}})["name"], "Workspace");
}

TEST_F(DaemonWorkspaces, ListRestoresALostPrimaryWorktreeAndSortsByOrderThenName) {
  const std::string id = add_main();
  EXPECT_EQ(client_->result_of("list_workspaces").size(), 2u);
  for (const auto& [name, order] : std::vector<std::pair<std::string, json>>{
           {"alpha", nullptr}, {"Alpha", nullptr}, {"zero", 0}, {"two", 2}}) {
    // These folders do not exist; adding a workspace does not require one.
    const json added = client_->result_of("add_workspace", {{"path", "/nowhere/" + name}, {"github_id", "g"}});
    client_->result_of("update_workspace_settings", {{"id", added["id"]}, {"settings", {{"sortOrder", order}}}});
  }
  std::vector<std::string> mains;
  for (const json& info : client_->result_of("list_workspaces")) {
    if (info["kind"] == "main") mains.push_back(info["name"]);
  }
  // Entries with an order come first, 0 before 2, and those with null follow by name. "Alpha"
  // precedes "alpha" although it was added later, so the order of adding does not decide.
  EXPECT_EQ(mains, (std::vector<std::string>{"zero", "two", "Alpha", "alpha", "myrepo"}));

  // Restart with the primary entry of the repository gone from the file.
  json kept = json::array();
  for (const json& entry : stored_entries()) {
    // Drops just the primary of the real repository, as it is the only entry with this parentId;
    // the other primaries stay.
    if (!(entry["parentId"] == id)) kept.push_back(entry);
  }
  // The first daemon is still running on its own data folder, so the second one gets another.
  const fs::path data = scratch_ / "restarted";
  Daemon::write_workspaces(data, kept);
  Daemon restarted({.extra_args = {"--data-dir", data.string()}});
  auto client = Client::authenticated(restarted);
  int primaries = 0;
  for (const json& info : client->result_of("list_workspaces")) primaries += info["parentId"] == id;
  EXPECT_EQ(primaries, 1);
  // Listing also saves what it restored. Five mains with their primaries make 10 entries, so kept
  // holds 9 and the file must be back at 10.
  EXPECT_EQ(json::parse(testkit::read_file(data / "workspaces.json")).size(), kept.size() + 1);
}

TEST_F(DaemonWorkspaces, AMainRemovedWhileTheListRestoresPrimariesLeavesNoOrphan) {
  // Main entries without primary worktrees, all on the real repository, so that restoring each asks git.
  constexpr int kMains = 24;
  std::vector<std::string> ids;
  // Adding the same path again makes a new entry each time, which yields 24 ids for one
  // repository.
  for (int i = 0; i < kMains; ++i) ids.push_back(add_main());
  json mains = json::array();
  for (const json& entry : stored_entries()) {
    if (entry["kind"] == "main") mains.push_back(entry);
  }
  const fs::path data = scratch_ / "restarted";
  Daemon::write_workspaces(data, mains);
  Daemon restarted({.extra_args = {"--data-dir", data.string()}});
  auto lister = Client::authenticated(restarted);
  auto remover = Client::authenticated(restarted);

  // The list restores in id order while the mains go in the opposite order, so most of them are removed
  // after the list took them up and before it stores their primary.
  std::ranges::sort(ids, std::greater<>());
  // Only sends the request and does not wait, so that the removals below run while the list is
  // still being built.
  lister->send(json{{"id", 1}, {"method", "list_workspaces"}, {"params", nullptr}});
  for (const auto& id : ids) remover->result_of("remove_workspace", {{"id", id}});
  // The answer is read only after all removals, so the list request has finished too before
  // anything is checked.
  EXPECT_TRUE(lister->read_line(20s));

  // Every main is gone, so whatever is left is a primary worktree without its main workspace.
  auto left_ids = [](const json& entries) {
    std::vector<std::string> ids;
    for (const json& entry : entries) ids.push_back(entry.value("id", ""));
    return ids;
  };
  // Compares ids instead of counts, so that a failure names the orphans. The daemon's own list and
  // the file are checked separately, because either could keep an entry the other has lost.
  EXPECT_EQ(left_ids(remover->result_of("list_workspaces")), std::vector<std::string>{});
  EXPECT_EQ(left_ids(json::parse(testkit::read_file(data / "workspaces.json"))), std::vector<std::string>{});
}

TEST_F(DaemonWorkspaces, ChangesFromManyClientsAtOnceAllReachTheFile) {
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Client::authenticated(*daemon_));
  for (int i = 0; i < kClients; ++i) {
    // All requests go out before any answer is read, which lets them overlap. Each connection has
    // its own numbering, so all can use id 1.
    clients[i]->send(json{{"id", 1},
                          {"method", "add_workspace"},
                          {"params", {{"path", "/nowhere/w" + std::to_string(i)}, {"github_id", "g"}}}});
  }
  for (auto& client : clients) EXPECT_TRUE(client->read_line(20s));
  // Eight mains with their primaries make 16 entries. If one change were written from a stale copy
  // of the list, it would erase another and the count would be lower.
  EXPECT_EQ(stored_entries().size(), 2u * kClients) << "each main entry with its primary worktree";
  EXPECT_EQ(client_->result_of("list_workspaces").size(), 2u * kClients);
}

TEST_F(DaemonWorkspaces, SettingsAndCodexBinUpdatesAreStored) {
  const std::string id = add_main();
  const json updated = client_->result_of(
      "update_workspace_settings", {{"id", id}, {"settings", {{"sidebarCollapsed", true}, {"agentProvider", "claude"}}}});
  EXPECT_EQ(updated["settings"]["agentProvider"], "claude");
  EXPECT_EQ(stored_entry(id)["settings"]["sidebarCollapsed"], true);
  // Settings are replaced as a whole: with an empty object agentProvider falls from "claude" back
  // to "codex", and sidebarCollapsed to false.
  EXPECT_EQ(client_->result_of("update_workspace_settings", {{"id", id}, {"settings", json::object()}})["settings"],
            json({{"agentProvider", "codex"}, {"gitRoot", nullptr}, {"sidebarCollapsed", false}, {"sortOrder", nullptr}}));
  EXPECT_NE(client_->error_of("update_workspace_settings", {{"id", id}}), "");
  EXPECT_NE(client_->error_of("update_workspace_settings", {{"id", id}, {"settings", {{"agentProvider", "x"}}}}), "");
  EXPECT_EQ(client_->error_of("update_workspace_settings", {{"id", "nope"}, {"settings", json::object()}}),
            "workspace not found");

  EXPECT_EQ(client_->result_of("update_workspace_codex_bin", {{"id", id}, {"codex_bin", "/opt/c"}})["codex_bin"],
            "/opt/c");
  EXPECT_EQ(stored_entry(id)["codex_bin"], "/opt/c");
  // A value that is not a string clears the stored path instead of being refused.
  EXPECT_EQ(client_->result_of("update_workspace_codex_bin", {{"id", id}, {"codex_bin", 5}})["codex_bin"], nullptr);
  // The unknown id is what gets reported, even though codex_bin is missing as well.
  EXPECT_EQ(client_->error_of("update_workspace_codex_bin", {{"id", "nope"}}), "workspace not found");
}

TEST_F(DaemonWorkspaces, AddWorktreeNamesTheFolderAfterTheWholeBranchAndTracksRemoteBranches) {
  auto origin = testkit::GitRepo::bare(scratch_ / "origin.git");
  repo_->git({"remote", "add", "origin", origin.path().string()});
  repo_->git({"push", "-q", "origin", "main"});
  // Creates x, pushes it and deletes it locally, so that it remains only on the remote and as the
  // tracking ref origin/x.
  repo_->git({"branch", "x"});
  repo_->git({"push", "-q", "origin", "x"});
  repo_->git({"branch", "-D", "x"});
  // Moves the local main one commit past origin/x. Without this, a worktree wrongly started from
  // main would have the same commit as one started from origin/x, and the check below could not
  // tell them apart.
  repo_->write("b.txt", "b\n");
  repo_->commit_all("second, not pushed");
  const std::string id = add_main();

  // The spaces around the branch are trimmed. The slash is kept in the branch name but becomes a
  // dash in the folder name.
  const json login = client_->result_of("add_worktree", {{"parentId", id}, {"branch", " feature/login "}});
  EXPECT_EQ(login["path"], (worktree_base() / "feature-login").string());
  EXPECT_EQ(login["worktree"], json({{"branch", "feature/login"}, {"isPrimary", false}}));
  EXPECT_EQ(login["parentId"], id);
  // Another branch that maps to the same folder name. The folder gets the suffix -2, while the
  // branch keeps its exact name, as the git listing below shows.
  const json similar = client_->result_of("add_worktree", {{"parentId", id}, {"branch", "feature-login"}});
  EXPECT_EQ(similar["path"], (worktree_base() / "feature-login-2").string());
  const std::string list = worktree_list();
  // The newline is needed in the search, because the path ending in feature-login is also the
  // start of the one ending in feature-login-2.
  EXPECT_NE(list.find("worktree " + (worktree_base() / "feature-login").string() + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find("branch refs/heads/feature-login\n"), std::string::npos) << list;

  // A branch known only from the remote is checked out at the remote's commit and set to track it.
  client_->result_of("add_worktree", {{"parentId", id}, {"branch", "x"}});
  EXPECT_EQ(repo_->git({"rev-parse", "x"}), repo_->git({"rev-parse", "origin/x"}));
  EXPECT_EQ(repo_->git({"rev-parse", "--abbrev-ref", "x@{upstream}"}), "origin/x");
  // The main entry, its primary and three added worktrees.
  EXPECT_EQ(stored_entries().size(), 5u);

  struct Case {
    json params;
    std::string error;
  };
  // The name "--force" must be refused before it reaches git, which would take it for an option.
  // The fourth case uses a worktree as parent; only a main workspace can have worktrees.
  const std::vector<Case> cases = {
      {{{"parentId", id}, {"branch", "  "}}, "Branch name is required."},
      {{{"parentId", id}, {"branch", "--force"}}, "\"--force\" is not a valid branch name."},
      {{{"parentId", "nope"}, {"branch", "b"}}, "parent workspace not found"},
      {{{"parentId", login["id"]}, {"branch", "b"}}, "Cannot create a worktree from another worktree."},
      {{{"parentId", id}}, "missing or invalid `branch`"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_->error_of("add_worktree", c.params), c.error);
  EXPECT_EQ(stored_entries().size(), 5u);
}

TEST_F(DaemonWorkspaces, TakesOverALegacyDatabaseWithWhatOnlyItsLogHolds) {
  const fs::path data = scratch_ / "legacy";
  fs::create_directories(data);
  auto writer = db::Connection::open(scratch_ / "source.db");
  ASSERT_TRUE(writer) << writer.error();
  // With automatic checkpoints off, the table and its row stay in the log file and are not copied
  // into the main database file.
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA wal_autocheckpoint = 0", "CREATE TABLE t (v TEXT)",
                          "INSERT INTO t VALUES ('only in the log')"}) {
    ASSERT_TRUE(writer->exec(sql)) << sql;
  }
  // Copied while the writer is still open, as after a crash of the old program.
  fs::copy_file(scratch_ / "source.db", data / "draxlin.db");
  // Both files are needed, since the row is only in the log. Had the writer been closed first,
  // SQLite would have moved the log's content into the database and removed the log.
  fs::copy_file(scratch_ / "source.db-wal", data / "draxlin.db-wal");

  Daemon restarted({.extra_args = {"--data-dir", data.string()}});
  auto client = Client::authenticated(restarted);
  const json main = client->result_of("add_workspace", {{"path", repo_->path().string()}, {"github_id", "g"}});
  client->result_of("add_worktree", {{"parentId", main["id"]}, {"branch", "feature"}});

  ASSERT_TRUE(fs::exists(data / "korvanth.db"));
  EXPECT_FALSE(fs::exists(data / "draxlin.db"));
  auto moved = db::Connection::open(data / "korvanth.db");
  ASSERT_TRUE(moved) << moved.error();
  // The outer result tells whether the query itself succeeded; value_or then covers an answer
  // without a value, which fails the comparison instead of being read.
  auto kept = moved->query_text("SELECT v FROM t");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->value_or(""), "only in the log");
}

TEST_F(DaemonWorkspaces, RemoveWorktreeDeletesTheCheckoutButNeverThePrimary) {
  const std::string id = add_main();
  const json worktree = client_->result_of("add_worktree", {{"parentId", id}, {"branch", "gone"}});
  EXPECT_EQ(client_->result_of("remove_worktree", {{"id", worktree["id"]}}), json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(worktree["path"].get<std::string>()));
  // Git puts two spaces before a branch that is checked out nowhere and a plus sign before one
  // used by another worktree, so this text also shows that git no longer counts the worktree.
  EXPECT_EQ(repo_->git({"branch", "--list", "gone"}), "  gone") << "the branch stays";
  EXPECT_EQ(stored_entry(worktree["id"]), json());

  std::string primary_id;
  for (const json& entry : stored_entries()) {
    // The added worktree's entry is already gone, so the only child left is the primary.
    if (entry["parentId"] == id) primary_id = entry["id"];
  }
  EXPECT_EQ(client_->error_of("remove_worktree", {{"id", primary_id}}), "Cannot remove the primary branch.");
  EXPECT_EQ(client_->error_of("remove_worktree", {{"id", id}}), "Not a worktree workspace.");
  EXPECT_EQ(client_->error_of("remove_worktree", {{"id", "nope"}}), "workspace not found");
  EXPECT_TRUE(fs::exists(repo_->path() / "a.txt"));
}

TEST_F(DaemonWorkspaces, RemoveWorkspaceKeepsTheMainEntryWhenAWorktreeCannotGo) {
  const std::string id = add_main();
  const json locked = client_->result_of("add_worktree", {{"parentId", id}, {"branch", "locked"}});
  const json free = client_->result_of("add_worktree", {{"parentId", id}, {"branch", "free"}});
  // Git refuses to remove a locked worktree, which gives a removal that fails for one child and
  // works for the other.
  repo_->git({"worktree", "lock", locked["path"].get<std::string>()});
  EXPECT_EQ(client_->error_of("remove_workspace", {{"id", locked["id"]}}), "Use remove_worktree for worktree agents.");

  const std::string error = client_->error_of("remove_workspace", {{"id", id}});
  // The message has a heading and then a line with the id and reason of the worktree that stayed.
  // Only the text up to the reason is compared, as the reason itself may vary.
  EXPECT_EQ(error.rfind("Failed to remove one or more worktrees; parent workspace was not removed.\n- " +
                            locked["id"].get<std::string>() + ": ",
                        0),
            0u)
      << error;
  // The failure is not rolled back: the free worktree stays removed, while the main entry remains
  // so that the locked one still has its parent and the removal can be repeated.
  EXPECT_NE(stored_entry(id), json());
  EXPECT_NE(stored_entry(locked["id"]), json());
  EXPECT_EQ(stored_entry(free["id"]), json());
  EXPECT_FALSE(fs::exists(free["path"].get<std::string>()));

  repo_->git({"worktree", "unlock", locked["path"].get<std::string>()});
  EXPECT_EQ(client_->result_of("remove_workspace", {{"id", id}}), json({{"ok", true}}));
  // The second attempt also takes the primary entry away with its main, although remove_worktree
  // refuses to remove a primary.
  EXPECT_EQ(stored_entries(), json::array());
  EXPECT_TRUE(fs::exists(repo_->path() / "a.txt")) << "the repository's own checkout stays";
  EXPECT_EQ(client_->error_of("remove_workspace", {{"id", id}}), "workspace not found");
}

TEST_F(DaemonWorkspaces, RenameMovesBranchAndFolderAndRestartsTheAgentThere) {
  testkit::FakeAppServer fake(R"({"startup": [{"sendEnv": "HOME"}]})");
  // The fake server is set on the main workspace only; the worktree added below is connected
  // without naming one and still starts it.
  const std::string id = add_main({{"codex_bin", fake.executable().string()}});
  const json worktree = client_->result_of("add_worktree", {{"parentId", id}, {"branch", "feat-old"}});
  const std::string wt = worktree["id"];
  ASSERT_EQ(client_->result_of("connect_workspace", {{"id", wt}}), json({{"ok", true}}));
  // Makes a filter for notifications that accepts only the fake server's report from the given
  // folder. The method is tested first, so messages of other kinds are passed over before their
  // params are looked at.
  auto in_folder = [&](const fs::path& folder) {
    return [folder](const json& note) {
      const json& message = note["params"]["message"];
      return message.value("method", "") == "fake/env" && message["params"]["cwd"] == folder.string();
    };
  };
  ASSERT_TRUE(client_->next_notification("app-server-event", in_folder(worktree_base() / "feat-old")));

  EXPECT_EQ(client_->error_of("rename_worktree", {{"id", wt}, {"branch", " feat-old "}}), "Branch name is unchanged.");
  // Takes the wanted name in advance, so the rename has to fall back to feat/new-2, and the folder
  // follows with feat-new-2.
  repo_->git({"branch", "feat/new"});
  const json renamed = client_->result_of("rename_worktree", {{"id", wt}, {"branch", "feat/new"}});
  EXPECT_EQ(renamed["name"], "feat/new-2");
  EXPECT_EQ(renamed["path"], (worktree_base() / "feat-new-2").string());
  EXPECT_EQ(renamed["connected"], true);
  // A report from the new folder can come only from a server started there, so this proves a
  // restart and not just a connection that was kept.
  EXPECT_TRUE(client_->next_notification("app-server-event", in_folder(worktree_base() / "feat-new-2")));
  EXPECT_EQ(repo_->git({"branch", "--list", "feat-old"}), "");
  EXPECT_EQ(stored_entry(wt)["worktree"]["branch"], "feat/new-2");

  std::string primary_id;
  for (const json& entry : stored_entries()) {
    // The renamed worktree is a child of the same main, so parentId alone would not single out the
    // primary.
    if (entry["parentId"] == id && entry["worktree"]["isPrimary"] == true) primary_id = entry["id"];
  }
  EXPECT_EQ(client_->error_of("rename_worktree", {{"id", primary_id}, {"branch", "x"}}),
            "Cannot rename the primary branch.");
  EXPECT_EQ(client_->error_of("rename_worktree", {{"id", id}, {"branch", "x"}}), "Not a worktree workspace.");
  EXPECT_EQ(client_->error_of("rename_worktree", {{"id", wt}, {"branch", "-bad"}}).empty(), false);
  // The refused names left the entry as the successful rename had stored it.
  EXPECT_EQ(stored_entry(wt)["worktree"]["branch"], "feat/new-2");
}

TEST_F(DaemonWorkspaces, UpstreamRenamePushesTheNewNameAndRefusesOneTheRemoteHas) {
  // The remote repository exists from here on but is not registered until later, so the missing
  // remote can be tested first.
  auto origin = testkit::GitRepo::bare(scratch_ / "origin.git");
  const std::string id = add_main();
  const json worktree = client_->result_of("add_worktree", {{"parentId", id}, {"branch", "old"}});
  const std::string wt = worktree["id"];
  // The new name must already exist as a local branch: the local rename comes first and the
  // upstream rename follows it.
  EXPECT_EQ(client_->error_of("rename_worktree_upstream", {{"id", wt}, {"oldBranch", "old"}, {"newBranch", "new"}}),
            "Local branch not found.");
  client_->result_of("rename_worktree", {{"id", wt}, {"branch", "new"}});
  EXPECT_EQ(client_->error_of("rename_worktree_upstream", {{"id", wt}, {"oldBranch", "old"}, {"newBranch", "new"}}),
            "No git remote configured for this worktree.");

  repo_->git({"remote", "add", "origin", origin.path().string()});
  // Puts both names on the remote at the commit of main, so one remembered hash serves for both
  // checks below.
  repo_->git({"push", "-q", "origin", "main:old", "main:new"});
  const std::string remote_new = origin.git({"rev-parse", "new"});
  EXPECT_EQ(client_->error_of("rename_worktree_upstream", {{"id", wt}, {"oldBranch", "old"}, {"newBranch", "new"}}),
            "Remote branch already exists.");
  // The refusal must come before any change on the remote: new still has its commit and old has
  // not been deleted.
  EXPECT_EQ(origin.git({"rev-parse", "new"}), remote_new);
  EXPECT_EQ(origin.git({"rev-parse", "old"}), remote_new) << "nothing was deleted";

  // Frees the name on the remote, so that the same rename can now succeed.
  origin.git({"branch", "-D", "new"});
  EXPECT_EQ(client_->result_of("rename_worktree_upstream",
                               {{"id", wt}, {"oldBranch", " old "}, {"newBranch", "new"}}),
            json({{"ok", true}}));
  // Here the command is expected to fail, so the exit code is examined: rev-parse --verify returns
  // an error for a name that does not exist.
  EXPECT_EQ(origin.try_git({"rev-parse", "--verify", "old"}).exit_code == 0, false) << "the old name is gone";
  // The tracking setting is visible from the main checkout because all worktrees of a repository
  // share its branches and configuration.
  EXPECT_EQ(repo_->git({"rev-parse", "--abbrev-ref", "new@{upstream}"}), "origin/new");
  // Names are compared after trimming, so "a" and " a" count as the same.
  EXPECT_EQ(client_->error_of("rename_worktree_upstream", {{"id", wt}, {"oldBranch", "a"}, {"newBranch", " a"}}),
            "Branch name is unchanged.");
  EXPECT_EQ(client_->error_of("rename_worktree_upstream", {{"id", wt}, {"oldBranch", ""}, {"newBranch", "a"}}),
            "Branch name is required.");
}

}  // namespace
}  // namespace daemon_test
