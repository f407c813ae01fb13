#include "core/types.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/paths.h"

namespace {

std::string golden(const std::string& name) {
  return testkit::read_file(testkit::source_dir() / "tests" / "data" / name);
}

types::AppSettings custom_settings() {
  types::AppSettings s;
  s.codex_bin = "/usr/local/bin/codex";
  s.preferred_coding_agent = types::AgentProvider::Opencode;
  s.default_access_mode = "full-access";
  s.composer_model_shortcut = std::nullopt;
  s.last_composer_model_id = "gpt-5";
  s.last_composer_reasoning_effort = "high";
  s.ui_scale = 1.25;
  s.theme = "dark";
  s.notification_sounds_enabled = false;
  s.dictation_enabled = true;
  s.dictation_model_id = "small";
  s.dictation_preferred_language = "de";
  s.dictation_hold_key = "ctrl";
  s.onboarding_completed = true;
  s.scratchpad_enabled = true;
  s.cloud_enabled = true;
  s.repo_branch_setup["/home/ada/src/plain"] = {};
  s.repo_branch_setup["repo_4QxZ7m1pKf9aTt2e"].on_worktree_create = {
      {"npm ci"}, {"cp ../.env .env && echo \"ready\" \\ done"}};
  return s;
}

std::vector<types::WorkspaceEntry> sample_entries() {
  types::WorkspaceEntry main;
  main.id = "0f6d3c1e-7a51-4c8e-9a0b-2f4e6d8c1a3b";
  main.github_id = "gh-1";
  main.name = "korvanth";
  main.path = "/home/ada/src/korvanth";
  main.settings.sidebar_collapsed = true;
  main.settings.sort_order = 4294967295u;
  main.index_status = types::IndexStatus::Indexed;
  main.last_index_job_id = "job-7";
  main.last_indexed_at = "2024-05-01 13:02:03";

  types::WorkspaceEntry worktree;
  worktree.id = "5b2a9e74-1c3d-4f60-8e1a-7d9c0b3e2f41";
  worktree.name = "feature/x";
  worktree.path = "/home/ada/korvanth/worktrees/korvanth/x";
  worktree.codex_bin = "/opt/codex/bin/codex";
  worktree.kind = types::WorkspaceKind::Worktree;
  worktree.parent_id = main.id;
  worktree.worktree = types::WorktreeInfo{"feature/x", false};
  worktree.settings.sort_order = 0;
  worktree.settings.git_root = "sub/dir";
  worktree.settings.agent_provider = types::AgentProvider::Claude;
  worktree.last_index_error = "index \"broken\"\ttab";
  return {main, worktree};
}

TEST(Records, DefaultSettingsFileIsExactlyTheGoldenFile) {
  const std::string written = json_read::to_pretty(types::AppSettings{});
  EXPECT_EQ(written, golden("settings_default.json"));
  EXPECT_EQ(json_read::to_json(types::AppSettings{}).size(), 19u);
  EXPECT_NE(written.back(), '\n');
}

TEST(Records, FileFormsMatchGoldenFilesAndReadBack) {
  EXPECT_EQ(json_read::to_pretty(custom_settings()), golden("settings_custom.json"));
  auto settings = json_read::read_text<types::AppSettings>(golden("settings_custom.json"));
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(*settings, custom_settings());

  EXPECT_EQ(json_read::to_pretty(sample_entries()), golden("workspaces_sample.json"));
  auto entries = json_read::read_text<std::vector<types::WorkspaceEntry>>(golden("workspaces_sample.json"));
  ASSERT_TRUE(entries.has_value()) << entries.error();
  EXPECT_EQ(*entries, sample_entries());
}

// Every record survives both written forms unchanged.
template <class T>
void expect_round_trips(const T& value) {
  for (const std::string& text : {json_read::to_pretty(value), json_read::to_compact(value)}) {
    auto back = json_read::read_text<T>(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error();
    EXPECT_EQ(*back, value) << text;
    auto from_value = json_read::read_value<T>(json_read::to_json(value));
    ASSERT_TRUE(from_value.has_value()) << from_value.error();
    EXPECT_EQ(*from_value, value);
  }
}

TEST(Records, EveryRecordRoundTripsInFileAndResultForm) {
  expect_round_trips(types::AppSettings{});
  expect_round_trips(custom_settings());
  expect_round_trips(types::AppKeys{});
  expect_round_trips(types::AppKeys{"sk-ant-\u00e9\n", "sk-openai"});
  expect_round_trips(sample_entries());
  expect_round_trips(types::WorktreeInfo{"main", true});
  expect_round_trips(types::WorkspaceSettings{true, 12, "..", types::AgentProvider::Opencode});
  expect_round_trips(types::RepoBranchSetup{{{""}, {"  "}}});

  types::LocalUsageSnapshot usage;
  usage.updated_at = 1714568523000;
  usage.days = {{"2024-05-01", 10, 4, 5, 15, 60000, 2}, {"2024-05-02", 0, 0, 0, 0, 0, 0}};
  usage.totals = {15, 15, 2, 40.0, "2024-05-01", 15};
  usage.top_models = {{"gpt-5", 15, 100.0}};
  expect_round_trips(usage);
  expect_round_trips(types::LocalUsageSnapshot{});
}

TEST(Records, WorkspaceEntryReadingRules) {
  auto entries = json_read::read_text<std::vector<types::WorkspaceEntry>>(
      R"([{"id": "a", "name": "n", "path": "/p", "worktree": null, "extra": [1]}])");
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  const auto& entry = entries->front();
  EXPECT_EQ(entry.github_id, "");
  EXPECT_EQ(entry.kind, types::WorkspaceKind::Main);
  EXPECT_EQ(entry.settings, types::WorkspaceSettings{});
  EXPECT_EQ(entry.index_status, types::IndexStatus::Never);
  EXPECT_EQ(json_read::to_compact(entry),
            R"({"id":"a","githubId":"","name":"n","path":"/p","codex_bin":null,"kind":"main","parentId":null,)"
            R"("worktree":null,"settings":{"sidebarCollapsed":false,"sortOrder":null,"gitRoot":null,)"
            R"("agentProvider":"codex"},"indexStatus":"never","lastIndexJobId":null,"lastIndexedAt":null,)"
            R"("lastIndexError":null})");

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const auto& [text, error] : std::initializer_list<Case>{
           {R"([{"name": "n", "path": "/p"}])", "missing field `id` at line 1 column 28"},
           {R"([{"id": "a", "path": "/p"}])", "missing field `name` at line 1 column 26"},
           {R"([{"id": "a", "name": "n"}])", "missing field `path` at line 1 column 25"},
           {R"([{"id": "a", "name": "n", "path": "/p", "githubId": null}])",
            "invalid type: null, expected a string at line 1 column 56"},
           {R"([{"id": "a", "name": "n", "path": "/p", "settings": null}])",
            "invalid type: null, expected struct WorkspaceSettings at line 1 column 56"},
           {R"([{"id": "a", "name": "n", "path": "/p", "worktree": {"isPrimary": true}}])",
            "missing field `branch` at line 1 column 71"},
           {R"([{"id": "a", "name": "n", "path": "/p", "indexStatus": "done"}])",
            "unknown variant `done`, expected one of `never`, `indexing`, `indexed`, `error` at line 1 column 61"},
       }) {
    auto r = json_read::read_text<std::vector<types::WorkspaceEntry>>(text);
    EXPECT_EQ(r ? "<accepted>" : r.error(), error) << text;
  }
}

TEST(Records, WorkspaceInfoPutsConnectedAfterPath) {
  types::WorkspaceInfo info{sample_entries()[1], true};
  const auto written = json_read::to_json(info);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "githubId", "name", "path", "connected", "codex_bin", "kind",
                                            "parentId", "worktree", "settings", "indexStatus", "lastIndexJobId",
                                            "lastIndexedAt", "lastIndexError"}));
  EXPECT_EQ(written["connected"], true);
  EXPECT_FALSE(json_read::read_value<types::WorkspaceInfo>(json_read::json::object()).has_value());
}

TEST(Records, EnumerationNames) {
  EXPECT_EQ(json_read::enum_name(types::AgentProvider::Opencode), "opencode");
  EXPECT_EQ(json_read::enum_name(types::WorkspaceKind::Worktree), "worktree");
  EXPECT_EQ(json_read::enum_name(types::IndexStatus::Indexing), "indexing");
  EXPECT_EQ(types::display_name(types::AgentProvider::Claude), "Claude");
}

}  // namespace
