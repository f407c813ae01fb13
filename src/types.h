// TEMPORARY stand-in until the shared records module lands; replaced by it on merge.
#pragma once
#include <optional>
#include <string>

enum class AgentProvider { Codex, Claude, Opencode };
enum class WorkspaceKind { Main, Worktree };

struct WorkspaceSettings {
  bool sidebar_collapsed = false;
  std::optional<unsigned> sort_order;
  std::optional<std::string> git_root;
  AgentProvider agent_provider = AgentProvider::Codex;
};

struct WorkspaceEntry {
  std::string id;
  std::string name;
  std::string path;
  std::optional<std::string> codex_bin;
  WorkspaceKind kind = WorkspaceKind::Main;
  std::optional<std::string> parent_id;
  WorkspaceSettings settings;
};
