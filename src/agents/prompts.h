// The prompt library: reusable prompts kept as Markdown files ("<name>.md", an optional front
// matter of `description` and `argument-hint`, then the body) in two kinds of folder: the global
// "prompts" folder of the agent home and one "workspaces/<id>/prompts" folder per workspace in the
// application data directory. The files are the only state; every command looks afresh.
// No command reads, writes, moves or removes anything outside those two folders.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

struct AppState;

namespace prompts {

// One prompt as the web interface sees it.
struct CustomPromptEntry {
  std::string name;
  std::string path;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  std::string content;
  std::string scope;  // "workspace" or "global"

  bool operator==(const CustomPromptEntry&) const = default;
};

// {"name", "path", "description", "argumentHint", "content", "scope"} in this order.
nlohmann::ordered_json to_json(const CustomPromptEntry& entry);

struct ParsedPrompt {
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  std::string body;
};

// Splits a prompt file into its front matter values and its body; never fails.
ParsedPrompt parse_frontmatter(std::string_view text);

// The file text for the given values and body.
std::string build_prompt_contents(const std::optional<std::string>& description,
                                  const std::optional<std::string>& argument_hint, std::string_view body);

// The global prompt folder ("prompts" in the agent home), or none without an agent home.
std::optional<std::filesystem::path> default_prompts_dir();

// "workspaces/<workspace_id>/prompts" in the folder that holds `settings_path`.
Result<std::filesystem::path> workspace_prompts_dir(const std::filesystem::path& settings_path,
                                                    std::string_view workspace_id);

// The prompts found directly in `folder`, sorted by name; an unreadable folder gives none.
std::vector<CustomPromptEntry> discover_prompts_in(const std::filesystem::path& folder, std::string_view scope);

// The trimmed name, or why it cannot name a prompt file.
Result<std::string> sanitize_prompt_name(std::string_view name);

// Succeeds when `path` exists and, with links resolved, lies inside one of `roots`.
Result<void> ensure_path_within_roots(const std::filesystem::path& path,
                                      const std::vector<std::filesystem::path>& roots);

// Moves one file; never replaces an existing `to`. Copies and removes across file systems.
Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// What the commands need from the application: where its data lives and which workspaces exist.
// `workspace_exists` is called with the workspace map locked by the caller's adapter.
struct PromptEnv {
  std::filesystem::path settings_path;
  std::function<bool(const std::string& workspace_id)> workspace_exists;
};

// The application's data folder and workspace map as the commands see them.
PromptEnv prompt_env(AppState& state);

// Bodies of the `prompts_` commands.
Result<nlohmann::ordered_json> prompts_list(const PromptEnv& env, const std::string& workspace_id);
Result<std::string> prompts_workspace_dir(const PromptEnv& env, const std::string& workspace_id);
Result<std::string> prompts_global_dir();
Result<CustomPromptEntry> prompts_create(const PromptEnv& env, const std::string& workspace_id,
                                         const std::string& scope, const std::string& name,
                                         const std::optional<std::string>& description,
                                         const std::optional<std::string>& argument_hint, const std::string& content);
Result<CustomPromptEntry> prompts_update(const PromptEnv& env, const std::string& workspace_id,
                                         const std::string& path, const std::string& name,
                                         const std::optional<std::string>& description,
                                         const std::optional<std::string>& argument_hint, const std::string& content);
Result<void> prompts_delete(const PromptEnv& env, const std::string& workspace_id, const std::string& path);
Result<CustomPromptEntry> prompts_move(const PromptEnv& env, const std::string& workspace_id,
                                       const std::string& path, const std::string& scope);

}  // namespace prompts

namespace commands {
class Registry;
}

namespace prompts {

// Gives the seven `prompts_` commands their bodies.
void register_commands(commands::Registry& registry);

}  // namespace prompts
