// Where the Claude Code command-line program `claude` is installed. It is looked for once per process; the
// sidecar is told its path (KORVANTH_CLAUDE_CODE_BIN_PATH) so that the agent SDK runs over that program, and the
// set-up checks ask whether it was found. Nothing here runs the program itself.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agents::claude_code {

// Where to look. from_environment() is what the program uses; tests give their own folders.
struct ClaudeSearch {
  // Tried first, in order, after the shell's own answer.
  std::vector<std::filesystem::path> fixed = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
  std::optional<std::string> home;  // HOME, when set and valid UTF-8
  std::optional<std::string> path;  // PATH, when set and valid UTF-8

  static ClaudeSearch from_environment();
};

// The path of `claude`: what `sh -c "command -v claude"` prints when that names an existing regular file; else the
// first existing regular file among the fixed places, HOME's ".local/bin", ".bun/bin" and ".npm-global/bin", and
// each non-empty folder of PATH. Links are followed; permissions are not looked at. None when nothing is found.
std::optional<std::string> locate_claude_bin(const ClaudeSearch& search);

// The path found by the first call in this process (from the program's own environment); every later call
// answers the same, so a program installed or removed meanwhile is noticed at the next start. Thread-safe.
const std::optional<std::string>& claude_bin();

}  // namespace agents::claude_code
