/*
 * Works out how to start the Codex agent from the environment and the file system: its program,
 * PATH, home folder and command-line guards for a project. The PATH is built first and then placed
 * in the process options, either by the caller or by the one-argument overload. The project guards
 * walk up from the working folder to the repository's root, then produce "-c" arguments from the
 * folders found. File system errors are read as "not there", so a folder or file that can't be
 * examined is passed over.
 */
#include "agents/codex_home.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/file_io.h"
#include "core/text.h"

#include <fmt/format.h>

namespace codex_home {

namespace fs = std::filesystem;

// Ill-formed UTF-8 is treated like an unset variable, so callers go on to their next fallback. An
// empty value is still returned as set, which is why callers test for blank text themselves.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {

// The folder part of an executable text ("/usr/bin/codex" -> "/usr/bin"); empty for a bare name.
std::string folder_part(std::string_view bin) {
  while (bin.size() > 1 && bin.back() == '/') bin.remove_suffix(1);
  const std::size_t slash = bin.rfind('/');
  // No slash means a bare name, which is looked up on PATH and adds no folder of its own.
  if (slash == std::string_view::npos) return {};
  std::string_view folder = bin.substr(0, slash);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // An executable directly under the root, such as "/codex", leaves an empty text before its
  // slash, which stands for "/".
  return std::string(folder.empty() ? std::string_view("/") : folder);
}

}  // namespace

std::string build_codex_path_env(const std::optional<std::string>& codex_bin) {
  std::vector<std::string> entries;
  if (auto inherited = env_text("PATH")) {
    std::string_view rest = *inherited;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      // Empty pieces are dropped, so "/a::/b" gives "/a" and "/b". On POSIX an empty piece would
      // mean the current folder.
      if (!piece.empty()) entries.emplace_back(piece);
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
  }

  std::vector<std::string> candidates = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                         "/bin",              "/usr/sbin",      "/sbin"};
  if (auto home = env_text("HOME")) {
    for (const char* suffix : {"/.local/bin", "/.local/share/mise/shims", "/.cargo/bin", "/.bun/bin"}) {
      candidates.push_back(*home + suffix);
    }
    std::error_code ec;
    // A missing folder sets `ec` and the loop body never runs. Advancing with `increment(ec)`
    // keeps a read error from throwing and ends the loop with what was found so far.
    for (fs::directory_iterator it(fs::path(*home) / ".nvm/versions/node", ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::path bin = it->path() / "bin";
      std::error_code dir_ec;
      if (fs::is_directory(bin, dir_ec)) candidates.push_back(text::path_text(bin));
    }
  }
  if (codex_bin && !text::is_blank(*codex_bin)) {
    if (std::string folder = folder_part(*codex_bin); !folder.empty()) candidates.push_back(std::move(folder));
  }

  for (auto& candidate : candidates) {
    // Candidates go behind the inherited entries, and one already present keeps its earlier place,
    // so the user's own search order wins. An inherited "/x:/bin" starts the result as
    // "/x:/bin:/opt/homebrew/bin".
    if (std::find(entries.begin(), entries.end(), candidate) == entries.end()) entries.push_back(std::move(candidate));
  }
  std::string joined;
  for (const auto& entry : entries) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

process::Options build_codex_command_with_bin(const std::optional<std::string>& codex_bin, std::string path_value) {
  process::Options options;
  options.program = codex_bin && !text::is_blank(*codex_bin) ? *codex_bin : "codex";
  options.env_add.emplace_back("PATH", std::move(path_value));
  return options;
}

process::Options build_codex_command_with_bin(const std::optional<std::string>& codex_bin) {
  return build_codex_command_with_bin(codex_bin, build_codex_path_env(codex_bin));
}

// Only CODEX_HOME is trimmed and names the agent home itself; the two fallbacks name a user
// folder, to which ".codex" is added.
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
  // The parent's folder comes first, so a worktree shares its parent's agent home even when it has
  // one of its own.
  if (is_worktree && parent_path) {
    if (auto home = local_home(*parent_path)) return home;
  }
  return local_home(workspace_path);
}

std::optional<fs::path> resolve_workspace_codex_home(const types::WorkspaceEntry& entry,
                                                     const std::optional<std::string>& parent_path) {
  return resolve_workspace_codex_home(entry.kind == types::WorkspaceKind::Worktree, entry.path, parent_path);
}

namespace {

// `text` as a TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The folders from the repository's root (the nearest folder above `cwd` holding ".git") down to `cwd`; `cwd`
// alone outside a repository.
std::vector<fs::path> project_folders(const fs::path& cwd) {
  std::vector<fs::path> chain;
  std::error_code error;
  for (fs::path folder = cwd; !folder.empty(); folder = folder.parent_path()) {
    chain.push_back(folder);
    // Tests for existence, not for a folder, because ".git" is a plain file in a linked worktree.
    if (fs::exists(folder / ".git", error)) {
      // Collected from `cwd` upwards, so the chain is turned round to put the root first.
      std::ranges::reverse(chain);
      return chain;
    }
    // The root is its own parent, so without this stop the loop would never end. A relative path
    // ends through the loop's empty-path condition instead.
    if (folder == folder.root_path()) break;
  }
  return {cwd};
}

}  // namespace

std::vector<std::string> project_guard_args(const fs::path& cwd) {
  std::string untrusted;
  std::string instructions;
  for (const fs::path& folder : project_folders(cwd)) {
    // One inline table: the command line's dotted keys cannot name a folder, and each "-c projects=" replaces the
    // one before.
    if (!untrusted.empty()) untrusted += ", ";
    untrusted += toml_string(folder.string()) + " = { trust_level = \"untrusted\" }";
    for (const char* name : {"AGENTS.override.md", "AGENTS.md"}) {
      std::error_code error;
      const fs::path file = folder / name;
      // Skips files above 131072 bytes (4 * 32 * 1024) before reading them. If the size can't be
      // read, `file_size` returns the largest possible value, which skips the file too.
      if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > 4 * kMaxProjectInstructions) continue;
      auto text = file_io::read_bytes(file);
      // An unreadable or blank AGENTS.override.md doesn't end the search: AGENTS.md of the same
      // folder is tried next.
      if (!text || text::is_blank(*text)) continue;
      if (!instructions.empty()) instructions += "\n\n";
      instructions += fmt::format("# AGENTS.md instructions for {}\n\n{}", folder.string(), *text);
      // At most one file per folder is used.
      break;
    }
  }
  std::vector<std::string> args = {"-c", "projects = { " + untrusted + " }"};
  if (!instructions.empty()) {
    // The limit covers the joined text with its headings, before escaping. Root folders come
    // first, so the cut falls on the deepest ones. It may split a UTF-8 character, which the lossy
    // conversion below then repairs.
    if (instructions.size() > kMaxProjectInstructions) instructions.resize(kMaxProjectInstructions);
    args.push_back("-c");
    args.push_back("developer_instructions = " + toml_string(text::to_utf8_lossy(instructions)));
  }
  return args;
}

}  // namespace codex_home
