#include "codex_home.h"

#include <cstdlib>
#include <system_error>

#include "text.h"

namespace codex_home {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<fs::path> resolve_default_codex_home() {
  if (auto value = env_text("CODEX_HOME")) {
    const std::string_view trimmed = text::trim(*value);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  for (const char* name : {"HOME", "USERPROFILE"}) {
    auto value = env_text(name);
    if (value && !text::is_blank(*value)) return fs::path(*value) / ".codex";
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_workspace_codex_home(bool is_worktree, const std::string& workspace_path,
                                                     const std::optional<std::string>& parent_path) {
  auto local_home = [](const fs::path& folder) -> std::optional<fs::path> {
    fs::path candidate = folder / ".velmorrow";
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
    return std::nullopt;
  };
  if (is_worktree && parent_path) {
    if (auto home = local_home(*parent_path)) return home;
  }
  return local_home(workspace_path);
}

}  // namespace codex_home
