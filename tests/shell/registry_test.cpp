// The program's whole set of commands as its modules register them: names, where each runs, that the page's list
// of names is exactly the same list, and commands of the program that refuse bad paths before touching a file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sidecar.h"
#include "api/commands.h"
#include "shell/lib.h"
#include "support/bridge_harness.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

// The names of the page's list of commands: the quoted names between "export const commandNames = [" and "]".
std::vector<std::string> page_command_names() {
  // A file that cannot be opened leaves the text empty, so it ends in the same empty result as a
  // file without the opening line; the caller's ASSERT turns both into a failure.
  std::ifstream in(testkit::source_dir() / "ui" / "src" / "bridge" / "commands.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const std::string opening = "export const commandNames = [";
  const auto start = source.find(opening);
  if (start == std::string::npos) return {};
  // The list ends at the first ']' after the opening, so no name or comment inside it may contain
  // one.
  const auto end = source.find(']', start);
  std::vector<std::string> names;
  for (auto at = source.find('"', start); at != std::string::npos && at < end; at = source.find('"', at + 1)) {
    const auto close = source.find('"', at + 1);
    names.push_back(source.substr(at + 1, close - at - 1));
    // Step onto the closing quote, so that the loop goes on to the next opening one. In "a", "b"
    // the search would otherwise take the comma between the names for a name.
    at = close;
  }
  return names;
}

TEST(CommandRegistry, ThePagesListOfCommandsIsTheProgramsList) {
  const auto page = page_command_names();
  ASSERT_FALSE(page.empty()) << "ui/src/bridge/commands.ts has no commandNames list";
  std::set<std::string> in_page(page.begin(), page.end());
  // The set drops repeats, so a name listed twice makes it smaller than the vector.
  EXPECT_EQ(in_page.size(), page.size()) << "a name is listed twice in the page's list";
  std::set<std::string> in_program;
  const auto registry = lib::build_registry();
  for (const auto& command : registry.commands()) in_program.emplace(command.name);
  // Both directions are checked name by name, so a failure says which name is missing and on which
  // side.
  for (const auto& name : in_page) EXPECT_TRUE(in_program.contains(name)) << name << " is in the page's list only";
  for (const auto& name : in_program) EXPECT_TRUE(in_page.contains(name)) << name << " is registered but not in the page's list";
}

TEST(CommandTable, NamesAreUniqueWithinLengthBoundsAndTheDeliveringSetIsExact) {
  // The sets below hold views of the names, not copies; the registry stays in a local that
  // outlives them.
  const auto registry = lib::build_registry();
  std::set<std::string_view> names, delivering, inline_run;
  for (const auto& command : registry.commands()) {
    EXPECT_TRUE(names.insert(command.name).second) << "twice: " << command.name;
    EXPECT_LE(command.name.size(), commands::kLongestName) << command.name;
    EXPECT_EQ(command.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << command.name;
    if (command.run_on == commands::RunOn::DeliveringThread) delivering.insert(command.name);
    if (command.run_on == commands::RunOn::Inline) inline_run.insert(command.name);
  }
  // Adding or removing a command changes this number, as well as the page's list.
  EXPECT_EQ(names.size(), 167u);
  std::set<std::string_view> expected = {"open_settings_window", "auth_get_refresh_token", "auth_has_refresh_token",
                                         "auth_store_refresh_token", "auth_delete_refresh_token", "task_supervisor_user_verifications"};
  // The db_ names come from the registry itself, so a db_ command that runs elsewhere fails the
  // comparison below. The count of 36 is the six names above plus 30 db_ commands, and a new one
  // has to raise it.
  for (auto name : names) {
    if (name.starts_with("db_")) expected.insert(name);
  }
  EXPECT_EQ(delivering, expected);
  EXPECT_EQ(delivering.size(), 36u);
  EXPECT_EQ(inline_run, (std::set<std::string_view>{"get_app_settings", "app_version", "page_storage_load"}));
}

TEST(CommandRegistry, TheProgramsModulesRegisterWithoutClashes) {
  auto registry = lib::build_registry();
  EXPECT_EQ(registry.problems(), std::vector<std::string>{});
  // An empty registry could report no problems either, so one known name is looked up too.
  EXPECT_NE(registry.find("get_app_settings"), nullptr);
}

// The program's own commands: a path with a NUL byte never reaches the file system.
TEST(ProgramCommands, PathsWithANulByteAreRefusedBeforeAnythingIsOpened) {
  testkit::TempDir dir;
  api::AppHandle app{std::make_shared<AppState>(dir.path(), storage::WorkspaceMap{}, types::AppSettings{}, types::AppKeys{}),
                     std::make_shared<event_sink::WebviewEventSink>()};
  testkit::BridgeHarness bridge(app, lib::build_registry());
  struct Case {
    std::string command, body, key;
  };
  for (const auto& c : std::vector<Case>{
           {"app_read_image", R"({"path":"/etc/shadow\u0000.png"})", "path"},
           {"read_workspace_file", R"({"workspaceId":"w","path":"a.txt\u0000.md"})", "path"},
           {"add_workspace", R"({"path":"/tmp\u0000/x","codex_bin":null})", "path"},
       }) {
    auto answer = bridge.call(c.command, c.body);
    EXPECT_EQ(answer.status, 400) << c.command;
    EXPECT_EQ(answer.body, "invalid args `" + c.key + "` for command `" + c.command + "`: a NUL byte is not allowed here")
        << c.command;
  }
}

}  // namespace
