#include "workspaces/workspace_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/id.h"
#include "core/storage.h"
#include "core/text.h"
#include "core/utils.h"

namespace workspace_files {

namespace fs = std::filesystem;

namespace {

bool is_pruned_dir(std::string_view name) {
  return std::find(std::begin(kPrunedDirs), std::end(kPrunedDirs), name) != std::end(kPrunedDirs);
}

// True when `path` is `root` or lies below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& root) {
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// An open descriptor that closes itself.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_failure() { return utils::os_error_text(errno); }

// Opens `relative` (no "..") for reading below the folder `dir`, following no link on the way, so that it never
// reaches anything outside the folder however its folders change meanwhile: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, else the same walk one component at a time. -1 with errno set on failure (EXDEV or
// ELOOP: the path left the folder or met a link).
int open_beneath(int dir, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // No openat2 (an old kernel, or a sandbox that hides it): one component at a time, none of them a link.
  int at = ::dup(dir);
  std::string_view rest = relative;
  while (at >= 0) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    const int next = part.empty() || part == "." ? ::dup(at)
                     : ::openat(at, part.c_str(),
                                (last ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY) | O_CLOEXEC | O_NOFOLLOW);
    const int saved = errno;
    ::close(at);
    errno = saved;
    if (last) return next;
    at = next;
    rest.remove_prefix(slash + 1);
  }
  return -1;
}

// Reads at most `limit` bytes of `fd`.
Result<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string content;
  char buffer[65536];
  while (content.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - content.size()));
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_failure());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// ---- The image argument, read without a JSON tree ----

class ByteAppender final : public json_read::Codec {
 public:
  std::string expected() const override { return "u8"; }
  Result<void> read_scalar(void* target, json_read::Scalar& value) const override {
    auto& bytes = *static_cast<std::vector<std::uint8_t>*>(target);
    using Kind = json_read::Scalar::Kind;
    if (value.kind == Kind::Unsigned && value.unsigned_integer <= 255) {
      bytes.push_back(static_cast<std::uint8_t>(value.unsigned_integer));
      return {};
    }
    if (value.kind == Kind::Integer && value.integer >= 0 && value.integer <= 255) {
      bytes.push_back(static_cast<std::uint8_t>(value.integer));
      return {};
    }
    if (value.kind == Kind::Unsigned) return fail(fmt::format("invalid value: integer `{}`, expected u8", value.unsigned_integer));
    if (value.kind == Kind::Integer) return fail(fmt::format("invalid value: integer `{}`, expected u8", value.integer));
    return fail(invalid_type(value));
  }
  json_read::ordered_json write(const void*) const override { return nullptr; }
};

class ImageBytesCodec final : public json_read::Codec {
 public:
  std::string expected() const override { return "a sequence"; }
  Result<std::unique_ptr<json_read::Frame>> read_array(void* target) const override {
    auto* image = static_cast<ImageBytes*>(target);
    image->bytes.clear();
    return std::unique_ptr<json_read::Frame>(new Frame(image));
  }
  json_read::ordered_json write(const void* source) const override {
    json_read::ordered_json out = json_read::ordered_json::array();
    for (std::uint8_t b : static_cast<const ImageBytes*>(source)->bytes) out.push_back(b);
    return out;
  }

 private:
  class Frame final : public json_read::Frame {
   public:
    explicit Frame(ImageBytes* image) : image_(image) {}
    Result<json_read::Slot> element() override {
      if (image_->bytes.size() >= image_->max_bytes) return fail(too_large(image_->max_bytes));
      static const ByteAppender appender;
      return json_read::Slot{&appender, &image_->bytes};
    }

   private:
    ImageBytes* image_;
  };

  static std::string too_large(std::size_t max_bytes) {
    if (max_bytes % (1024 * 1024) == 0) return fmt::format("Image is too large (max {} MB)", max_bytes / (1024 * 1024));
    return fmt::format("Image is too large (max {} bytes)", max_bytes);
  }
};

// The last ordinary component of a supplied file name, as Path::file_name sees it; none for "", "/", "."
// or a name ending in "..".
std::optional<std::string_view> last_component(std::string_view name) {
  std::optional<std::string_view> last;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

std::string cleaned_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::vector<std::string> list_workspace_files_inner(const fs::path& root, std::size_t max_count) {
  std::vector<std::string> files;
  // Depth first; each entry is a folder and its "/"-joined path relative to the root ("" for the root).
  std::vector<std::pair<fs::path, std::string>> pending{{root, ""}};
  while (!pending.empty() && files.size() < max_count) {
    auto [dir, relative] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      // The entry's type as the directory read reports it (no extra system call where the file system
      // gives one); a symbolic link is neither listed nor followed.
      std::error_code type_ec;
      if (entry.is_symlink(type_ec) || type_ec) continue;
      const bool is_directory = entry.is_directory(type_ec);
      if (type_ec) continue;
      const bool is_file = !is_directory && entry.is_regular_file(type_ec) && !type_ec;
      if (!is_directory && !is_file) continue;
      const std::string name = utils::git_path_text(entry.path().filename().native());
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (is_directory) {
        if (!is_pruned_dir(name)) pending.emplace_back(entry.path(), path);
      } else if (!path.empty() && name != ".git") {  // a worktree's or submodule's link to its repository
        files.push_back(path);
        if (files.size() >= max_count) break;
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

Result<WorkspaceFileContent> read_workspace_file_inner(const fs::path& root, std::string_view relative_path) {
  const std::string relative = utils::normalize_git_path(relative_path);
  if (relative.empty() || relative.find("..") != std::string::npos) return fail("Invalid file path");
  const fs::path full = root / relative;

  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("Invalid workspace path: " + utils::os_error_text(ec.value()));
  const fs::path canonical_file = fs::canonical(full, ec);
  if (ec) return fail("File not found");
  if (!is_within(canonical_file, canonical_root)) return fail("File path is outside workspace");
  if (!fs::is_regular_file(canonical_file, ec)) return fail("Not a file");

  // The checks above give the texts, and links inside the workspace are resolved by them; the open of the
  // resolved path, beneath the workspace and through no link, is what keeps the read inside, whatever changes on
  // disk meanwhile (a folder on the way turned into a link to elsewhere). Size and type come from the open file.
  Fd folder{::open(canonical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return fail("Invalid workspace path: " + os_failure());
  Fd file{open_beneath(folder.fd, canonical_file.lexically_relative(canonical_root).string())};
  if (file.fd < 0) {
    if (errno == EXDEV || errno == ELOOP) return fail("File path is outside workspace");
    if (errno == ENOENT) return fail("File not found");
    return fail(os_failure());
  }
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return fail(os_failure());
  if (!S_ISREG(st.st_mode)) return fail("Not a file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) {
    return fail(fmt::format("File is too large (max {} MB)", kMaxReadBytes / (1024 * 1024)));
  }
  // One byte over the limit tells a file that grew since fstat.
  auto bytes = read_up_to(file.fd, kMaxReadBytes + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxReadBytes) {
    return fail(fmt::format("File is too large (max {} MB)", kMaxReadBytes / (1024 * 1024)));
  }
  if (std::string_view(*bytes).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) {
    return fail("Binary file cannot be displayed");
  }
  if (!text::is_valid_utf8(*bytes)) return fail("File is not valid UTF-8");
  return WorkspaceFileContent{std::move(*bytes), utils::normalize_git_path(relative_path)};
}

Result<SaveImageArgs> decode_save_image_args(std::string_view args_json) {
  auto args = json_read::read_text<SaveImageArgs>(args_json);
  if (!args) return fail("invalid args for command `save_image_to_cache`: " + args.error());
  return args;
}

std::string_view image_extension(std::string_view mime_type) {
  constexpr std::pair<std::string_view, std::string_view> kByMime[] = {
      {"png", "png"}, {"jpeg", "jpg"}, {"jpg", "jpg"}, {"gif", "gif"}, {"webp", "webp"}};
  for (const auto& [part, extension] : kByMime) {
    if (mime_type.find(part) != std::string_view::npos) return extension;
  }
  return "png";
}

Result<std::string> save_image_bytes(const fs::path& folder, const std::vector<std::uint8_t>& bytes,
                                     std::string_view mime_type, const std::optional<std::string>& original_filename) {
  const std::string_view extension = image_extension(mime_type);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Failed to create images directory: " + utils::os_error_text(ec.value()));

  const std::int64_t time = now_ms();
  std::string name;
  if (!original_filename) {
    name = fmt::format("image_{}_{}.{}", time, id::new_uuid().substr(0, 8), extension);
  } else {
    auto last = last_component(*original_filename);
    name = fmt::format("{}_{}", time, cleaned_file_name(last.value_or("image")));
  }
  const std::string suffix = fmt::format(".{}", extension);
  if (!name.ends_with(suffix)) {
    while (name.ends_with('.')) name.pop_back();
    name += suffix;
  }

  const fs::path target = folder / name;
  auto written = storage::write_file_atomic(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) return fail("Failed to write image file: " + written.error());
  if (!text::is_valid_utf8(target.native())) return fail("Failed to convert path to string");
  return target.string();
}

// The walk and the read work on a copy of the entry, so that no other command waits on the map meanwhile.
Result<std::vector<std::string>> list_workspace_files(AppState& state, const std::string& workspace_id) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  return list_workspace_files_inner(entry->path);
}

Result<WorkspaceFileContent> read_workspace_file(AppState& state, const std::string& workspace_id,
                                                 const std::string& path) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  return read_workspace_file_inner(entry->path, path);
}

Result<void> open_workspace_in(launcher::Launcher& launcher, const std::string& path, const std::string& app) {
  auto command = launcher::open_command(app, path);
  if (!command) return fail("Failed to open app: " + command.error());
  auto status = launcher.run(*command);
  if (!status) return fail("Failed to open app: " + status.error());
  if (*status != 0) return fail("Failed to open app");
  return {};
}

Result<std::string> save_image_to_cache(const AppState& state, const SaveImageArgs& args) {
  return save_image_bytes(state.data_dir / "composer_images", args.image_data.bytes, args.mime_type,
                          args.original_filename);
}

void register_commands(commands::Registry& registry, std::shared_ptr<launcher::Launcher> launcher) {
  using commands::Call;
  using commands::required;
  registry.add("list_workspace_files", commands::body([](Call& call, const std::string& workspace_id) {
                 return list_workspace_files(*call.app.state, workspace_id);
               }, required<std::string>("workspaceId")));
  registry.add("read_workspace_file",
               commands::body([](Call& call, const std::string& workspace_id, const std::string& path) {
                 return read_workspace_file(*call.app.state, workspace_id, path);
               }, required<std::string>("workspaceId"), required<std::string>("path")));
  registry.add("open_workspace_in",
               commands::body([launcher](Call&, const std::string& path, const std::string& app) {
                 return open_workspace_in(*launcher, path, app);
               }, required<std::string>("path"), required<std::string>("app")));
  // Images arrive as arrays of numbers, several bytes of text per image byte: read straight from the text.
  registry.add_reading_text("save_image_to_cache", [](Call& call) -> Result<commands::Value> {
    auto args = decode_save_image_args(call.text);
    if (!args) return fail(args.error());
    auto saved = save_image_to_cache(*call.app.state, *args);
    if (!saved) return fail(saved.error());
    return commands::Value(*saved);
  });
}

}  // namespace workspace_files

JSON_READ_DEFINE_RECORD(workspace_files::WorkspaceFileContent, "WorkspaceFileContent",
                        json_read::field<&workspace_files::WorkspaceFileContent::content>("content"),
                        json_read::field<&workspace_files::WorkspaceFileContent::path>("path"))

const json_read::Codec& json_read::CodecOf<workspace_files::ImageBytes>::get() {
  static const workspace_files::ImageBytesCodec codec;
  return codec;
}

JSON_READ_DEFINE_RECORD(workspace_files::SaveImageArgs, "SaveImageArgs",
                        json_read::required<&workspace_files::SaveImageArgs::image_data>("imageData"),
                        json_read::required<&workspace_files::SaveImageArgs::mime_type>("mimeType"),
                        json_read::field<&workspace_files::SaveImageArgs::original_filename>("originalFilename"))
