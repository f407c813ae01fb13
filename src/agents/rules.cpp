/*
 * Records approved commands as allow blocks in a rules file and decides from such blocks whether a
 * shell command line is covered. remember_approval_rule copies the workspace's folders under the
 * state's mutex, then remember_rule cleans the words, resolves the file and calls
 * append_prefix_rule, which holds a lock file across reading, duplicate check and replacement. The
 * duplicate check and read_allowed_prefixes share one line-based scan, for_each_rule_block, so the
 * layout rule_block writes must stay readable by it. allows_command only reads and takes no lock.
 */
#include "agents/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agents/codex_home.h"
#include "api/commands.h"
#include "core/file_io.h"
#include "api/state.h"
#include "core/storage.h"
#include "core/text.h"
#include "core/utils.h"

namespace rules {

namespace fs = std::filesystem;

// The existence of the file is the lock, so removing its name lets the next writer's exclusive
// create succeed.
RulesFileLock::~RulesFileLock() { ::unlink(lock_path_.c_str()); }

// Works byte by byte, so multi-byte UTF-8 passes through unchanged. parse_pattern undoes these
// escapes; a new one added here must be added there too.
std::string escape_string(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// The words git and push give "git", "push" without brackets, which the callers add. An empty list
// gives empty text.
std::string format_pattern_list(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += escape_string(words[i]);
    out += '"';
  }
  return out;
}

namespace {

// Takes the lock by creating the lock file exclusively; removes a lock left by a dead writer.
Result<std::unique_ptr<RulesFileLock>> acquire_lock(const fs::path& lock_path, const LockTiming& timing) {
  // The steady clock keeps the waiting time right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (;;) {
    // O_EXCL makes the test and the creation one step, so two writers cannot both succeed.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return std::make_unique<RulesFileLock>(lock_path);
    }
    // Only an existing file means that someone holds the lock; other errors would not pass by
    // waiting, so they fail at once.
    if (errno != EEXIST) return fail(utils::os_error_text(errno));

    struct stat info {};
    if (::stat(lock_path.c_str(), &info) == 0) {
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      // File times follow the system clock, so the age is measured with it. A modification time in
      // the future never counts as stale. With the default timing, a lock 31 seconds old is
      // removed and retried without a pause.
      const auto now = std::chrono::system_clock::now();
      if (modified < now && now - modified > timing.stale_after && ::unlink(lock_path.c_str()) == 0) continue;
    }
    // Checked after an attempt, so even a deadline of zero tries once.
    if (std::chrono::steady_clock::now() >= deadline) return fail("timed out waiting for rules file lock");
    std::this_thread::sleep_for(timing.pause);
  }
}

// The text after the first "=", trimmed, without trailing commas.
std::string_view assigned_value(std::string_view line) {
  // Callers make sure that the line has a "=". For example, pattern = ["ls"], gives ["ls"].
  std::string_view value = text::trim(line.substr(line.find('=') + 1));
  while (!value.empty() && value.back() == ',') value.remove_suffix(1);
  return value;
}

// The "pattern" and "decision" values of one `prefix_rule(` ... `)` block, in their order.
struct RuleBlock {
  // These are views into the scanned text and must not outlive it.
  std::vector<std::string_view> patterns;
  std::vector<std::string_view> decisions;
};

// Calls `on_block` for each block of the rules text that a line starting with ")" closes; a "prefix_rule(" line
// starts a block afresh.
void for_each_rule_block(std::string_view content, const std::function<void(const RuleBlock&)>& on_block) {
  std::optional<RuleBlock> block;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // A last line without a line break has no end position; consuming the whole rest then ends the
    // loop.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    line = text::trim(line);
    // Only the start of the line is tested and the rest is not read, so values count only on lines
    // of their own. An unfinished earlier block is discarded.
    if (line.starts_with("prefix_rule(")) {
      block.emplace();
    } else if (!block) {
      continue;
    } else if (line.starts_with("pattern") && line.find('=') != std::string_view::npos) {
      // The value ends with its line; a list spread over several lines is not joined.
      block->patterns.push_back(assigned_value(line));
    } else if (line.starts_with("decision") && line.find('=') != std::string_view::npos) {
      block->decisions.push_back(assigned_value(line));
    } else if (line.starts_with(")")) {
      on_block(*block);
      block.reset();
    }
  }
}

// True when a one-line `prefix_rule` block allowing exactly `wanted` (white space removed) exists.
bool contains_rule(std::string_view content, std::string_view wanted) {
  bool found = false;
  for_each_rule_block(content, [&](const RuleBlock& block) {
    const bool pattern_matches = std::ranges::any_of(
        block.patterns, [&](std::string_view pattern) { return text::remove_white_space(pattern) == wanted; });
    // Either quote style counts here, while read_allowed_prefixes accepts double quotes only.
    const bool decision_allows = std::ranges::any_of(block.decisions, [](std::string_view value) {
      return value.find("\"allow\"") != std::string_view::npos || value.find("'allow'") != std::string_view::npos;
    });
    found = found || (pattern_matches && decision_allows);
  });
  return found;
}

// Puts each value and the closing parenthesis on its own line, as for_each_rule_block needs to
// find them again.
std::string rule_block(const std::vector<std::string>& words) {
  return fmt::format("prefix_rule(\n    pattern = [{}],\n    decision = \"allow\",\n)\n", format_pattern_list(words));
}

}  // namespace

Result<void> append_prefix_rule(const fs::path& rules_path, const std::vector<std::string>& words,
                                const LockTiming& timing) {
  std::error_code ec;
  // The lock file lives in this folder too, so the folder must exist before the lock is taken.
  fs::create_directories(rules_path.parent_path(), ec);
  if (ec) return fail(ec.message());

  fs::path lock_path = rules_path;
  lock_path.replace_extension("lock");
  // Held until the function returns. Without it, two writers could start from the same old text
  // and the later replacement would lose the other's rule.
  auto lock = acquire_lock(lock_path, timing);
  if (!lock) return fail(lock.error());

  auto old_text = file_io::read_text_if_exists(rules_path);
  // Stopping here keeps a file that could not be read from being replaced by the new block alone.
  if (!old_text) return fail("Failed to read rules file: " + old_text.error());

  // White space is removed just as contains_rule does it, so a different spacing of the list still
  // counts as the same rule.
  const std::string wanted = text::remove_white_space(fmt::format("[{}]", format_pattern_list(words)));
  if (contains_rule(*old_text, wanted)) return {};

  std::string content = std::move(*old_text);
  // Leaves one blank line before the new block, first ending an unfinished last line. An empty
  // file gets no leading blank line.
  if (!content.empty()) {
    if (content.back() != '\n') content += '\n';
    content += '\n';
  }
  content += rule_block(words);
  // A rules file that is a link keeps being one: its target is replaced.
  std::error_code status_ec, link_ec;
  const fs::path target = fs::is_symlink(rules_path, status_ec) ? fs::canonical(rules_path, link_ec) : rules_path;
  // Set only for a link that cannot be resolved, such as one whose target is gone.
  if (link_ec) return fail(link_ec.message());
  return storage::write_file_atomic(target, content);
}

std::optional<WorkspaceFolders> find_workspace_folders(const storage::WorkspaceMap& workspaces,
                                                       const std::string& workspace_id) {
  const auto it = workspaces.find(workspace_id);
  if (it == workspaces.end()) return std::nullopt;
  const types::WorkspaceEntry& entry = it->second;
  // The paths are copied, so the result stays valid after the caller releases the map's lock.
  WorkspaceFolders folders{entry.kind == types::WorkspaceKind::Worktree, entry.path, std::nullopt};
  // A parent id that is not listed leaves parent_path empty rather than failing the lookup.
  if (entry.parent_id) {
    if (const auto parent = workspaces.find(*entry.parent_id); parent != workspaces.end()) {
      folders.parent_path = parent->second.path;
    }
  }
  return folders;
}

Result<nlohmann::json> remember_approval_rule(AppState& state, const std::string& workspace_id,
                                              const std::vector<std::string>& command) {
  std::optional<WorkspaceFolders> folders;
  {
    // The scope ends before any file work, so waiting for the rules lock never blocks users of the
    // workspace map.
    std::lock_guard lock(state.workspaces_mutex);
    folders = find_workspace_folders(state.workspaces, workspace_id);
  }
  return remember_rule(folders, command);
}

Result<nlohmann::json> remember_rule(const std::optional<WorkspaceFolders>& workspace,
                                     const std::vector<std::string>& command) {
  std::vector<std::string> words;
  // Blank words are dropped and the others trimmed: " git ", "", "push" becomes git, push.
  for (const std::string& word : command) {
    const std::string_view trimmed = text::trim(word);
    if (!trimmed.empty()) words.emplace_back(trimmed);
  }
  if (words.empty()) return fail("empty command");
  if (!workspace) return fail("workspace not found");

  auto rules_path = rules_path_of(*workspace);
  if (!rules_path) return fail("Unable to resolve CODEX_HOME");
  if (auto appended = append_prefix_rule(*rules_path, words); !appended) return fail(appended.error());
  return nlohmann::json{{"ok", true}, {"rulesPath", text::path_text(*rules_path)}};
}

std::optional<fs::path> rules_path_of(const WorkspaceFolders& workspace) {
  auto home = codex_home::resolve_workspace_codex_home(workspace.is_worktree, workspace.path, workspace.parent_path);
  // The default home is only a fallback for a workspace that resolves to none.
  if (!home) home = codex_home::resolve_default_codex_home();
  if (!home) return std::nullopt;
  return *home / "rules" / "default.rules";
}

namespace {

// The quoted words of a pattern list ("a", "b"), unescaped; none when the list is malformed.
std::optional<std::vector<std::string>> parse_pattern(std::string_view list) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (true) {
    while (at < list.size() && (list[at] == ' ' || list[at] == '\t' || list[at] == ',')) ++at;
    // An empty list ends here with no words, which is distinct from a malformed one.
    if (at == list.size()) return words;
    // Words must be in double quotes; anything else rejects the whole list.
    if (list[at] != '"') return std::nullopt;
    std::string word;
    for (++at;; ++at) {
      if (at >= list.size()) return std::nullopt;
      char c = list[at];
      if (c == '"') break;
      if (c == '\\' && at + 1 < list.size()) {
        c = list[++at];
        // Any other escaped character stands for itself, which covers the quote and the backslash.
        word += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      } else {
        word += c;
      }
    }
    ++at;
    words.push_back(std::move(word));
  }
}

std::optional<std::vector<std::string>> split_command_line(std::string_view line) {
  // Refused even inside quotes: echo "a;b" gives none, although a shell would run one command.
  if (line.find_first_of(";&|<>$`()\n\r") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> words;
  std::string current;
  // Tells an empty quoted word from no word, so git "" gives two words.
  bool has_word = false;
  char quote = 0;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    // Inside single quotes a backslash is an ordinary character, and so is one at the very end of
    // the line.
    if (c == '\\' && quote != '\'' && at + 1 < line.size()) {
      current += line[++at];
      has_word = true;
    } else if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      has_word = true;
    } else if (c == ' ' || c == '\t') {
      if (has_word) words.push_back(std::move(current));
      current.clear();
      has_word = false;
    } else {
      current += c;
      has_word = true;
    }
  }
  // An unclosed quote leaves the words uncertain, so there is no answer.
  if (quote) return std::nullopt;
  if (has_word) words.push_back(std::move(current));
  return words;
}

}  // namespace

std::vector<std::vector<std::string>> read_allowed_prefixes(std::string_view content) {
  std::vector<std::vector<std::string>> allowed;
  for_each_rule_block(content, [&](const RuleBlock& block) {
    // The last decision counts, and the last pattern in brackets.
    if (block.decisions.empty() || block.decisions.back() != "\"allow\"") return;
    std::optional<std::vector<std::string>> pattern;
    for (std::string_view value : block.patterns) {
      // A later bracketed list that is malformed clears an earlier good one, and the block then
      // allows nothing.
      if (value.starts_with('[') && value.ends_with(']')) pattern = parse_pattern(value.substr(1, value.size() - 2));
    }
    // An empty prefix would match every command, so it is left out.
    if (pattern && !pattern->empty()) allowed.push_back(std::move(*pattern));
  });
  return allowed;
}

bool allows_command(const fs::path& rules_path, std::string_view command_line) {
  auto words = split_command_line(command_line);
  if (!words || words->empty()) return false;
  auto content = file_io::read_text_if_exists(rules_path);
  // A file that cannot be read allows nothing.
  if (!content) return false;
  for (const auto& prefix : read_allowed_prefixes(*content)) {
    // Whole words are compared: git push covers git push origin, but not git pushx or git alone.
    // The size test must come first, or the comparison would read past the end of the command's
    // words.
    if (prefix.size() <= words->size() && std::equal(prefix.begin(), prefix.end(), words->begin())) return true;
  }
  return false;
}

void register_commands(commands::Registry& registry) {
  registry.add("remember_approval_rule",
               commands::body(remember_approval_rule, commands::required<std::string>("workspaceId"),
                              commands::required<std::vector<std::string>>("command")));
}

}  // namespace rules
