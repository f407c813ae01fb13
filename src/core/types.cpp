/*
 * Ties the program's enums and records to their JSON spellings: each table pairs an enumerator or
 * a struct member with the literal string that stands for it in JSON, and the json_read macros
 * turn the table into that type's JSON support. WorkspaceInfo is the exception, since it is a
 * WorkspaceEntry flattened into one object with an extra member in the middle. Its hand-written
 * codec therefore serialises the inner entry through the entry's own table and copies the result
 * member by member, so a change to the WorkspaceEntry table shows up in both forms.
 */
#include "core/types.h"

namespace types {

// Gives the capitalised form, separate from the lower-case JSON names in the AgentProvider table
// below; the two lists are independent, so a new provider needs a line in each. The views point at
// string literals and stay valid for the whole run.
std::string_view display_name(AgentProvider provider) {
  // There is no default label, so a compiler that checks enum switches can point out an enumerator
  // added later without a case.
  switch (provider) {
    case AgentProvider::Codex: return "Codex";
    case AgentProvider::Claude: return "Claude";
    case AgentProvider::Opencode: return "Opencode";
  }
  // Reached only when the value is none of the three enumerators, for example after a cast from an
  // arbitrary integer. Without this return, control would run off the end of the function, which
  // is undefined behaviour.
  return "Codex";
}

}  // namespace types

using namespace types;
using json_read::field;
using json_read::required;

// The strings in this and the following tables are the data format. They are written out rather
// than derived from the C++ names, so a member can be renamed freely, while changing a string
// breaks the match with JSON that already uses the old one. Spelling is settled per record: the
// same member name codex_bin is "codexBin" in AppSettings but "codex_bin" in WorkspaceEntry.
JSON_READ_DEFINE_ENUM(AgentProvider, "AgentProvider",
                      {AgentProvider::Codex, "codex"}, {AgentProvider::Claude, "claude"},
                      {AgentProvider::Opencode, "opencode"})
JSON_READ_DEFINE_ENUM(WorkspaceKind, "WorkspaceKind",
                      {WorkspaceKind::Main, "main"}, {WorkspaceKind::Worktree, "worktree"})
JSON_READ_DEFINE_ENUM(IndexStatus, "IndexStatus",
                      {IndexStatus::Never, "never"}, {IndexStatus::Indexing, "indexing"},
                      {IndexStatus::Indexed, "indexed"}, {IndexStatus::Error, "error"})

JSON_READ_DEFINE_RECORD(BranchSetupCommand, "BranchSetupCommand",
                        required<&BranchSetupCommand::command>("command"))

JSON_READ_DEFINE_RECORD(RepoBranchSetup, "RepoBranchSetup",
                        field<&RepoBranchSetup::on_worktree_create>("onWorktreeCreate"))

JSON_READ_DEFINE_RECORD(AppSettings, "AppSettings",
                        field<&AppSettings::codex_bin>("codexBin"),
                        field<&AppSettings::preferred_coding_agent>("preferredCodingAgent"),
                        field<&AppSettings::default_access_mode>("defaultAccessMode"),
                        field<&AppSettings::composer_model_shortcut>("composerModelShortcut"),
                        field<&AppSettings::composer_access_shortcut>("composerAccessShortcut"),
                        field<&AppSettings::composer_reasoning_shortcut>("composerReasoningShortcut"),
                        field<&AppSettings::last_composer_model_id>("lastComposerModelId"),
                        field<&AppSettings::last_composer_reasoning_effort>("lastComposerReasoningEffort"),
                        field<&AppSettings::ui_scale>("uiScale"),
                        field<&AppSettings::theme>("theme"),
                        field<&AppSettings::notification_sounds_enabled>("notificationSoundsEnabled"),
                        field<&AppSettings::dictation_enabled>("dictationEnabled"),
                        field<&AppSettings::dictation_model_id>("dictationModelId"),
                        field<&AppSettings::dictation_preferred_language>("dictationPreferredLanguage"),
                        field<&AppSettings::dictation_hold_key>("dictationHoldKey"),
                        field<&AppSettings::onboarding_completed>("onboardingCompleted"),
                        field<&AppSettings::scratchpad_enabled>("scratchpadEnabled"),
                        field<&AppSettings::cloud_enabled>("cloudEnabled"),
                        field<&AppSettings::repo_branch_setup>("repoBranchSetup"))

JSON_READ_DEFINE_RECORD(AppKeys, "AppKeys",
                        field<&AppKeys::anthropic_api_key>("anthropicApiKey"),
                        field<&AppKeys::openai_api_key>("openaiApiKey"))

JSON_READ_DEFINE_RECORD(WorktreeInfo, "WorktreeInfo",
                        required<&WorktreeInfo::branch>("branch"),
                        field<&WorktreeInfo::is_primary>("isPrimary"))

JSON_READ_DEFINE_RECORD(WorkspaceSettings, "WorkspaceSettings",
                        field<&WorkspaceSettings::sidebar_collapsed>("sidebarCollapsed"),
                        field<&WorkspaceSettings::sort_order>("sortOrder"),
                        field<&WorkspaceSettings::git_root>("gitRoot"),
                        field<&WorkspaceSettings::agent_provider>("agentProvider"))

JSON_READ_DEFINE_RECORD(WorkspaceEntry, "WorkspaceEntry",
                        required<&WorkspaceEntry::id>("id"),
                        field<&WorkspaceEntry::github_id>("githubId"),
                        required<&WorkspaceEntry::name>("name"),
                        required<&WorkspaceEntry::path>("path"),
                        field<&WorkspaceEntry::codex_bin>("codex_bin"),
                        field<&WorkspaceEntry::kind>("kind"),
                        field<&WorkspaceEntry::parent_id>("parentId"),
                        field<&WorkspaceEntry::worktree>("worktree"),
                        field<&WorkspaceEntry::settings>("settings"),
                        field<&WorkspaceEntry::index_status>("indexStatus"),
                        field<&WorkspaceEntry::last_index_job_id>("lastIndexJobId"),
                        field<&WorkspaceEntry::last_indexed_at>("lastIndexedAt"),
                        field<&WorkspaceEntry::last_index_error>("lastIndexError"))

namespace {

// The entry's own form with "connected" inserted after "path".
class WorkspaceInfoCodec final : public json_read::Codec {
 public:
  std::string expected() const override { return "struct WorkspaceInfo"; }
  // This codec works in one direction. Reading fails at once and ignores the target pointer, so
  // the target object is left unchanged.
  Result<std::unique_ptr<json_read::Frame>> read_object(void*) const override {
    return fail("WorkspaceInfo is only written, never read");
  }
  // The source arrives without its type and the cast is unchecked: it must point to a live
  // WorkspaceInfo, or the behaviour is undefined.
  json_read::ordered_json write(const void* source) const override {
    const auto& info = *static_cast<const WorkspaceInfo*>(source);
    const json_read::ordered_json entry = json_read::to_json(info.entry);
    // Starting from object() rather than a default value makes the result an object even before a
    // member is added. Members keep the order in which they are inserted, which is what gives
    // "connected" a fixed place.
    json_read::ordered_json out = json_read::ordered_json::object();
    // For example, an entry that serialises to {"id":"a","name":"n","path":"/p","kind":"main"}
    // with connected true becomes
    // {"id":"a","name":"n","path":"/p","connected":true,"kind":"main"}.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      out[it.key()] = it.value();
      // Tested after the copy, so that "connected" lands behind "path" and not before it. The
      // literal must equal the key in the WorkspaceEntry table: if the key were renamed only
      // there, this test would never match and "connected" would silently disappear from the
      // output.
      if (it.key() == "path") out["connected"] = info.connected;
    }
    return out;
  }
};

}  // namespace

// Defined at global scope because a member of a json_read specialisation has to be defined in a
// namespace that encloses it, which the anonymous namespace above does not.
const json_read::Codec& json_read::CodecOf<WorkspaceInfo>::get() {
  // Built on the first call, with thread-safe initialisation, and kept until the program ends, so
  // the returned reference can be held. Callers can share the one instance because the codec has
  // no data members.
  static const WorkspaceInfoCodec codec;
  return codec;
}

// From here on the record tables use field throughout, unlike WorkspaceEntry, which marks its id,
// name and path as required.
JSON_READ_DEFINE_RECORD(LocalUsageDay, "LocalUsageDay",
                        field<&LocalUsageDay::day>("day"),
                        field<&LocalUsageDay::input_tokens>("inputTokens"),
                        field<&LocalUsageDay::cached_input_tokens>("cachedInputTokens"),
                        field<&LocalUsageDay::output_tokens>("outputTokens"),
                        field<&LocalUsageDay::total_tokens>("totalTokens"),
                        field<&LocalUsageDay::agent_time_ms>("agentTimeMs"),
                        field<&LocalUsageDay::agent_runs>("agentRuns"))

JSON_READ_DEFINE_RECORD(LocalUsageTotals, "LocalUsageTotals",
                        field<&LocalUsageTotals::last7_days_tokens>("last7DaysTokens"),
                        field<&LocalUsageTotals::last30_days_tokens>("last30DaysTokens"),
                        field<&LocalUsageTotals::average_daily_tokens>("averageDailyTokens"),
                        field<&LocalUsageTotals::cache_hit_rate_percent>("cacheHitRatePercent"),
                        field<&LocalUsageTotals::peak_day>("peakDay"),
                        field<&LocalUsageTotals::peak_day_tokens>("peakDayTokens"))

JSON_READ_DEFINE_RECORD(LocalUsageModel, "LocalUsageModel",
                        field<&LocalUsageModel::model>("model"),
                        field<&LocalUsageModel::tokens>("tokens"),
                        field<&LocalUsageModel::share_percent>("sharePercent"))

JSON_READ_DEFINE_RECORD(LocalUsageSnapshot, "LocalUsageSnapshot",
                        field<&LocalUsageSnapshot::updated_at>("updatedAt"),
                        field<&LocalUsageSnapshot::days>("days"),
                        field<&LocalUsageSnapshot::totals>("totals"),
                        field<&LocalUsageSnapshot::top_models>("topModels"))

JSON_READ_DEFINE_ENUM(DictationModelState, "DictationModelState",
                      {DictationModelState::Missing, "missing"}, {DictationModelState::Downloading, "downloading"},
                      {DictationModelState::Ready, "ready"}, {DictationModelState::Error, "error"})

JSON_READ_DEFINE_RECORD(DictationDownloadProgress, "DictationDownloadProgress",
                        field<&DictationDownloadProgress::downloaded_bytes>("downloadedBytes"),
                        field<&DictationDownloadProgress::total_bytes>("totalBytes"))

JSON_READ_DEFINE_RECORD(DictationModelStatus, "DictationModelStatus",
                        field<&DictationModelStatus::state>("state"),
                        field<&DictationModelStatus::model_id>("modelId"),
                        field<&DictationModelStatus::progress>("progress"),
                        field<&DictationModelStatus::error>("error"),
                        field<&DictationModelStatus::path>("path"))
