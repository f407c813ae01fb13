// Settings and workspace files through the daemon.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "daemon_client.h"
#include "support/temp_dir.h"

namespace daemon_test {
namespace {

namespace fs = std::filesystem;

// Sends settings and workspace file requests to a daemon over authenticated connections, then
// checks both the answers and what lies in its data folder. The settings tests start their own
// daemons. The file tests share a fixture that builds a workspace on disk and writes its entry
// into the data folder first, because the daemon reads its state files at start. Failed requests
// are compared by their error text, so these messages are part of what callers may rely on.
json main_entry(const std::string& id, const fs::path& folder) {
  return json{{"id", id}, {"name", folder.filename().string()}, {"path", folder.string()}, {"kind", "main"}};
}

TEST(DaemonSettings, UpdateIsStoredAndSeenByAnotherConnection) {
  Daemon daemon;
  auto writer = Client::authenticated(daemon);
  auto reader = Client::authenticated(daemon);

  const json defaults = reader->result_of("get_app_settings");
  EXPECT_EQ(defaults["theme"], "system");
  EXPECT_EQ(defaults["codexBin"], nullptr);

  // Starts from the full defaults, because the answer below is compared with the whole object and
  // not only with the two changed fields.
  json changed = defaults;
  changed["theme"] = "dark";
  changed["codexBin"] = "/opt/codex";
  EXPECT_EQ(writer->result_of("update_app_settings", {{"settings", changed}}), changed);
  EXPECT_EQ(reader->result_of("get_app_settings"), changed);
  // Reads the file right after the answers, so the store has to be on disk by the time the update
  // is answered.
  const json stored = json::parse(testkit::read_file(daemon.data_dir() / "settings.json"));
  EXPECT_EQ(stored["theme"], "dark");

  // Refused settings change nothing.
  for (const json& params : {json{{"theme", "light"}}, json{{"settings", nullptr}}, json{{"settings", 5}},
                             json{{"settings", {{"theme", 3}}}}}) {
    EXPECT_NE(writer->error_of("update_app_settings", params), "") << params.dump();
  }
  EXPECT_EQ(reader->result_of("get_app_settings"), changed);
  // The other connection was told nothing.
  EXPECT_FALSE(reader->read_line(200ms));

  // An update replaces the settings instead of merging into them: fields left out of the empty
  // object go back to their defaults, so theme is "system" again and codexBin is null.
  EXPECT_EQ(writer->result_of("update_app_settings", {{"settings", json::object()}}), defaults);
}

TEST(DaemonSettings, StateFilesAreReadAtStartAndTheFirstWriteMakesThem) {
  {
    Daemon daemon;
    auto client = Client::authenticated(daemon);
    EXPECT_EQ(client->result_of("get_app_settings")["theme"], "system");
    // At start the folder holds only the lock that keeps a second program off it: no store is written.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(daemon.data_dir())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"korvanth.lock"}) << "nothing is written at start";
    // The empty object amounts to the defaults, so nothing differs from what is in force, yet the
    // file must still appear.
    client->result_of("update_app_settings", {{"settings", json::object()}});
    EXPECT_TRUE(fs::exists(daemon.data_dir() / "settings.json"));
  }
  testkit::TempDir data;
  // Only two fields are given. The check of defaultAccessMode below shows that a field absent from
  // the file gets its default.
  testkit::write_file(data / "settings.json", R"({"theme": "light", "uiScale": 1.25})");
  testkit::write_file(data / "workspaces.json", "not json");
  Daemon daemon({.extra_args = {"--data-dir", data.path().string()}});
  auto client = Client::authenticated(daemon);
  const json settings = client->result_of("get_app_settings");
  EXPECT_EQ(settings["theme"], "light");
  EXPECT_EQ(settings["uiScale"], 1.25);
  EXPECT_EQ(settings["defaultAccessMode"], "current");
  // An unreadable workspace file does not stop the start; the daemon goes on and knows no
  // workspace.
  EXPECT_EQ(client->error_of("list_workspace_files", {{"workspaceId", "x"}}), "workspace not found");
  // The unreadable file is kept aside, not overwritten by the next change.
  EXPECT_FALSE(fs::exists(data / "workspaces.json"));
  int aside = 0;
  for (const auto& file : fs::directory_iterator(data.path())) {
    // The bool adds 0 or 1, so the sum counts files that have both the set-aside name and the
    // original bytes. The content is read only when the name matches.
    aside += file.path().filename().string().starts_with("workspaces.json.corrupt-") &&
             testkit::read_file(file.path()) == "not json";
  }
  EXPECT_EQ(aside, 1);
  EXPECT_NE(daemon.stderr_text().find("workspaces.json"), std::string::npos) << daemon.stderr_text();
}

class DaemonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace sits one level below the temporary folder, which leaves room for files that
    // exist but are outside it.
    workspace_ = outside_.path() / "repo";
    fs::create_directories(workspace_ / "src");
    testkit::write_file(workspace_ / "src" / "main.cpp", "int main() {}\n");
    testkit::write_file(workspace_ / ".env", "SECRET=1\n");
    testkit::write_file(workspace_ / ".gitignore", "build/\n");
    testkit::write_file(workspace_ / "build" / "out.txt", "ignored by git, listed here\n");
    testkit::write_file(workspace_ / "node_modules" / "x" / "index.js", "skipped\n");
    testkit::write_file(workspace_ / ".git" / "HEAD", "skipped\n");
    testkit::write_file(workspace_ / "lib" / "dist", "a file named dist is listed\n");
    testkit::write_file(outside_.path() / "secret.txt", "outside\n");
    // The path of this folder begins with the same text as the workspace path, "repo", so a
    // containment check by plain string prefix would wrongly accept it.
    testkit::write_file(outside_.path() / "repo-sibling" / "x.txt", "sibling\n");
    // The link itself is inside the workspace and its target outside, so only resolving the link
    // reveals where a read would end.
    fs::create_symlink(outside_.path() / "secret.txt", workspace_ / "link.txt");
    fs::create_directories(workspace_ / "folder");
    testkit::write_file(workspace_ / "a..b.txt", "dots\n");
    // Exactly 2 * 1024 * 1024 bytes, the largest size that may be read; the next file is one byte
    // over.
    testkit::write_file(workspace_ / "big.txt", std::string(2097152, 'a'));
    testkit::write_file(workspace_ / "bigger.txt", std::string(2097153, 'a'));
    // The zero byte comes after 9000 letters and the file still reads as text, while binary.bin
    // with a zero at offset 2 is refused. The binary check therefore covers only a leading part of
    // the file.
    std::string late_zero(9000, 'a');
    late_zero += '\0';
    testkit::write_file(workspace_ / "late_zero.txt", late_zero);
    // The length 5 is needed: without it the string would end at the zero byte and hold just "ab".
    testkit::write_file(workspace_ / "binary.bin", std::string("ab\0cd", 5));
    // In UTF-8 the byte e9 opens a three-byte sequence, but a newline follows instead of a
    // continuation byte, so the text is invalid.
    testkit::write_file(workspace_ / "latin1.txt", "caf\xe9\n");

    // The folder of "gone" is never created, which gives a stored workspace whose path does not
    // exist.
    Daemon::write_workspaces(data_.path(), json::array({main_entry("ws", workspace_),
                                                        main_entry("gone", outside_.path() / "deleted")}));
    daemon_ = std::make_unique<Daemon>(Daemon::Options{.extra_args = {"--data-dir", data_.path().string()}});
    client_ = Client::authenticated(*daemon_);
  }

  // Members are destroyed in reverse order: the client goes before the daemon, and both go before
  // the folders they use.
  testkit::TempDir outside_;
  testkit::TempDir data_;
  fs::path workspace_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Client> client_;
};

TEST_F(DaemonFiles, ListingHasEveryRegularFileButSkipsPrunedFoldersAndLinks) {
  // The order is compared too. Hidden files are listed, and so is a..b.txt, although reading that
  // name is refused.
  EXPECT_EQ(client_->result_of("list_workspace_files", {{"workspaceId", "ws"}}),
            json({".env", ".gitignore", "a..b.txt", "big.txt", "bigger.txt", "binary.bin", "build/out.txt",
                  "late_zero.txt", "latin1.txt", "lib/dist", "src/main.cpp"}));
  // A missing folder lists as empty here, whereas reading a file from it is an error.
  EXPECT_EQ(client_->result_of("list_workspace_files", {{"workspaceId", "gone"}}), json::array());
  EXPECT_EQ(client_->error_of("list_workspace_files", {{"workspaceId", "nope"}}), "workspace not found");
  EXPECT_EQ(client_->error_of("list_workspace_files", json::object()), "missing or invalid `workspaceId`");
  EXPECT_EQ(client_->error_of("list_workspace_files", nullptr), "missing `workspaceId`");
}

TEST_F(DaemonFiles, ReadAnswersTextInsideTheWorkspaceAndRefusesEverythingElse) {
  // The path holds a single backslash, which counts as a separator; the answer gives it back as a
  // forward slash.
  const json read = client_->result_of("read_workspace_file", {{"workspaceId", "ws"}, {"path", "src\\main.cpp"}});
  EXPECT_EQ(read, json({{"content", "int main() {}\n"}, {"path", "src/main.cpp"}}));
  // An absolute path is accepted as long as it lies inside the workspace, and it is answered
  // unchanged.
  const std::string absolute = (workspace_ / ".env").string();
  EXPECT_EQ(client_->result_of("read_workspace_file", {{"workspaceId", "ws"}, {"path", absolute}}),
            json({{"content", "SECRET=1\n"}, {"path", absolute}}));
  EXPECT_EQ(client_->result_of("read_workspace_file", {{"workspaceId", "ws"}, {"path", "big.txt"}})["content"]
                .get<std::string>()
                .size(),
            2097152u);
  EXPECT_EQ(client_->result_of("read_workspace_file", {{"workspaceId", "ws"}, {"path", "late_zero.txt"}})["content"]
                .get<std::string>()
                .size(),
            9001u);

  struct Case {
    std::string id;
    std::string path;
    std::string error;
  };
  // Two dots anywhere in the path are refused from its text alone, even within a name such as
  // a..b.txt. Paths without them are judged by where they lead, which is why the link and the
  // absolute paths get the "outside workspace" error.
  const std::vector<Case> cases = {
      {"ws", "../secret.txt", "Invalid file path"},
      {"ws", "src/../../secret.txt", "Invalid file path"},
      {"ws", "a..b.txt", "Invalid file path"},
      {"ws", "", "Invalid file path"},
      {"ws", "link.txt", "File path is outside workspace"},
      {"ws", (outside_.path() / "secret.txt").string(), "File path is outside workspace"},
      {"ws", (outside_.path() / "repo-sibling" / "x.txt").string(), "File path is outside workspace"},
      {"ws", "folder", "Not a file"},
      {"ws", "missing.txt", "File not found"},
      {"ws", "bigger.txt", "File is too large (max 2 MB)"},
      {"ws", "binary.bin", "Binary file cannot be displayed"},
      {"ws", "latin1.txt", "File is not valid UTF-8"},
      {"nope", "x", "workspace not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_->error_of("read_workspace_file", {{"workspaceId", c.id}, {"path", c.path}}), c.error) << c.path;
  }
  // A search with rfind from position 0 can match only at the start, so the result 0 means the
  // message has this prefix. The rest of it is left open.
  EXPECT_EQ(client_->error_of("read_workspace_file", {{"workspaceId", "gone"}, {"path", "x"}}).rfind(
                "Invalid workspace path: ", 0),
            0u);
  EXPECT_EQ(client_->error_of("read_workspace_file", {{"workspaceId", "ws"}}), "missing or invalid `path`");
}

}  // namespace
}  // namespace daemon_test
