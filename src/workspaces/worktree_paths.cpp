/*
 * Turns repository, branch and copy names into folder names and picks paths under the home folder
 * for them. A name is first reduced to plain ASCII, then the unique-path functions probe the disk
 * with numbered suffixes until a path has no entry. Nothing here creates a folder, so a path that
 * was found free is not reserved: the caller has to create it and deal with a failure.
 */
#include "workspaces/worktree_paths.h"

#include <cstdlib>
#include <optional>

#include "core/text.h"

namespace worktree_paths {

namespace {

// A value that is not valid UTF-8 or is blank after trimming counts as unset, so with HOME set to
// two spaces resolve_home_dir goes on to USERPROFILE.
std::optional<std::string> env_dir(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  std::string value(text::trim(raw));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::filesystem::path> resolve_home_dir() {
  if (auto home = env_dir("HOME")) return std::filesystem::path(*home);
  if (auto profile = env_dir("USERPROFILE")) return std::filesystem::path(*profile);
  return fail("Unable to resolve home directory.");
}

Result<std::filesystem::path> scratchpad_dir() {
  auto home = resolve_home_dir();
  if (!home) return fail(home.error());
  return *home / "korvanth" / "scratchpad";
}

Result<std::filesystem::path> worktree_repo_dir(std::string_view repo_name) {
  auto home = resolve_home_dir();
  if (!home) return fail(home.error());
  return *home / "korvanth" / "worktrees" / sanitize_folder_name(repo_name, "repo");
}

// Works byte by byte: "añb/c" gives "a-b-c", because the first byte of "ñ" becomes "-", its second
// byte is skipped and the slash becomes "-".
std::string sanitize_folder_name(std::string_view name, std::string_view fallback) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    // One "-" per code point: the continuation bytes of a multi-byte character add nothing.
    if ((c & 0xC0) == 0x80) continue;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    out += keep ? static_cast<char>(c) : '-';
  }
  auto first = out.find_first_not_of('-');
  // Nothing but dashes, or nothing at all, is left.
  if (first == std::string::npos) return std::string(fallback);
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // "." and ".." would name the folder itself or its parent.
  if (out.find_first_not_of('.') == std::string::npos) return std::string(fallback);
  return out;
}

}  // namespace worktree_paths

namespace workspaces {

namespace {

bool is_free(const std::filesystem::path& path) {
  std::error_code ec;
  return !std::filesystem::exists(path, ec);  // follows links: a dangling link counts as free
}

// Number 1 is the plain name, so suffixes begin at 2: "fix", then "fix-2", "fix-3".
std::filesystem::path candidate(const std::filesystem::path& folder, std::string_view name, int number) {
  if (number < 2) return folder / std::string(name);
  return folder / (std::string(name) + "-" + std::to_string(number));
}

}  // namespace

// "feature/login" gives "login"; "feature/" has an empty last segment and gives the fallback.
std::string worktree_dir_name_from_branch(std::string_view branch) {
  auto slash = branch.rfind('/');
  std::string_view last = slash == std::string_view::npos ? branch : branch.substr(slash + 1);
  return worktree_paths::sanitize_folder_name(last, "worktree");
}

std::filesystem::path unique_worktree_path(const std::filesystem::path& folder, std::string_view name) {
  for (int number = 1; number <= 999; ++number) {
    auto path = candidate(folder, name, number);
    if (is_free(path)) return path;
  }
  // No error is reported here, so the returned path can already be occupied.
  return candidate(folder, name, 1);
}

Result<std::filesystem::path> unique_worktree_path_for_rename(const std::filesystem::path& folder,
                                                              std::string_view name,
                                                              const std::filesystem::path& current_path) {
  for (int number = 1; number <= 999; ++number) {
    auto path = candidate(folder, name, number);
    // The current path is accepted although it exists: renaming "a/login" to "b/login" keeps the
    // folder "login" instead of moving it to "login-2". The comparison is textual, so both paths
    // must be spelled alike.
    if (path.compare(current_path) == 0 || is_free(path)) return path;
  }
  return fail(fmt::format("Failed to find an available worktree path under {}.", folder.string()));
}

std::filesystem::path build_clone_destination_path(const std::filesystem::path& copies_folder,
                                                   std::string_view copy_name) {
  return unique_worktree_path(copies_folder, worktree_paths::sanitize_folder_name(copy_name, "copy"));
}

}  // namespace workspaces
