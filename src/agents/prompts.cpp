/*
 * Keeps prompts as Markdown files in two folders, one per workspace beside the settings file and
 * one under the Codex home, and serves the commands that list, create, update, delete and move
 * them. A file's optional front matter holds the description and argument hint; parse_frontmatter
 * reads that layout and build_prompt_contents writes it. A path from a caller must resolve inside
 * one of the two folders before its file is changed or removed, and new files are created without
 * ever replacing one that exists. No prompts are cached: the folders are the only record, and
 * PromptEnv supplies just the settings path and a workspace lookup.
 */
#include "agents/prompts.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agents/codex_home.h"
#include "api/commands.h"
#include "core/file_io.h"
#include "api/state.h"
#include "core/storage.h"
#include "core/text.h"
#include "core/utils.h"

namespace prompts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceScope = "workspace";
constexpr std::string_view kGlobalScope = "global";

// Reads errno at the moment of the call, so it must come right after the failed system call,
// before anything else can change the value.
std::string errno_text() { return utils::os_error_text(errno); }

// Follows links, so a dangling link counts as missing here although is_taken reports it. An error
// while looking also answers false.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// True when anything is at `path`, a dangling symbolic link included.
bool is_taken(const fs::path& path) {
  // symlink_status looks at the link itself and not at its target, which is how a dangling link is
  // seen.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A folder that already exists is no error, so callers need not test for it first.
Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Writes a new file; answers 0 or the errno value (EEXIST when anything, even a dangling link,
// is already there). A file left half written is removed.
int write_new_file(const fs::path& path, std::string_view content) {
  // O_EXCL joins the test for an existing file and its creation in one step, so a name taken after
  // a caller's is_taken check still ends in EEXIST instead of an overwrite.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = 0;
  while (error == 0 && !content.empty()) {
    // One write may take only part of the data: if 4 of 10 bytes are accepted, remove_prefix
    // leaves 6 for the next round. EINTR leaves the content as it is and tries again.
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n > 0) {
      content.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // A write that accepts nothing would repeat forever, so it is turned into an error.
      error = n == 0 ? EIO : errno;
    }
  }
  // Closing can report a write error that was delayed until then. An earlier error is kept, as it
  // is the cause.
  if (::close(fd) != 0 && error == 0) error = errno;
  // Reached only when the open above created the file, so this cannot remove a file that was there
  // before.
  if (error != 0) ::unlink(path.c_str());
  return error;
}

// A line of a prompt file as compared: without its line end, trimmed.
std::string_view comparable(std::string_view piece) { return text::trim(piece); }

// Undoes the quoting of a front matter value.
std::string unquote(std::string_view value) {
  // The length test comes first: it keeps front and back off an empty value and leaves a lone
  // quote character as it stands.
  if (value.size() < 2 || value.front() != value.back() || (value.front() != '"' && value.front() != '\'')) {
    return std::string(value);
  }
  const char quote = value.front();
  value = value.substr(1, value.size() - 2);
  if (quote == '\'') return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Drops only the backslash; the next round appends the quote. A backslash before any other
    // character stays, which matches quoted_value, where only double quotes are escaped. The
    // written text a\"b reads back as a"b.
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') continue;
    out += value[i];
  }
  return out;
}

// A front matter value as written: trimmed, line breaks as spaces (the reader is line based),
// quoted, each double quote escaped.
std::string quoted_value(std::string_view value) {
  // The value Say "hi" becomes "Say \"hi\"" with its outer quotes. Without the line break
  // replacement, the rest of a value could be read as another key or as the closing delimiter.
  std::string out = "\"";
  for (char c : text::trim(value)) {
    if (c == '"') out += '\\';
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  out += '"';
  return out;
}

// Compares whole components, so /a/prompts-old is not within /a/prompts, while a path equal to the
// root is. The test is on the text alone: links and ".." are not resolved, so an access check must
// pass canonical paths, as ensure_path_within_roots does.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Appends the ending instead of replacing an extension, so the name v1.2 gives v1.2.md and not
// v1.md.
std::string file_name_of(std::string_view name) { return std::string(name) + ".md"; }

// The allowed folders of a workspace: its prompt folder, then the global one when there is one.
Result<std::vector<fs::path>> prompt_roots_for_workspace(const PromptEnv& env, const std::string& workspace_id) {
  // The order matters: prompts_update takes the first element as the workspace folder when it
  // works out the scope. A missing global folder only shortens the list, but a failing workspace
  // folder fails the call.
  auto workspace_dir = workspace_prompts_dir(env.settings_path, workspace_id);
  if (!workspace_dir) return fail(workspace_dir.error());
  std::vector<fs::path> roots{std::move(*workspace_dir)};
  if (auto global = default_prompts_dir()) roots.push_back(std::move(*global));
  return roots;
}

// `ensure_path_within_roots` for a prompt file, and also for the folder it is named in, so that
// a link placed elsewhere that points into a prompt folder cannot make a command write, rename or
// remove outside the folders.
Result<void> ensure_prompt_file_within_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  // The system reads a path only up to a NUL byte; such a path does not name what it says.
  if (path.native().find('\0') != std::string::npos) return fail("Invalid prompt path.");
  // Resolves the file itself, so a link inside a prompt folder that points outside is refused.
  if (auto inside = ensure_path_within_roots(path, roots); !inside) return inside;
  // A bare file name has no parent path; it lies in the current directory, which "." makes
  // resolvable.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto inside = ensure_path_within_roots(folder, roots); !inside) {
    return fail("Prompt path is not within allowed directories.");
  }
  return {};
}

// Looks the id up before it is used as a folder name in a path, so an unknown id never reaches the
// file system.
Result<std::vector<fs::path>> checked_roots(const PromptEnv& env, const std::string& workspace_id) {
  if (!env.workspace_exists(workspace_id)) return fail("workspace not found");
  return prompt_roots_for_workspace(env, workspace_id);
}

// The folder that `scope` names for the workspace.
Result<fs::path> scope_folder(const PromptEnv& env, const std::string& workspace_id, const std::string& scope) {
  // The workspace must be known even for the global scope, whose folder does not depend on it.
  if (!env.workspace_exists(workspace_id)) return fail("workspace not found");
  if (scope == kGlobalScope) {
    auto global = default_prompts_dir();
    if (!global) return fail("Unable to resolve CODEX_HOME");
    return *global;
  }
  // Scopes are compared exactly, so "Global" with a capital falls through to the error below.
  if (scope == kWorkspaceScope) return workspace_prompts_dir(env.settings_path, workspace_id);
  return fail("Invalid scope.");
}

}  // namespace

// An absent description or hint is written as null, so each key is present in every entry. The
// ordered JSON type keeps the keys in the order they are set here.
nlohmann::ordered_json to_json(const CustomPromptEntry& entry) {
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json out;
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["description"] = optional(entry.description);
  out["argumentHint"] = optional(entry.argument_hint);
  out["content"] = entry.content;
  out["scope"] = entry.scope;
  return out;
}

// Splits a file into front matter and body. From "---", "Description: 'Fix'", "---", "Body" on
// four lines it takes the description Fix and the body Body. The front matter counts only when a
// closing delimiter is found; otherwise the whole file, first line included, is the body.
ParsedPrompt parse_frontmatter(std::string_view file) {
  ParsedPrompt parsed;
  std::size_t offset = file.find('\n');
  const std::string_view first = file.substr(0, offset);
  // Without a line break after the first delimiter there can be no closing line, so a file holding
  // just "---" is all body.
  if (file.empty() || comparable(first) != "---" || offset == std::string_view::npos) {
    parsed.body = std::string(file);
    return parsed;
  }
  ++offset;
  while (offset < file.size()) {
    const std::size_t end = file.find('\n', offset);
    // A last line without a line break runs to the end of the file. If it is the closing
    // delimiter, the body is empty.
    const std::size_t next = end == std::string_view::npos ? file.size() : end + 1;
    const std::string_view line = comparable(file.substr(offset, next - offset));
    // Moves on before the line is examined, so the continue below cannot read the same line again,
    // and at the closing delimiter the offset already marks the start of the body.
    offset = next;
    if (line == "---") {
      parsed.body = std::string(file.substr(offset));
      return parsed;
    }
    const std::size_t colon = line.find(':');
    // Blank lines, comments and lines without a colon are passed over and do not make the front
    // matter invalid.
    if (line.empty() || line.starts_with('#') || colon == std::string_view::npos) continue;
    // Only the first colon separates: "description: a: b" gives the value "a: b".
    std::string key(text::trim(line.substr(0, colon)));
    // Lowers ASCII letters only (D is 68, d is 100), so the result does not depend on the locale
    // and the bytes of UTF-8 characters stay intact.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    std::string value = unquote(text::trim(line.substr(colon + 1)));
    // When a key is repeated the last one wins. A key with nothing after the colon gives an empty
    // string, not an absent value.
    if (key == "description") {
      parsed.description = std::move(value);
    } else if (key == "argument-hint" || key == "argument_hint") {
      parsed.argument_hint = std::move(value);
    }
  }
  // Never closed: there is no front matter.
  return ParsedPrompt{std::nullopt, std::nullopt, std::string(file)};
}

// The counterpart of parse_frontmatter: the body is appended unchanged, so reading the result
// gives it back exactly. A blank description or hint is left out and reads back as absent.
std::string build_prompt_contents(const std::optional<std::string>& description,
                                  const std::optional<std::string>& argument_hint, std::string_view body) {
  const bool has_description = description && !text::is_blank(*description);
  const bool has_hint = argument_hint && !text::is_blank(*argument_hint);
  if (!has_description && !has_hint) {
    // A body that opens with a delimiter line would read back as a front matter: an empty front
    // matter in front keeps it a body.
    const std::string_view first = body.substr(0, body.find('\n'));
    // The line break is required because the reader takes a lone "---" as body anyway. For the
    // body "---", "x", "---" on three lines, the two added lines are consumed on reading and all
    // three remain.
    if (comparable(first) == "---" && body.find('\n') != std::string_view::npos) {
      return "---\n---\n" + std::string(body);
    }
    return std::string(body);
  }
  std::string out = "---\n";
  if (has_description) out += "description: " + quoted_value(*description) + "\n";
  if (has_hint) out += "argument-hint: " + quoted_value(*argument_hint) + "\n";
  out += "---\n";
  out += body;
  return out;
}

std::optional<fs::path> default_prompts_dir() {
  if (auto codex_home = codex_home::env_text("CODEX_HOME")) {
    const std::string_view trimmed = text::trim(*codex_home);
    if (!trimmed.empty()) {
      const fs::path home{std::string(trimmed)};
      // A CODEX_HOME that names a missing folder means no global folder at all; it does not fall
      // back to the home directory.
      if (!path_exists(home)) return std::nullopt;
      std::error_code ec;
      const fs::path canonical = fs::canonical(home, ec);
      // If the path cannot be resolved, it is used as written.
      return (ec ? home : canonical) / "prompts";
    }
  }
  // CODEX_HOME is blank or unset here, so this is HOME/.codex or USERPROFILE/.codex (not trimmed).
  if (auto home = codex_home::resolve_default_codex_home()) return *home / "prompts";
  return std::nullopt;
}

// Only builds the path and creates nothing: settings in /data/app/settings.json and the id w1 give
// /data/app/workspaces/w1/prompts. A settings path that is empty or just "/" names no file, hence
// the error.
Result<fs::path> workspace_prompts_dir(const fs::path& settings_path, std::string_view workspace_id) {
  if (!settings_path.has_relative_path()) return fail("Unable to resolve app data dir.");
  return settings_path.parent_path() / "workspaces" / std::string(workspace_id) / "prompts";
}

// Reads one folder without its subfolders. A folder that cannot be opened gives an empty list, an
// error midway ends the list with what was found, and a file that cannot be read is left out.
std::vector<CustomPromptEntry> discover_prompts_in(const fs::path& folder, std::string_view scope) {
  std::vector<CustomPromptEntry> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code type_ec;
    // Follows links, so a link to a regular file is listed, while folders and dangling links are
    // not.
    if (!fs::is_regular_file(path, type_ec)) continue;
    const std::string extension = path.extension().string();
    // The extension includes its dot, so ".md" has three characters and the letters are at 1 and
    // 2. Either case is accepted for each letter.
    if (extension.size() != 3 || (extension[1] != 'm' && extension[1] != 'M') ||
        (extension[2] != 'd' && extension[2] != 'D')) {
      continue;
    }
    std::string name = path.stem().string();
    // The name and text end up in JSON, where nlohmann's serializer throws by default on invalid
    // UTF-8; one such file would otherwise spoil the whole list.
    if (!text::is_valid_utf8(name)) continue;
    auto file = file_io::read_bytes(path);
    if (!file || !text::is_valid_utf8(*file)) continue;
    ParsedPrompt parsed = parse_frontmatter(*file);
    found.push_back({std::move(name), text::path_text(folder / path.filename()), std::move(parsed.description),
                     std::move(parsed.argument_hint), std::move(parsed.body), std::string(scope)});
  }
  // Byte order, so "Z" sorts before "a". A stable sort leaves equal names, such as a.md and a.MD,
  // in the order the folder gave them.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return found;
}

// Trims before it checks, so " fix " is accepted as "fix" but "my fix" is refused. With separators
// ruled out, the name is a single path component once file_name_of adds the ending; even ".."
// becomes the plain file name "...md".
Result<std::string> sanitize_prompt_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return fail("Prompt name is required.");
  if (text::contains_white_space(trimmed)) return fail("Prompt name cannot include whitespace.");
  if (trimmed.find_first_of("/\\") != std::string_view::npos) {
    return fail("Prompt name cannot include path separators.");
  }
  // The system would cut the file name at a NUL byte: the file would not be the one named.
  if (trimmed.find('\0') != std::string_view::npos) return fail("Prompt name cannot include a NUL character.");
  return std::string(trimmed);
}

Result<void> ensure_path_within_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  std::error_code ec;
  // canonical resolves links and ".." and needs the path to exist, so this check cannot be used
  // for a file still to be created.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("Invalid prompt path.");
  for (const fs::path& root : roots) {
    const fs::path canonical_root = fs::canonical(root, ec);
    // A root that cannot be resolved, such as a folder not yet created, cannot contain the path;
    // the others are still tried.
    if (ec) continue;
    if (is_within(canonical, canonical_root)) return {};
  }
  return fail("Prompt path is not within allowed directories.");
}

// Moves without replacing the target. RENAME_NOREPLACE makes the kernel refuse an existing target
// within the rename itself, so no gap lies between test and move.
Result<void> move_file(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EINVAL) {
    // A file system without no-replace renames: check, then rename.
    if (is_taken(to)) return fail(utils::os_error_text(EEXIST));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
  }
  // errno comes from whichever rename failed last. EXDEV means the two folders are on different
  // file systems, where a rename is impossible and the file must be copied.
  if (errno != EXDEV) return fail(errno_text());
  std::error_code ec;
  // With no copy options an existing target is an error, which keeps the no-replace rule on this
  // path too.
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return fail(ec.message());
  // The source goes only after the copy has succeeded, so a failed copy does not lose the prompt.
  if (::unlink(from.c_str()) != 0) return fail(errno_text());
  return {};
}

// The lookup holds a reference to the state, which must outlive the returned value. The mutex is
// held for one lookup at a time, so two lookups in the same command may answer differently.
PromptEnv prompt_env(AppState& state) {
  return {state.settings_path, [&state](const std::string& workspace_id) {
            std::lock_guard lock(state.workspaces_mutex);
            return state.workspaces.contains(workspace_id);
          }};
}

// An unknown workspace is no error here: the list then holds just the global prompts.
Result<nlohmann::ordered_json> prompts_list(const PromptEnv& env, const std::string& workspace_id) {
  std::optional<fs::path> workspace_dir;
  if (env.workspace_exists(workspace_id)) {
    if (auto dir = workspace_prompts_dir(env.settings_path, workspace_id)) workspace_dir = std::move(*dir);
  }
  const std::optional<fs::path> global_dir = default_prompts_dir();
  try {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Workspace prompts come first, then global ones, each group sorted by itself. The same name
    // may appear in both and is told apart by its scope.
    for (const auto& [folder, scope] : {std::pair{workspace_dir, kWorkspaceScope}, std::pair{global_dir, kGlobalScope}}) {
      if (!folder) continue;
      std::error_code ec;
      // The error is ignored on purpose of the listing: a folder that could not be made simply
      // yields no prompts.
      fs::create_directories(*folder, ec);
      for (const CustomPromptEntry& entry : discover_prompts_in(*folder, scope)) out.push_back(to_json(entry));
    }
    return out;
  } catch (const std::exception&) {
    return fail("prompt discovery failed");
  }
}

// Creates the folder when needed, so the path returned on success can be opened at once.
Result<std::string> prompts_workspace_dir(const PromptEnv& env, const std::string& workspace_id) {
  if (!env.workspace_exists(workspace_id)) return fail("workspace not found");
  auto folder = workspace_prompts_dir(env.settings_path, workspace_id);
  if (!folder) return fail(folder.error());
  if (auto created = create_folder(*folder); !created) return fail(created.error());
  return text::path_text(*folder);
}

Result<std::string> prompts_global_dir() {
  auto folder = default_prompts_dir();
  if (!folder) return fail("Unable to resolve CODEX_HOME");
  if (auto created = create_folder(*folder); !created) return fail(created.error());
  return text::path_text(*folder);
}

// The name and scope are settled before anything touches the disk. The returned entry repeats the
// arguments as given, whereas a later listing reads the file, where the description and hint are
// trimmed and blank ones are absent.
Result<CustomPromptEntry> prompts_create(const PromptEnv& env, const std::string& workspace_id,
                                         const std::string& scope, const std::string& name,
                                         const std::optional<std::string>& description,
                                         const std::optional<std::string>& argument_hint, const std::string& content) {
  auto clean_name = sanitize_prompt_name(name);
  if (!clean_name) return fail(clean_name.error());
  auto folder = scope_folder(env, workspace_id, scope);
  if (!folder) return fail(folder.error());

  const fs::path path = *folder / file_name_of(*clean_name);
  // Answers early, before a folder is created; the exclusive open in write_new_file has the final
  // say.
  if (is_taken(path)) return fail("Prompt already exists.");
  if (auto created = create_folder(*folder); !created) return fail(created.error());
  if (const int error = write_new_file(path, build_prompt_contents(description, argument_hint, content))) {
    return fail(error == EEXIST ? "Prompt already exists." : utils::os_error_text(error));
  }
  return CustomPromptEntry{*clean_name, text::path_text(path), description, argument_hint, content, scope};
}

// Rewrites a prompt in place when its file name stays the same, otherwise writes a new file beside
// it and removes the old one. The folder never changes here; that is the work of prompts_move.
Result<CustomPromptEntry> prompts_update(const PromptEnv& env, const std::string& workspace_id,
                                         const std::string& path_text, const std::string& name,
                                         const std::optional<std::string>& description,
                                         const std::optional<std::string>& argument_hint, const std::string& content) {
  auto clean_name = sanitize_prompt_name(name);
  if (!clean_name) return fail(clean_name.error());
  const fs::path path{path_text};
  if (!path_exists(path)) return fail("Prompt not found.");
  auto roots = checked_roots(env, workspace_id);
  if (!roots) return fail(roots.error());
  if (auto inside = ensure_prompt_file_within_roots(path, *roots); !inside) return fail(inside.error());
  if (!path.has_relative_path()) return fail("Unable to resolve prompt directory.");

  const fs::path new_path = path.parent_path() / file_name_of(*clean_name);
  const std::string contents = build_prompt_contents(description, argument_hint, content);
  // Compares the full file name: saving x.MD under the name x gives x.md, which takes the renaming
  // branch on account of the ending.
  if (new_path == path) {
    // Rewritten whole, never half: the old prompt stays if the write fails.
    std::error_code ec;
    // Resolves a link so that the file it points to is rewritten and not the link itself.
    const fs::path target = fs::canonical(path, ec);
    if (ec) return fail(ec.message());
    if (auto written = storage::write_file_atomic(target, contents); !written) return fail(written.error());
  } else {
    if (is_taken(new_path)) return fail("Prompt with that name already exists.");
    if (const int error = write_new_file(new_path, contents)) {
      return fail(error == EEXIST ? "Prompt with that name already exists." : utils::os_error_text(error));
    }
    // Comes last, so that the old prompt is still there if writing the new one fails.
    if (::unlink(path.c_str()) != 0) return fail(errno_text());
  }

  // Asked again because the workspace may have been removed since the first lookup. The file has
  // already been written by this point.
  if (!env.workspace_exists(workspace_id)) return fail("workspace not found");
  // The first root is the workspace's prompt folder.
  const std::string scope(is_within(new_path, (*roots)[0]) ? kWorkspaceScope : kGlobalScope);
  return CustomPromptEntry{*clean_name, text::path_text(new_path), description, argument_hint, content, scope};
}

// A file that is already gone counts as success, so deleting twice is no error. This is decided
// before the workspace is looked up.
Result<void> prompts_delete(const PromptEnv& env, const std::string& workspace_id, const std::string& path_text) {
  const fs::path path{path_text};
  if (!path_exists(path)) return {};
  auto roots = checked_roots(env, workspace_id);
  if (!roots) return fail(roots.error());
  if (auto inside = ensure_prompt_file_within_roots(path, *roots); !inside) return fail(inside.error());
  // Removes the named entry itself: for a link, the link goes and its target stays.
  if (::unlink(path.c_str()) != 0) return fail(errno_text());
  return {};
}

Result<CustomPromptEntry> prompts_move(const PromptEnv& env, const std::string& workspace_id,
                                       const std::string& path_text, const std::string& scope) {
  const fs::path path{path_text};
  if (!path_exists(path)) return fail("Prompt not found.");
  auto roots = checked_roots(env, workspace_id);
  if (!roots) return fail(roots.error());
  if (auto inside = ensure_prompt_file_within_roots(path, *roots); !inside) return fail(inside.error());

  const fs::path file_name = path.filename();
  // A path ending in a separator has an empty file name, and "." or ".." names a folder; none of
  // them can be carried over to the other scope.
  if (file_name.empty() || file_name == "." || file_name == ".." || !text::is_valid_utf8(file_name.native())) {
    return fail("Invalid prompt path.");
  }
  auto folder = scope_folder(env, workspace_id, scope);
  if (!folder) return fail(folder.error());

  const fs::path target = *folder / file_name;
  // Must precede the is_taken test, which would find the prompt itself and report a name conflict.
  if (target == path) return fail("Prompt is already in that scope.");
  if (is_taken(target)) return fail("Prompt with that name already exists.");
  if (auto created = create_folder(*folder); !created) return fail(created.error());
  if (auto moved = move_file(path, target); !moved) {
    // Another writer can take the name between the check above and the move; the answer is then
    // the same as for that check.
    if (is_taken(target) && path_exists(path)) return fail("Prompt with that name already exists.");
    return fail(moved.error());
  }

  // The caller gave only a path and a scope, so the rest of the entry is read back from the moved
  // file. The move is already done, so an unreadable or non-UTF-8 file gives empty text instead of
  // an error.
  std::string moved_text = file_io::read_bytes(target).value_or(std::string());
  if (!text::is_valid_utf8(moved_text)) moved_text.clear();
  ParsedPrompt parsed = parse_frontmatter(moved_text);
  std::string name = target.stem().string();
  if (!text::is_valid_utf8(name)) name.clear();
  return CustomPromptEntry{std::move(name),          text::path_text(target), std::move(parsed.description),
                           std::move(parsed.argument_hint), std::move(parsed.body), scope};
}

namespace {

// `run` with the prompt folders of the application state before the decoded values.
template <class Run>
auto with_env(Run run) {
  // Builds a fresh PromptEnv on each call, which lets the command functions take an environment
  // and plain values without knowing AppState.
  return [run](AppState& state, const auto&... values) { return run(prompt_env(state), values...); };
}

}  // namespace

// The fields are passed on by position, so their order in each entry must match the parameters
// after env in the function. Several of these are strings, and swapping two would still compile.
void register_commands(commands::Registry& registry) {
  using commands::body;
  using commands::optional;
  using commands::required;
  using Text = std::string;
  const auto workspace = required<Text>("workspaceId");
  registry.add("prompts_list", body(with_env(prompts_list), workspace));
  registry.add("prompts_workspace_dir", body(with_env(prompts_workspace_dir), workspace));
  // Needs no workspace or environment, so it bypasses with_env.
  registry.add("prompts_global_dir", body([](commands::Call&) { return prompts_global_dir(); }));
  registry.add("prompts_create",
               body(with_env(prompts_create), workspace, required<Text>("scope"), required<Text>("name"),
                    optional<Text>("description"), optional<Text>("argumentHint"), required<Text>("content").free_text()));
  registry.add("prompts_update",
               body(with_env(prompts_update), workspace, required<Text>("path"), required<Text>("name"),
                    optional<Text>("description"), optional<Text>("argumentHint"), required<Text>("content").free_text()));
  registry.add("prompts_delete", body(with_env(prompts_delete), workspace, required<Text>("path")));
  registry.add("prompts_move", body(with_env(prompts_move), workspace, required<Text>("path"), required<Text>("scope")));
}

}  // namespace prompts
