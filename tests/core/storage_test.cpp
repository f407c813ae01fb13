#include "core/storage.h"
#include "core/store_repairs.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

types::WorkspaceEntry entry(std::string id, std::string name) {
  types::WorkspaceEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.path = "/w/" + e.name;
  return e;
}

TEST(Stores, MissingFilesReadAsEmptyValuesAndCreateNothing) {
  testkit::TempDir dir;
  const fs::path missing = dir / "no" / "such";
  EXPECT_EQ(storage::read_settings(missing / "settings.json"), types::AppSettings{});
  EXPECT_EQ(storage::read_keys(missing / "keys.json"), types::AppKeys{});
  EXPECT_EQ(storage::read_workspaces(missing / "workspaces.json"), storage::WorkspaceMap{});
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(Stores, SettingsKeysOfANewerVersionSurviveAWrite) {
  testkit::TempDir dir;
  const fs::path path = dir / "settings.json";
  testkit::write_file(path, R"({"theme": "dark", "laterFeature": {"on": true, "level": [1, 2]}, "uiScale": 1.5})");
  auto settings = storage::read_settings(path);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  settings->theme = "light";
  ASSERT_TRUE(storage::write_settings(path, *settings));
  const auto written = nlohmann::json::parse(testkit::read_file(path));
  EXPECT_EQ(written["theme"], "light");
  EXPECT_EQ(written["uiScale"], 1.5);
  EXPECT_EQ(written["laterFeature"], nlohmann::json::parse(R"({"on": true, "level": [1, 2]})"));
  // What this version knows is still read back exactly.
  EXPECT_EQ(storage::read_settings(path), settings);
}

TEST(Stores, WritesThePrettyFormAndReadsItBack) {
  testkit::TempDir dir;
  const fs::path data = dir / "data" / "com.korvanth";

  types::AppSettings settings;
  settings.theme = "light";
  settings.repo_branch_setup["repo_1"].on_worktree_create = {{"make"}};
  ASSERT_TRUE(storage::write_settings(data / "settings.json", settings));
  EXPECT_EQ(testkit::read_file(data / "settings.json"), json_read::to_pretty(settings));
  EXPECT_EQ(storage::read_settings(data / "settings.json"), settings);
  EXPECT_EQ(mode_of(data), 0700u);

  // Entries are written in the order given; the later of two equal ids wins on reading.
  ASSERT_TRUE(storage::write_workspaces(data / "workspaces.json",
                                        {entry("b", "first"), entry("a", "second"), entry("b", "third")}));
  const std::string text = testkit::read_file(data / "workspaces.json");
  EXPECT_LT(text.find("first"), text.find("second"));
  auto map = storage::read_workspaces(data / "workspaces.json");
  ASSERT_TRUE(map.has_value()) << map.error();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("b").name, "third");
  EXPECT_EQ(map->at("a").name, "second");

  ASSERT_TRUE(storage::write_workspaces(data / "workspaces.json", std::vector<types::WorkspaceEntry>{}));
  EXPECT_EQ(testkit::read_file(data / "workspaces.json"), "[]");
}

TEST(Stores, KeysFileIsOwnerOnly) {
  testkit::TempDir dir;
  const fs::path keys = dir / "keys.json";
  ASSERT_TRUE(storage::write_keys(keys, types::AppKeys{"sk-ant", std::nullopt}));
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(testkit::read_file(keys), "{\n  \"anthropicApiKey\": \"sk-ant\",\n  \"openaiApiKey\": null\n}");

  // A keys file someone made readable is owner-only again after the next write.
  ASSERT_EQ(::chmod(keys.c_str(), 0644), 0);
  ASSERT_TRUE(storage::write_keys(keys, types::AppKeys{std::nullopt, "sk-openai"}));
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(storage::read_keys(keys), (types::AppKeys{std::nullopt, "sk-openai"}));

  // Other stores keep the permission they have.
  const fs::path settings = dir / "settings.json";
  testkit::write_file(settings, "{}");
  ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);
  ASSERT_TRUE(storage::write_settings(settings, {}));
  EXPECT_EQ(mode_of(settings), 0640u);
}

TEST(Stores, UnreadableFilesAreErrors) {
  testkit::TempDir dir;
  struct Case {
    std::string name;
    std::string content;  // "<dir>": a folder in place of the file
    std::string error;
  };
  for (const auto& [name, content, error] : std::initializer_list<Case>{
           {"empty.json", "", "syntax error while parsing value - unexpected end of input; expected '[', '{', or "
                              "a literal at line 1 column 1"},
           {"latin1.json", "{\"theme\": \"gr\xfc\xdf\"}", "stream did not contain valid UTF-8"},
           {"folder.json", "<dir>", "Is a directory"},
           {"typed.json", "{\"uiScale\": \"1\"}", "invalid type: string \"1\", expected f64 at line 1 column 15"},
       }) {
    const fs::path path = dir / name;
    if (content == "<dir>") {
      fs::create_directories(path);
    } else {
      testkit::write_file(path, content);
    }
    auto r = storage::read_settings(path);
    EXPECT_EQ(r ? "<accepted>" : r.error(), error) << name;
  }
}

TEST(Stores, FailureBeforeTheRenameLeavesTheOldFileIntact) {
  testkit::TempDir dir;
  const fs::path path = dir / "workspaces.json";
  ASSERT_TRUE(storage::write_workspaces(path, {entry("a", "kept")}));
  const std::string before = testkit::read_file(path);

  fs::path seen_temp;
  storage::testing::set_before_replace_hook([&](const fs::path& temp, const fs::path& target) -> Result<void> {
    seen_temp = temp;
    EXPECT_EQ(target, path);
    // The new text is complete on disk at this point; only the rename is missing.
    EXPECT_NE(testkit::read_file(temp).find("lost"), std::string::npos);
    return fail("No space left on device");
  });
  auto r = storage::write_workspaces(path, {entry("a", "lost")});
  storage::testing::set_before_replace_hook(nullptr);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No space left on device");
  EXPECT_EQ(seen_temp.parent_path(), dir.path());
  EXPECT_EQ(testkit::read_file(path), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"workspaces.json"});
}

TEST(Stores, CorruptStoreAtStartIsMovedAsideNotOverwritten) {
  testkit::TempDir dir;
  const fs::path path = dir / "workspaces.json";
  const std::string garbled = "[{\"id\": \"a\", \"name\": \"n\", \"path\": \"/p\"}";  // cut short
  testkit::write_file(path, garbled);

  testing::internal::CaptureStderr();
  const storage::WorkspaceMap loaded = storage::load_workspaces(path);
  const std::string diagnostics = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(loaded.empty());
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string& aside = names[0];
  EXPECT_TRUE(aside.starts_with("workspaces.json.corrupt-")) << aside;
  EXPECT_EQ(aside.size(), std::string("workspaces.json.corrupt-").size() + 14);
  EXPECT_EQ(testkit::read_file(dir / aside), garbled);
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
  EXPECT_TRUE(diagnostics.starts_with("[storage] ")) << diagnostics;
  EXPECT_NE(diagnostics.find(aside), std::string::npos) << diagnostics;

  // The next write creates a fresh file and leaves the moved copy alone.
  ASSERT_TRUE(storage::write_workspaces(path, {entry("b", "new")}));
  EXPECT_EQ(testkit::read_file(dir / aside), garbled);

  // A second corrupt file in the same second gets a name of its own.
  testkit::write_file(path, "nonsense");
  testing::internal::CaptureStderr();
  EXPECT_EQ(storage::load_settings(path), types::AppSettings{});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(names_in(dir.path()).size(), 2u);

  // Missing and valid stores load quietly.
  testing::internal::CaptureStderr();
  EXPECT_EQ(storage::load_keys(dir / "keys.json"), types::AppKeys{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A store of sound JSON with a value of the wrong type loses that value only: the rest is read and written back,
// the file as it was is kept aside byte for byte, and the user is told once, naming the copy.
TEST(Stores, AValueOfTheWrongTypeLosesThatValueOnlyAndIsTold) {
  struct Case {
    std::string file;
    std::string text;
    std::function<void(const fs::path&)> check_kept;  // reads the store as loaded
    std::string lost;
  };
  const std::vector<Case> cases = {
      {"settings.json", R"({"theme": 5, "uiScale": 1.5, "laterFeature": {"on": true}})",
       [](const fs::path& path) {
         const auto loaded = storage::load_settings(path);
         EXPECT_EQ(loaded.ui_scale, 1.5);
         EXPECT_EQ(loaded.theme, types::AppSettings{}.theme);
       },
       "theme"},
      {"keys.json", R"({"openaiApiKey": 12, "anthropicApiKey": "sk-kept"})",
       [](const fs::path& path) {
         const auto loaded = storage::load_keys(path);
         EXPECT_EQ(loaded.anthropic_api_key, "sk-kept");
         EXPECT_FALSE(loaded.openai_api_key);
       },
       "openaiApiKey"},
      {"workspaces.json",
       R"([{"id": "a", "name": "kept", "path": "/p/kept"}, {"id": "b", "name": "broken", "path": 7}])",
       [](const fs::path& path) {
         const auto loaded = storage::load_workspaces(path);
         ASSERT_EQ(loaded.size(), 1u);
         EXPECT_EQ(loaded.at("a").name, "kept");
       },
       "broken"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const fs::path path = dir / c.file;
    testkit::write_file(path, c.text);
    if (c.file == "keys.json") ::chmod(path.c_str(), 0600);
    storage::Repairs told;
    testing::internal::CaptureStderr();
    if (c.file == "settings.json") (void)storage::load_settings(path, &told);
    if (c.file == "keys.json") (void)storage::load_keys(path, &told);
    if (c.file == "workspaces.json") (void)storage::load_workspaces(path, &told);
    testing::internal::GetCapturedStderr();
    const auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 2u) << c.file;
    const std::string aside = names[0] == c.file ? names[1] : names[0];
    EXPECT_TRUE(aside.starts_with(c.file + ".corrupt-")) << aside;
    EXPECT_EQ(testkit::read_file(dir / aside), c.text) << c.file;
    ASSERT_EQ(told.size(), 1u) << c.file;
    EXPECT_NE(told[0].find(c.file), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("(" + c.lost + ")"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find((dir / aside).string()), std::string::npos) << told[0];
    // What is left is in the file now: the next start reads it quietly and keeps the same values.
    told.clear();
    testing::internal::CaptureStderr();
    c.check_kept(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.file;
    EXPECT_EQ(names_in(dir.path()).size(), 2u) << c.file;
    if (c.file == "keys.json") {
      EXPECT_EQ(mode_of(path), 0600u);
    }
  }
  // Unknown keys are kept with the rest.
  testkit::TempDir dir;
  testkit::write_file(dir / "settings.json", cases[0].text);
  testing::internal::CaptureStderr();
  (void)storage::load_settings(dir / "settings.json");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(nlohmann::json::parse(testkit::read_file(dir / "settings.json"))["laterFeature"]["on"], true);
}

// A store that is no JSON at all is set aside whole, and that is told too.
TEST(Stores, AnUnreadableStoreIsToldWithItsCopy) {
  testkit::TempDir dir;
  testkit::write_file(dir / "settings.json", "{\"theme\": ");
  storage::Repairs told;
  testing::internal::CaptureStderr();
  EXPECT_EQ(storage::load_settings(dir / "settings.json", &told), types::AppSettings{});
  testing::internal::GetCapturedStderr();
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("Korvanth could not read settings.json (")) << told[0];
  EXPECT_NE(told[0].find((dir / names[0]).string()), std::string::npos) << told[0];
}

// Keys this version does not read survive a write at any depth, but only where what held them is still there.
TEST(Stores, UnknownKeysAtAnyDepthSurviveAWrite) {
  testkit::TempDir dir;
  const fs::path path = dir / "settings.json";
  testkit::write_file(path, R"({"theme": "dark", "repoBranchSetup": {
      "/r/a": {"onWorktreeCreate": [], "laterField": {"x": 1}},
      "/r/b": {"onWorktreeCreate": [], "other": 2}}})");
  auto settings = storage::read_settings(path);
  ASSERT_TRUE(settings) << settings.error();
  settings->theme = "light";
  settings->repo_branch_setup.erase("/r/b");
  ASSERT_TRUE(storage::write_settings(path, *settings));
  const auto written = nlohmann::json::parse(testkit::read_file(path));
  EXPECT_EQ(written["theme"], "light");
  EXPECT_EQ(written["repoBranchSetup"]["/r/a"]["laterField"], nlohmann::json::parse(R"({"x": 1})"));
  EXPECT_FALSE(written["repoBranchSetup"].contains("/r/b")) << written.dump();
  EXPECT_EQ(storage::read_settings(path), settings);
}

TEST(Stores, ReadModifyWriteUnderTheStoreLockLosesNoUpdate) {
  testkit::TempDir dir;
  const fs::path path = dir / "settings.json";
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = storage::lock_store(path);
        auto settings = storage::read_settings(path);
        ASSERT_TRUE(settings.has_value()) << settings.error();
        settings->repo_branch_setup[fmt::format("{}-{}", t, i)] = {};
        ASSERT_TRUE(storage::write_settings(path, *settings));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto settings = storage::read_settings(path);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->repo_branch_setup.size(), static_cast<std::size_t>(kThreads * kRounds));
}

// Writes run in a child process that stops in the middle, as a killed program would: right after the
// temporary file was written (it dies there), or for a while (it is still writing while another program loads).
pid_t write_in_child(const std::function<Result<void>()>& write, const storage::testing::BeforeReplaceHook& hook) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    storage::testing::set_before_replace_hook(hook);
    ::_exit(write() ? 0 : 1);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : names_in(dir)) {
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(Stores, LoadingRemovesTemporaryFilesOfWritesThatNeverFinished) {
  testkit::TempDir dir;
  const fs::path settings = dir / "settings.json";
  const fs::path keys = dir / "keys.json";
  const fs::path workspaces = dir / "workspaces.json";
  types::AppKeys old_keys;
  old_keys.anthropic_api_key = "old";
  ASSERT_TRUE(storage::write_keys(keys, old_keys));
  auto die = [](const fs::path&, const fs::path&) -> Result<void> {
    ::raise(SIGKILL);
    return {};
  };
  types::AppKeys new_keys;
  new_keys.anthropic_api_key = "changed-secret";
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(WIFSIGNALED(wait_for(write_in_child([&] { return storage::write_keys(keys, new_keys); }, die))));
  }
  wait_for(write_in_child([&] { return storage::write_settings(settings, types::AppSettings{}); }, die));
  wait_for(write_in_child([&] { return storage::write_workspaces(workspaces, {entry("a", "a")}); }, die));
  testkit::write_file(dir / ".keys.json.tmp-longer-name", "kept: not a temporary file of a store");
  ASSERT_EQ(temp_files_in(dir.path()).size(), 6u);

  EXPECT_EQ(storage::load_keys(keys), old_keys);
  EXPECT_EQ(storage::load_settings(settings), types::AppSettings{});
  EXPECT_TRUE(storage::load_workspaces(workspaces).empty());
  EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{".keys.json.tmp-longer-name"});
}

TEST(Stores, LoadingLeavesTheTemporaryFileOfAWriteStillRunningInAnotherProgram) {
  testkit::TempDir dir;
  const fs::path settings = dir / "settings.json";
  types::AppSettings dark;
  dark.theme = "dark";
  const pid_t writer = write_in_child([&] { return storage::write_settings(settings, dark); },
                                      [](const fs::path&, const fs::path&) -> Result<void> {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                        return {};
                                      });
  for (int i = 0; i < 200 && temp_files_in(dir.path()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(temp_files_in(dir.path()).size(), 1u);
  EXPECT_EQ(storage::load_settings(settings), types::AppSettings{});
  const int status = wait_for(writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the running write failed";
  EXPECT_EQ(storage::read_settings(settings), dark);
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(Stores, PrivateDataDirectory) {
  testkit::TempDir dir;
  const fs::path data = dir / "share" / "com.korvanth";
  ASSERT_TRUE(storage::ensure_private_dir(data));
  EXPECT_EQ(mode_of(data), 0700u);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_TRUE(storage::ensure_private_dir(data));
  EXPECT_EQ(mode_of(data), 0700u);

  testkit::write_file(dir / "file", "x");
  auto r = storage::ensure_private_dir(dir / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory");
}

}  // namespace
