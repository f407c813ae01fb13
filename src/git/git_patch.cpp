/*
 * Turns single entries of a libgit2 diff into a path, a status letter, patch text and line counts.
 * entry_patch is the shared first step: entry_patch_text and entry_line_counts both get their
 * patch from it and treat a missing one as an empty result, not an error.
 */
#include "git/git_patch.h"

#include "core/utils.h"
#include "core/text.h"

namespace git {

git_diff_options diff_options(uint32_t flags) {
  git_diff_options options;
  git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
  options.flags = flags;
  options.old_prefix = "a/";
  options.new_prefix = "b/";
  // The limit works out to 8 * 1048576 = 8388608 bytes. libgit2 marks a larger file as binary, so
  // its patch has no lines to count.
  options.max_size = static_cast<git_off_t>(kBigFileBytes);
  return options;
}

std::optional<std::string> delta_path(const git_diff_delta* delta) {
  const char* raw = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
  if (raw == nullptr) return std::nullopt;
  return utils::git_path_text(raw);
}

std::string change_letter(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return "A";
    case GIT_DELTA_DELETED: return "D";
    case GIT_DELTA_RENAMED: return "R";
    case GIT_DELTA_TYPECHANGE: return "T";
    default: return "M";
  }
}

std::optional<libgit2::Patch> entry_patch(git_diff* diff, size_t index) {
  git_patch* raw = nullptr;
  if (git_patch_from_diff(&raw, diff, index) != 0 || raw == nullptr) return std::nullopt;
  return libgit2::Patch(raw);
}

Result<std::string> diff_patch_to_string(git_patch* patch) {
  // The buffer's memory belongs to libgit2. The text is copied into a string before the buffer is
  // disposed of, and the failure path has to dispose of it too.
  git_buf buf = GIT_BUF_INIT;
  if (int rc = git_patch_to_buf(&buf, patch); rc != 0) {
    git_buf_dispose(&buf);
    return fail(libgit2::error_text(rc));
  }
  std::string_view bytes(buf.ptr != nullptr ? buf.ptr : "", buf.size);
  std::string text = text::is_valid_utf8(bytes) ? std::string(bytes) : text::to_utf8_lossy(bytes);
  git_buf_dispose(&buf);
  return text;
}

std::optional<std::string> entry_patch_text(git_diff* diff, size_t index) {
  auto patch = entry_patch(diff, index);
  if (!patch) return std::nullopt;
  auto text = diff_patch_to_string(patch->get());
  // A failed conversion also becomes none, so a caller cannot tell it from an empty patch.
  if (!text || text::trim(*text).empty()) return std::nullopt;
  return std::move(*text);
}

namespace {

Result<LineCounts> patch_line_counts(git_patch* patch) {
  size_t context = 0, additions = 0, deletions = 0;
  if (int rc = git_patch_line_stats(&context, &additions, &deletions, patch); rc != 0) {
    return fail(libgit2::error_text(rc));
  }
  return LineCounts{static_cast<int64_t>(additions), static_cast<int64_t>(deletions)};
}

}  // namespace

Result<LineCounts> entry_line_counts(git_diff* diff, size_t index) {
  auto patch = entry_patch(diff, index);
  if (!patch) return LineCounts{};
  return patch_line_counts(patch->get());
}

}  // namespace git
