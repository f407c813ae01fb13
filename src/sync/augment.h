// The hook every user message to a coding agent passes through before it leaves the program (it adds no context:
// the message goes out as the user wrote it, already trimmed by the caller), and the repository namespace set-up.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace augment {

// The empty text for a blank message, else the message unchanged. The session's branch and repository names
// are accepted and take no part in the result.
std::string apply_system_prompt_to_user_message(std::string_view text, const std::optional<std::string>& branch_name,
                                                const std::optional<std::string>& repo_name);

}  // namespace augment

// ---- Repository ids and the repository namespace set-up ----
// Every repository the user opens gets a stable id ("repo_" and the GitHub repository's numeric id when `gh`
// can tell it, else a fresh random one), recorded in the local database and registered with the agent-loop
// service ("/v1/repo"). Each step writes one key=value line to the logging facade (target "cloud::augment"):
// info for the steps that succeed, warning for failures.
namespace augment {

inline constexpr std::string_view kLogTarget = "cloud::augment";

// The numeric id of GitHub repository `owner_repo` (trimmed, surrounding "/" removed) from
// `gh api repos/<owner/repo> --jq .id`. Errors: "task supervisor: owner/repo is required",
// "task supervisor: failed to run gh: ...", "task supervisor: gh api repos/... failed[: ...]",
// "task supervisor: empty GitHub repo id for ...".
Result<std::string> github_repo_id(std::string_view owner_repo);

// "repo_" and the GitHub id of the folder's GitHub remote, else a fresh repository id. Never fails.
std::string resolve_preferred_repo_id(const std::filesystem::path& folder);

// The repository id of the workspace's branch row, when it has one that is not blank.
std::optional<std::string> lookup_repo_id_from_db(const std::filesystem::path& db_path, std::string_view workspace_id);

// The name the set-up gives the repository: the folder's last component, "repo" when it has none or it is not
// valid UTF-8.
std::string repo_name_for(const std::filesystem::path& folder);

// Starts the set-up of workspace `workspace_id` (trimmed; blank starts nothing) as a background task and returns
// at once: finds or records the repository and branch rows, then registers the repository id. While a set-up of
// the same workspace runs, another call starts nothing, so that concurrent opens send one registration. While cloud
// services are off nothing starts.
void spawn_setup_repo_namespace(const std::filesystem::path& db_path, std::string_view workspace_id,
                                std::string_view folder);

}  // namespace augment
