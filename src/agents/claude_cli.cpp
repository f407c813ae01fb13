/*
 * Finds the claude program by asking a shell and then testing fixed, home and PATH places in that
 * order. ClaudeSearch carries the inputs, locate_claude_bin takes the first regular file, and
 * claude_bin keeps the outcome, found or not, for the life of the process.
 */
#include "agents/claude_cli.h"

#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "platform/process.h"

namespace agents::claude_code {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool names_a_file(const fs::path& path) {
  std::error_code ec;
  // With an error code given, a place that cannot be examined counts as no file instead of
  // throwing.
  return fs::is_regular_file(path, ec);
}

// What the shell names for `claude`, when it is a file (an alias or a function names none).
std::optional<std::string> from_shell(const ClaudeSearch& search) {
  process::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "command -v claude"};
  if (search.path) {
    options.env_add.emplace_back("PATH", *search.path);
  } else {
    // Removed rather than left alone, so that the shell does not search this process's own PATH
    // when the search was given none.
    options.env_remove.emplace_back("PATH");
  }
  auto output = process::run(options);
  if (!output || !output->success()) return std::nullopt;
  std::string answer(text::trim(text::to_utf8_lossy(output->out)));
  if (answer.empty() || !names_a_file(answer)) return std::nullopt;
  return answer;
}

}  // namespace

ClaudeSearch ClaudeSearch::from_environment() {
  ClaudeSearch search;
  search.home = unicode_env("HOME");
  search.path = unicode_env("PATH");
  return search;
}

std::optional<std::string> locate_claude_bin(const ClaudeSearch& search) {
  if (auto found = from_shell(search)) return found;
  std::vector<fs::path> candidates = search.fixed;
  if (search.home) {
    for (const char* folder : {".local/bin/claude", ".bun/bin/claude", ".npm-global/bin/claude"}) {
      candidates.push_back(fs::path(*search.home) / folder);
    }
  }
  if (search.path) {
    std::string_view rest(*search.path);
    while (true) {
      auto colon = rest.find(':');
      std::string_view folder = rest.substr(0, colon);
      // An empty entry is skipped, though a shell would read it as the current folder: "/a::/b"
      // adds /a/claude and /b/claude.
      if (!folder.empty()) candidates.push_back(fs::path(folder) / "claude");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& candidate : candidates) {
    if (names_a_file(candidate)) return text::path_text(candidate);
  }
  return std::nullopt;
}

const std::optional<std::string>& claude_bin() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for the search to finish.
  static const std::optional<std::string> found = locate_claude_bin(ClaudeSearch::from_environment());
  return found;
}

}  // namespace agents::claude_code
