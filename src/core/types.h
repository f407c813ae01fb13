// The records the program keeps in its JSON files and hands to the web interface: settings, API keys,
// workspaces, and the local usage statistics. Each record's keys, their order, defaults and nullability are
// declared once in types.cpp and used for reading and writing alike; the file forms must not change, since
// the files outlive any one version of the program (and the daemon reads the same files).
// A std::optional member may be null; a member's initializer is the default of a missing key.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"

namespace types {

enum class AgentProvider { Codex, Claude, Opencode };
enum class WorkspaceKind { Main, Worktree };
enum class IndexStatus { Never, Indexing, Indexed, Error };

// How diagnostic lines show a provider: "Codex", "Claude", "Opencode".
std::string_view display_name(AgentProvider provider);

// One command line run in a worktree that was just created.
struct BranchSetupCommand {
  std::string command;  // required
  bool operator==(const BranchSetupCommand&) const = default;
};

struct RepoBranchSetup {
  std::vector<BranchSetupCommand> on_worktree_create;
  bool operator==(const RepoBranchSetup&) const = default;
};

// "settings.json"; also the payload of "app-settings-changed". AppSettings{} is the default.
struct AppSettings {
  std::optional<std::string> codex_bin;
  std::optional<AgentProvider> preferred_coding_agent;
  std::string default_access_mode = "current";
  std::optional<std::string> composer_model_shortcut = "cmd+shift+m";
  std::optional<std::string> composer_access_shortcut = "cmd+shift+a";
  std::optional<std::string> composer_reasoning_shortcut = "cmd+shift+r";
  std::optional<std::string> last_composer_model_id;
  std::optional<std::string> last_composer_reasoning_effort;
  double ui_scale = 1.0;
  std::string theme = "system";
  bool notification_sounds_enabled = true;
  bool dictation_enabled = false;
  std::string dictation_model_id = "base";
  std::optional<std::string> dictation_preferred_language;
  std::string dictation_hold_key = "alt";
  bool onboarding_completed = false;
  bool scratchpad_enabled = false;
  bool cloud_enabled = false;
  // Setup key (repository id, or path when there is no repository row) to its set-up.
  std::map<std::string, RepoBranchSetup> repo_branch_setup;
  bool operator==(const AppSettings&) const = default;
};

// "keys.json" (owner-only file).
struct AppKeys {
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> openai_api_key;
  bool operator==(const AppKeys&) const = default;
};

struct WorktreeInfo {
  std::string branch;  // required
  bool is_primary = false;
  bool operator==(const WorktreeInfo&) const = default;
};

// Replaced as a whole when changed.
struct WorkspaceSettings {
  bool sidebar_collapsed = false;
  std::optional<std::uint32_t> sort_order;
  std::optional<std::string> git_root;
  AgentProvider agent_provider = AgentProvider::Codex;
  bool operator==(const WorkspaceSettings&) const = default;
};

// One element of "workspaces.json".
struct WorkspaceEntry {
  std::string id;  // required
  std::string github_id;
  std::string name;  // required
  std::string path;  // required
  std::optional<std::string> codex_bin;  // written as "codex_bin"
  WorkspaceKind kind = WorkspaceKind::Main;
  std::optional<std::string> parent_id;
  std::optional<WorktreeInfo> worktree;
  WorkspaceSettings settings;
  IndexStatus index_status = IndexStatus::Never;
  std::optional<std::string> last_index_job_id;
  std::optional<std::string> last_indexed_at;
  std::optional<std::string> last_index_error;
  bool operator==(const WorkspaceEntry&) const = default;
};

// A workspace as answered to the web interface and daemon clients: the entry's keys with "connected"
// right after "path". Only written.
struct WorkspaceInfo {
  WorkspaceEntry entry;
  bool connected = false;
  bool operator==(const WorkspaceInfo&) const = default;
};

// Local usage statistics of the Codex agent (all counts signed 64-bit).
struct LocalUsageDay {
  std::string day;  // YYYY-MM-DD
  std::int64_t input_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t agent_time_ms = 0;
  std::int64_t agent_runs = 0;
  bool operator==(const LocalUsageDay&) const = default;
};

struct LocalUsageTotals {
  std::int64_t last7_days_tokens = 0;
  std::int64_t last30_days_tokens = 0;
  std::int64_t average_daily_tokens = 0;
  double cache_hit_rate_percent = 0;
  std::optional<std::string> peak_day;
  std::int64_t peak_day_tokens = 0;
  bool operator==(const LocalUsageTotals&) const = default;
};

struct LocalUsageModel {
  std::string model;
  std::int64_t tokens = 0;
  double share_percent = 0;
  bool operator==(const LocalUsageModel&) const = default;
};

struct LocalUsageSnapshot {
  std::int64_t updated_at = 0;  // epoch milliseconds
  std::vector<LocalUsageDay> days;
  LocalUsageTotals totals;
  std::vector<LocalUsageModel> top_models;
  bool operator==(const LocalUsageSnapshot&) const = default;
};

// The status of one speech model: the answer of the speech-model commands and the payload of
// "dictation-download". Every key is always written (null when absent).
enum class DictationModelState { Missing, Downloading, Ready, Error };

struct DictationDownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;  // the size the server declared, when it declared one
  bool operator==(const DictationDownloadProgress&) const = default;
};

struct DictationModelStatus {
  DictationModelState state = DictationModelState::Missing;
  std::string model_id;
  std::optional<DictationDownloadProgress> progress;  // only while downloading
  std::optional<std::string> error;                   // only in state "error"
  std::optional<std::string> path;                    // only in state "ready": the model file
  bool operator==(const DictationModelStatus&) const = default;
};

}  // namespace types

JSON_READ_TYPE(types::AgentProvider);
JSON_READ_TYPE(types::WorkspaceKind);
JSON_READ_TYPE(types::IndexStatus);
JSON_READ_TYPE(types::BranchSetupCommand);
JSON_READ_TYPE(types::RepoBranchSetup);
JSON_READ_TYPE(types::AppSettings);
JSON_READ_TYPE(types::AppKeys);
JSON_READ_TYPE(types::WorktreeInfo);
JSON_READ_TYPE(types::WorkspaceSettings);
JSON_READ_TYPE(types::WorkspaceEntry);
JSON_READ_TYPE(types::WorkspaceInfo);
JSON_READ_TYPE(types::DictationModelState);
JSON_READ_TYPE(types::DictationDownloadProgress);
JSON_READ_TYPE(types::DictationModelStatus);
JSON_READ_TYPE(types::LocalUsageDay);
JSON_READ_TYPE(types::LocalUsageTotals);
JSON_READ_TYPE(types::LocalUsageModel);
JSON_READ_TYPE(types::LocalUsageSnapshot);
