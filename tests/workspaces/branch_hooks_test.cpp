/*
 * Covers the branch setup hooks: choosing the key a workspace's setup is stored under, looking the
 * setup up by that key, and running its commands in the worktree. The tests that run commands
 * collect the emitted status events in a recorder, wait for the expected number and compare the
 * payloads with JSON built by a small helper, or read back a file that the command wrote. Most of
 * them isolate the environment first, because the commands run in a login shell that reads files
 * from HOME.
 */
#include <gtest/gtest.h>

#include "workspaces/branch_hooks.h"
#include "registry_fixture.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using json = json_read::json;

namespace {

types::RepoBranchSetup setup_of(std::initializer_list<std::string> commands) {
  types::RepoBranchSetup setup;
  for (const auto& c : commands) setup.on_worktree_create.push_back({c});
  return setup;
}

// An absent detail leaves the key out, while an empty one keeps it: status(c, "error", "") expects
// "detail":"" in the payload, status(c, "running") expects no such key.
json status(std::string command, std::string status, std::optional<std::string> detail = std::nullopt) {
  json payload = {{"command", command}, {"status", status}, {"workspaceId", "wt-1"}};
  if (detail) payload["detail"] = *detail;
  return payload;
}

// A wrong event name fails the test without ending it, and the payload is still returned, so the
// caller's comparison shows the whole sequence.
std::vector<json> payloads(const std::vector<std::pair<std::string, json>>& events) {
  std::vector<json> out;
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "branch-setup/status");
    out.push_back(payload);
  }
  return out;
}

}  // namespace

TEST(BranchSetup, ResolveSetupKey) {
  testkit::TestDb db;
  auto conn = db.connect();
  ASSERT_TRUE(conn.exec(
      "INSERT INTO branches (id, repo_id, workspace_id, root_path, is_deleted, created_at, updated_at) VALUES "
      "('b1', ' repo_1 ', 'live', '', 0, 'now', 'now'),"
      "('b2', '  ', 'blank', '', 0, 'now', 'now'),"
      "('b3', 'repo_gone', 'deleted', '', 1, 'now', 'now'),"
      "('b4', 'repo_gone', 'revived', '', 1, 'now', 'now'),"
      "('b5', 'repo_2', 'revived', '', 0, 'now', 'now')"));
  // An empty file opens as a database without tables, and the other path lies in a folder that
  // does not exist. Both must give the fallback instead of an error.
  testkit::TempDir other;
  testkit::write_file(other / "empty.db", "");
  struct Case {
    fs::path db_path;
    std::string workspace_id, key;
  };
  // A stored key comes back untrimmed, so ' repo_1 ' keeps its blanks, but one made only of blanks
  // counts as absent. "revived" has the deleted row b4 and the live row b5, and only the live one
  // may decide: repo_2.
  for (const auto& [db_path, workspace_id, key] : std::initializer_list<Case>{
           {db.path(), "live", " repo_1 "},
           {db.path(), "blank", "fallback"},
           {db.path(), "deleted", "fallback"},
           {db.path(), "revived", "repo_2"},
           {db.path(), "unknown", "fallback"},
           {other / "empty.db", "live", "fallback"},
           {other / "no-such-dir" / "x.db", "live", "fallback"},
       }) {
    EXPECT_EQ(branch_hooks::resolve_setup_key(db_path, workspace_id, "fallback"), key) << workspace_id;
  }
}

TEST(BranchSetup, LookupNeedsOneNonBlankCommand) {
  const std::map<std::string, types::RepoBranchSetup> setups = {
      {"blank", setup_of({"", "  \t"})},
      {"mixed", setup_of({" ", "make"})},
      {"none", setup_of({})},
  };
  // The setup is returned whole, blank command included; blanks are dropped only when the commands
  // run.
  EXPECT_EQ(branch_hooks::lookup_repo_branch_setup(setups, "mixed"), setup_of({" ", "make"}));
  for (const auto* key : {"blank", "none", "missing"}) {
    EXPECT_EQ(branch_hooks::lookup_repo_branch_setup(setups, key), std::nullopt) << key;
  }
}

TEST(BranchSetup, ReportsEachCommandAndGoesOnAfterAFailure) {
  testkit::isolate_git_environment();  // HOME of the login shell: a temporary folder
  testkit::TempDir worktree;
  testkit::EventRecorder recorder;
  // Three commands give four events: the blank one is skipped silently, and the others report
  // "running" and then a result. " echo ok " is reported trimmed.
  branch_hooks::spawn_repo_branch_setup(recorder.emitter(), "wt-1", worktree.path(),
                                        setup_of({"echo out; exit 1", "   ", " echo ok "}));
  auto events = recorder.wait_for(4);
  EXPECT_EQ(payloads(events), (std::vector<json>{
                                  status("echo out; exit 1", "running"),
                                  status("echo out; exit 1", "error", "out"),
                                  status("echo ok", "running"),
                                  status("echo ok", "success"),
                              }));
  // Stops here if events are missing, since events[1] is read next.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(json_read::compact(events[1].second),
            R"({"command":"echo out; exit 1","detail":"out","status":"error","workspaceId":"wt-1"})");
}

TEST(BranchSetup, FailureDetail) {
  testkit::isolate_git_environment();
  testkit::TempDir worktree;
  struct Case {
    std::string command, detail;
  };
  // The detail is the trimmed stderr, or stdout if stderr is empty, or an empty string if both
  // are. In the last case the shell kills itself, so it ends by a signal without an exit code and
  // must still count as an error.
  for (const auto& [command, detail] : std::initializer_list<Case>{
           {"echo ' to stdout '; echo ' to stderr ' >&2; exit 3", "to stderr"},
           {"echo '  only stdout  '; exit 1", "only stdout"},
           {"exit 2", ""},
           {"kill -9 $$", ""},
       }) {
    testkit::EventRecorder recorder;
    // A failing command does not make the run itself fail; only the events tell of it.
    ASSERT_TRUE(branch_hooks::run_repo_branch_setup(recorder.emitter(), "wt-1", worktree.path(), setup_of({command})));
    EXPECT_EQ(payloads(recorder.wait_for(2)), (std::vector<json>{status(command, "running"),
                                                                 status(command, "error", detail)}));
  }
  EXPECT_EQ(branch_hooks::format_command_failure("o", "\xFF"), "\xEF\xBF\xBD") << "invalid bytes replaced";
}

TEST(BranchSetup, CommandsSeeTheWorkspaceAndRunInTheWorktree) {
  testkit::isolate_git_environment();
  testkit::TempDir worktree;
  // `pwd -P` prints the path with symbolic links resolved, so the expected folder has to be
  // resolved too.
  const std::string folder = fs::canonical(worktree.path()).string();
  auto run = branch_hooks::run_repo_branch_setup(
      {}, "wt-1", folder,
      setup_of({R"sh(printf '%s|%s|%s|%s|%s' "$KORVANTH_WORKSPACE_ID" "$DRAXLIN_WORKSPACE_ID" )sh"
                R"sh("$KORVANTH_WORKSPACE_PATH" "$DRAXLIN_WORKSPACE_PATH" "$(pwd -P)" > env.txt)sh"}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(testkit::read_file(worktree / "env.txt"),
            "wt-1|wt-1|" + folder + "|" + folder + "|" + folder) << "runs without an emitter too";
}

TEST(BranchSetup, RunFailures) {
  testkit::TempDir dir;
  testkit::EventRecorder recorder;
  auto missing = branch_hooks::run_repo_branch_setup(recorder.emitter(), "wt-1", dir / "gone", setup_of({"true"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Worktree path does not exist: " + (dir / "gone").string());

  {
    // The folder is empty, so no shell can be found through PATH until the block ends.
    testkit::ScopedEnv no_shell("PATH", dir.path().string());
    auto no_sh = branch_hooks::run_repo_branch_setup(recorder.emitter(), "wt-1", dir.path(),
                                                     setup_of({"true", "echo never"}));
    ASSERT_FALSE(no_sh);
    EXPECT_EQ(no_sh.error(), "Failed to run command: No such file or directory");
  }
  // One recorder served both runs. The missing folder was refused before any event, and the run
  // without a shell stopped at its first command, so "echo never" was not announced.
  EXPECT_EQ(payloads(recorder.wait_for(1)), (std::vector<json>{status("true", "running")}));
}
