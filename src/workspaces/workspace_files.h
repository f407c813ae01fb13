// The files of a workspace as the page's file panel sees them (a sorted listing and bounded text reads
// that never leave the workspace folder), opening a path in another application, and the cache of
// images pasted into the composer ("composer_images" in the data directory).
#pragma once
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/commands.h"
#include "git/git_roots.h"
#include "core/json_read.h"
#include "platform/launcher.h"
#include "core/result.h"
#include "api/state.h"

namespace workspace_files {

// Directories the listing never enters, matched by exact name at any depth: those the repository search skips.
inline constexpr const auto& kPrunedDirs = git::kRootsPrunedDirs;
// Largest file read_workspace_file answers, and how much of it the binary test looks at.
inline constexpr std::uint64_t kMaxReadBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kBinaryProbeBytes = 8192;
// Largest image save_image_to_cache stores; larger arguments are refused while they are decoded.
inline constexpr std::size_t kMaxImageBytes = 20 * 1024 * 1024;

// The answer of read_workspace_file: {"content", "path"} in that order.
struct WorkspaceFileContent {
  std::string content;
  std::string path;
  bool operator==(const WorkspaceFileContent&) const = default;
};

// Every regular file under `root` as a relative "/"-joined path, byte-sorted; hidden files included,
// no ignore rules, symbolic links neither listed nor followed, the pruned directories not entered.
// Unreadable parts are left out; the walk stops once `max_count` files are listed.
std::vector<std::string> list_workspace_files_inner(const std::filesystem::path& root,
                                                    std::size_t max_count = std::numeric_limits<std::size_t>::max());

// The text of `relative_path` under `root`, refused when it resolves (links included) outside `root`,
// is not a regular file, is larger than 2 MiB, holds a zero byte in its first 8192 bytes, or is not UTF-8.
Result<WorkspaceFileContent> read_workspace_file_inner(const std::filesystem::path& root,
                                                       std::string_view relative_path);

// The image bytes of save_image_to_cache: a JSON array of numbers 0 to 255, at most `max_bytes` long.
// Read element by element straight from the argument text, without building a JSON tree; a longer
// array is refused as soon as it passes the limit.
struct ImageBytes {
  std::vector<std::uint8_t> bytes;
  std::size_t max_bytes = kMaxImageBytes;
};

struct SaveImageArgs {
  ImageBytes image_data;
  std::string mime_type;
  std::optional<std::string> original_filename;
};

// The arguments of save_image_to_cache from the call's JSON text.
Result<SaveImageArgs> decode_save_image_args(std::string_view args_json);

// "png", "jpg", "gif" or "webp" by the MIME type; "png" for anything else.
std::string_view image_extension(std::string_view mime_type);

// Writes the image into `folder` (created when missing) under a time-stamped name and answers its path.
Result<std::string> save_image_bytes(const std::filesystem::path& folder, const std::vector<std::uint8_t>& bytes,
                                     std::string_view mime_type, const std::optional<std::string>& original_filename);

// The commands.
Result<std::vector<std::string>> list_workspace_files(AppState& state, const std::string& workspace_id);
Result<WorkspaceFileContent> read_workspace_file(AppState& state, const std::string& workspace_id,
                                                 const std::string& path);
// Opens `path` in `app`, one of the applications the launcher knows; anything else is refused.
Result<void> open_workspace_in(launcher::Launcher& launcher, const std::string& path, const std::string& app);
Result<std::string> save_image_to_cache(const AppState& state, const SaveImageArgs& args);

// Adds list_workspace_files, read_workspace_file, open_workspace_in (through `launcher`) and
// save_image_to_cache, which decodes its argument text itself, to the dispatcher.
void register_commands(commands::Registry& registry, std::shared_ptr<launcher::Launcher> launcher);

}  // namespace workspace_files

JSON_READ_TYPE(workspace_files::WorkspaceFileContent);
JSON_READ_TYPE(workspace_files::ImageBytes);
JSON_READ_TYPE(workspace_files::SaveImageArgs);
