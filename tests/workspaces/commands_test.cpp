// The workspace commands as the page calls them: argument names, answer shapes and error texts.
#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "support/command_page.h"

namespace fs = std::filesystem;
using json = json_read::json;

namespace {

// The bridge is built from r.state, so r has to be declared before it.
struct Page {
  testkit::Registry r;
  testkit::CommandPage bridge{r.state};

  Result<commands::Value> call(const std::string& name, json args) { return bridge.call(name, std::move(args)); }
};

}  // namespace

TEST(WorkspaceCommands, AnswerThePageWithItsArgumentNames) {
  Page page;
  ASSERT_TRUE(page.bridge.registry.problems().empty());
  fs::create_directories(page.r.dir / "proj");
  const std::string folder = fs::canonical(page.r.dir / "proj").string();

  // githubId is empty but present: leaving the key out is an error, as the last cases show.
  auto added = page.call("add_workspace", {{"path", folder}, {"codex_bin", nullptr}, {"githubId", ""},
                                           {"projectId", nullptr}});
  ASSERT_TRUE(added) << added.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : added->items()) keys.push_back(key);
  // The order counts as well as the names, and it is not alphabetical, so the answer must keep its
  // keys in the order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "githubId", "name", "path", "connected", "codex_bin", "kind",
                                            "parentId", "worktree", "settings", "indexStatus", "lastIndexJobId",
                                            "lastIndexedAt", "lastIndexError"}));
  EXPECT_EQ((*added)["path"], folder);
  EXPECT_EQ((*added)["connected"], false);
  const std::string id = (*added)["id"];

  auto listed = page.call("list_workspaces", {{"projectId", nullptr}});
  ASSERT_TRUE(listed) << listed.error();
  // The single add leaves two entries in the list, not just the one that was returned.
  EXPECT_EQ(listed->size(), 2u);

  // Connecting answers null even for an unknown id and starts no agent session.
  EXPECT_EQ(page.call("connect_workspace", {{"id", "anything"}}), commands::Value(nullptr));
  EXPECT_TRUE(agents::runtime(*page.r.state).sessions.empty());

  auto renamed = page.call("rename_workspace", {{"id", id}, {"name", " New "}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["name"], "New");

  // An empty string is stored as given, while a call without codex_bin resets the value to null.
  // The two must stay distinct.
  auto set_bin = page.call("update_workspace_codex_bin", {{"id", id}, {"codex_bin", ""}});
  ASSERT_TRUE(set_bin) << set_bin.error();
  EXPECT_EQ((*set_bin)["codex_bin"], "");
  auto cleared = page.call("update_workspace_codex_bin", {{"id", id}});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE((*cleared)["codex_bin"].is_null());

  auto key = page.call("get_repo_setup_key_for_workspace", {{"workspaceId", id}});
  ASSERT_TRUE(key) << key.error();
  // The key the page receives has to equal the repo id stored in the workspace's branch row.
  EXPECT_EQ(*key, commands::Value(page.r.branch_repo_id(id)));

  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // The first case fails while the arguments are read, and its text names both the argument and
  // the command. The other two have complete arguments and fail on the unknown id.
  for (const auto& [command, args, error] : std::initializer_list<Case>{
           {"add_workspace", {{"path", folder}},
            "invalid args `githubId` for command `add_workspace`: command add_workspace missing required key githubId"},
           {"rename_workspace", {{"id", "nope"}, {"name", "x"}}, "workspace not found"},
           {"get_repo_setup_key_for_workspace", {{"workspaceId", "nope"}}, "workspace not found"},
       }) {
    auto result = page.call(command, args);
    ASSERT_FALSE(result) << command;
    EXPECT_EQ(result.error(), error);
  }
}
