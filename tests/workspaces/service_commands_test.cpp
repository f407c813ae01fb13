// The service commands as the page reaches them: through the real bridge and dispatcher, with the
// program's registry, its event sink and the event socket.
#include <gtest/gtest.h>

#include <thread>

#include "agents/sidecar.h"
#include "shell/lib.h"
#include "services_fixture.h"
#include "support/bridge_harness.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh state, registry and bridge. The app handle ties the state to the event
// sink, so a command that changes the state through the bridge works on the same object that the
// test fills through fixture_.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = {fixture_.state, std::make_shared<event_sink::WebviewEventSink>()};
    commands::Registry registry = lib::build_registry();
    // Has to be checked before the registry is moved into the harness. A fatal failure in SetUp
    // makes gtest skip the test body, so no test goes on to use a null bridge_.
    ASSERT_TRUE(registry.problems().empty());
    bridge_ = std::make_unique<testkit::BridgeHarness>(app_, std::move(registry));
  }
  // Destroys the bridge while the state, the SHELL override and the app handle it was built with
  // still exist.
  void TearDown() override { bridge_.reset(); }

  bridge_client::HttpAnswer call(const std::string& command, const std::string& body) {
    return bridge_->call(command, body);
  }

  services_test::StateFixture fixture_;
  // Terminals start the program named by SHELL; fixing it keeps the tests independent of the login
  // shell of whoever runs them.
  testkit::ScopedEnv shell_{"SHELL", "/bin/sh"};
  api::AppHandle app_;
  std::unique_ptr<testkit::BridgeHarness> bridge_;
};

TEST_F(ServiceCommands, TerminalOutputReachesTheEventSocket) {
  fixture_.add_main("ws", fixture_.data.path());
  bridge_client::EventClient events(bridge_->port(), {bridge_->events_target()});
  ASSERT_TRUE(events.connected) << events.error;
  // The client's own connected flag is not enough: waiting until the bridge counts one client as
  // well ensures that the first output of the terminal has a receiver.
  ASSERT_TRUE(bridge_->wait_for_event_clients(1));

  auto opened = call("terminal_open", R"({"workspaceId":"ws","terminalId":"t","cols":90,"rows":33})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, R"({"id":"t"})");
  // In the raw string \n is a JSON escape. It turns into a real newline when the body is parsed,
  // and that newline makes the shell run the line.
  ASSERT_EQ(call("terminal_write", R"({"workspaceId":"ws","terminalId":"t","data":"stty size\n"})").body, "null");

  std::string seen;
  // Output may be split anywhere between frames, so the pieces are joined before searching. stty
  // prints rows before columns, hence "33 90" for a terminal opened with cols 90 and rows 33. If
  // the frames stop first, the check after the loop fails and shows what did arrive.
  for (auto frame = events.next(); frame && seen.find("33 90") == std::string::npos; frame = events.next()) {
    auto parsed = nlohmann::json::parse(*frame);
    ASSERT_EQ(parsed["event"], "terminal-output");
    EXPECT_EQ(parsed["payload"]["workspaceId"], "ws");
    EXPECT_EQ(parsed["payload"]["terminalId"], "t");
    seen += parsed["payload"]["data"].get<std::string>();
  }
  EXPECT_NE(seen.find("33 90"), std::string::npos) << seen;
  EXPECT_EQ(call("terminal_close", R"({"workspaceId":"ws","terminalId":"t"})").body, "null");
  // The first close removed the session, so a second one is an error and not a silent success.
  EXPECT_EQ(call("terminal_close", R"({"workspaceId":"ws","terminalId":"t"})").body, "Terminal session not found");
}

TEST_F(ServiceCommands, ArgumentsAreCheckedBeforeTheBodiesRun) {
  struct Case {
    std::string command, body, answer;
  };
  // 65536 is one above the largest u16, 65535. No workspace is registered and the scratchpad is
  // off in this test, so a body that ran would answer with a different error from the ones
  // expected.
  for (const auto& c : std::vector<Case>{
           {"terminal_open", R"({"workspaceId":"ws","terminalId":"t","cols":65536,"rows":1})",
            "invalid args `cols` for command `terminal_open`: invalid value: integer `65536`, expected u16"},
           {"terminal_resize", R"({"workspaceId":"ws","terminalId":"t","cols":1,"rows":-1})",
            "invalid args `rows` for command `terminal_resize`: invalid value: integer `-1`, expected u16"},
           {"scratchpad_write", R"({"branchId":"br_x"})",
            "invalid args `content` for command `scratchpad_write`: command scratchpad_write missing required key "
            "content"},
           {"add_clone", R"({"sourceWorkspaceId":"a","copyName":"b"})",
            "invalid args `copiesFolder` for command `add_clone`: command add_clone missing required key copiesFolder"},
       }) {
    auto answer = call(c.command, c.body);
    EXPECT_EQ(answer.status, 400) << c.command;
    EXPECT_EQ(answer.body, c.answer) << c.command;
  }
}

TEST_F(ServiceCommands, EveryServiceCommandIsRegistered) {
  fixture_.add_main("ws", fixture_.data.path());
  testkit::write_file(fixture_.data / "note.txt", "hello");
  struct Case {
    std::string command, body, answer;
  };
  // The answers come from the commands' own bodies, which shows that each name leads to its
  // function. Apart from the file read these are refusals, so no application is launched and no
  // clone is made. In the add_clone case the blank name is reported although the source is unknown
  // too.
  for (const auto& c : std::vector<Case>{
           {"read_workspace_file", R"({"workspaceId":"ws","path":"note.txt"})",
            R"({"content":"hello","path":"note.txt"})"},
           {"list_workspace_files", R"({"workspaceId":"missing"})", "workspace not found"},
           {"open_workspace_in", R"({"path":"/tmp","app":"Xcode"})", "Failed to open app: unknown application \"Xcode\""},
           {"scratchpad_read", R"({"branchId":"br_x"})", "Scratchpad beta feature is disabled."},
           {"scratchpad_write", R"({"branchId":"br_x","content":""})", "Scratchpad beta feature is disabled."},
           {"scratchpad_resolve_branch", R"({"workspaceId":"ws"})", "Scratchpad beta feature is disabled."},
           {"apply_worktree_changes", R"({"workspaceId":"ws"})", "Not a worktree workspace."},
           {"add_clone", R"({"sourceWorkspaceId":"nope","copyName":" ","copiesFolder":"/tmp"})",
            "Copy name is required."},
           {"terminal_resize", R"({"workspaceId":"ws","terminalId":"t","cols":1,"rows":1})",
            "Terminal session not found"},
       }) {
    EXPECT_EQ(call(c.command, c.body).body, c.answer) << c.command;
  }
}

TEST_F(ServiceCommands, CloneIsOpenedWithItsOwnPrimaryWorktree) {
  testkit::GitRepo source(fixture_.data / "source");
  source.write("a.txt", "a\n");
  source.commit_all("first");
  fixture_.add_main("src", source.path());

  // The copies folder does not exist yet; the test leaves creating it to the command.
  auto cloned = call("add_clone", nlohmann::json{{"sourceWorkspaceId", "src"},
                                                 {"copyName", "Copy"},
                                                 {"copiesFolder", (fixture_.data / "copies").string()}}
                                      .dump());
  ASSERT_EQ(cloned.status, 200) << cloned.body;
  const auto copy = nlohmann::json::parse(cloned.body);
  EXPECT_EQ(copy["connected"], false);
  EXPECT_EQ(copy["kind"], "main");

  auto listed = call("list_workspaces", "{}");
  ASSERT_EQ(listed.status, 200) << listed.body;
  int primaries_of_copy = 0;
  for (const auto& entry : nlohmann::json::parse(listed.body)) {
    // The parentId comparison has to come first: indexing a const JSON value that is not an object
    // throws, and an entry need not have a worktree object.
    if (entry["parentId"] == copy["id"] && entry["worktree"]["isPrimary"] == true) {
      ++primaries_of_copy;
      EXPECT_EQ(entry["worktree"]["branch"], "main");
      // The primary worktree is the clone's own checkout, so it is a second entry with the same
      // path, not another folder.
      EXPECT_EQ(entry["path"], copy["path"]);
    }
  }
  EXPECT_EQ(primaries_of_copy, 1) << listed.body;
}

TEST_F(ServiceCommands, ImageArgumentIsReadFromTheRequestText) {
  std::string body = R"({"mimeType":"image/gif","originalFilename":"anim.gif","imageData":[)";
  for (int i = 0; i < 300000; ++i) body += std::to_string(i % 256) + ",";
  // The loop leaves a comma after the last number; replacing it with the closing bracket makes the
  // array valid JSON.
  body.back() = ']';
  body += "}";
  auto saved = call("save_image_to_cache", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string path = nlohmann::json::parse(saved.body).get<std::string>();
  // The file goes into the state's data directory, and the original name is kept as the end of the
  // stored one.
  EXPECT_TRUE(path.starts_with((fixture_.data / "composer_images").string())) << path;
  EXPECT_TRUE(path.ends_with("_anim.gif")) << path;
  const std::string stored = testkit::read_file(path);
  ASSERT_EQ(stored.size(), 300000u);
  // Element i was sent as i % 256, so index 257 must hold 1. Looking beyond 255 shows that the
  // order holds past the first round of values.
  EXPECT_EQ(static_cast<unsigned char>(stored[257]), 1u);

  // 256 is one above the largest u8, so the request must be refused and not stored with the value
  // wrapped to 0.
  auto refused = call("save_image_to_cache", R"({"mimeType":"image/png","imageData":[1,2,256]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("invalid value: integer `256`, expected u8"), std::string::npos) << refused.body;
  EXPECT_EQ(call("save_image_to_cache", "").status, 400);
}

}  // namespace
