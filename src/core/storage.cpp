#include "core/storage.h"
#include "core/store_repairs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/json_read.h"
#include "core/text.h"
#include "core/utils.h"

namespace storage {

namespace fs = std::filesystem;

namespace {

std::mutex hook_mutex;
testing::BeforeReplaceHook before_replace_hook;

Result<void> os_failure() { return fail(utils::os_error_text(errno)); }

// Creates the missing folders of `dir`, each owner-only. Existing ones are left as they are.
Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    // A missing or unsearchable ancestor: report the folder we were asked for.
    return os_failure();
  }
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) return os_failure();
  if (!S_ISDIR(st.st_mode)) return fail(utils::os_error_text(ENOTDIR));
  return {};
}

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The shared read: a path that cannot be looked up is the empty value.
template <class T>
Result<T> read_store(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return T{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return json_read::read_text<T>(*text);
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &tm);
  return buffer;
}

// Moves an unreadable store aside so that the next write cannot destroy it, and says so on stderr and to the user.
void set_aside(const fs::path& path, const std::string& error, Repairs* told) {
  const std::string aside = aside_name(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const std::string why = utils::os_error_text(errno);
    fmt::print(stderr, "[storage] cannot read {} ({}) nor move it aside ({}); using defaults\n", path.string(),
               error, why);
    if (told) {
      told->push_back(fmt::format("Korvanth could not read {} ({}) nor move it aside ({}), so it started with an "
                                  "empty one. The next change will replace it: copy it somewhere first.",
                                  text::path_text(path), error, why));
    }
    return;
  }
  fmt::print(stderr, "[storage] cannot read {} ({}); moved it to {} and using defaults\n", path.string(), error,
             aside);
  if (told) {
    told->push_back(fmt::format("Korvanth could not read {} ({}), so it started with an empty one. The file as it "
                                "was is kept as {}.",
                                path.filename().string(), error, text::path_text(aside)));
  }
}

// The part of a store that this version reads when the whole does not: the members of an object, or the elements
// of a list, whose values read alone (with the members kept before them); `lost` names the others. None when the
// text is no JSON object or list, or when nothing needs to go.
template <class T>
std::optional<json_read::ordered_json> readable_part(std::string_view text, std::vector<std::string>& lost) {
  auto tree = json_read::parse_tree(text);
  if (!tree) return std::nullopt;
  json_read::ordered_json kept;
  if (tree->is_object()) {
    kept = json_read::ordered_json::object();
    for (const auto& [key, value] : tree->items()) {
      json_read::ordered_json candidate = kept;
      candidate[key] = value;
      if (json_read::read_value<T>(candidate)) {
        kept = std::move(candidate);
      } else {
        lost.push_back(key);
      }
    }
  } else if (tree->is_array()) {
    kept = json_read::ordered_json::array();
    for (std::size_t i = 0; i < tree->size(); ++i) {
      const auto& element = (*tree)[i];
      if (json_read::read_value<T>(json_read::ordered_json::array({element}))) {
        kept.push_back(element);
        continue;
      }
      const auto* name = json_read::find_member(element, "name");
      lost.push_back(name && name->is_string() ? name->get<std::string>() : fmt::format("entry {}", i + 1));
    }
  } else {
    return std::nullopt;
  }
  if (lost.empty()) return std::nullopt;
  return kept;
}

// A store whose text is sound JSON but holds values of the wrong type loses those values only: the file as it was
// is moved aside, the rest is written back in its place and read. None when that cannot be done.
template <class T>
std::optional<T> keep_readable_part(const fs::path& path, Repairs* told) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::vector<std::string> lost;
  auto kept = readable_part<T>(*text, lost);
  if (!kept) return std::nullopt;
  auto value = json_read::read_value<T>(*kept);
  if (!value) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::string aside = aside_name(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
  std::string names;
  for (const auto& name : lost) names += (names.empty() ? "" : ", ") + name;
  if (auto written = write_file_atomic(path, json_read::pretty(*kept), st.st_mode & 07777); !written) {
    fmt::print(stderr, "[storage] cannot write {} back without what it could not read ({}): {}\n", path.string(),
               names, written.error());
  }
  fmt::print(stderr, "[storage] {}: left out what could not be read ({}); the file as it was is {}\n",
             path.string(), names, aside);
  if (told) {
    told->push_back(fmt::format("Korvanth could not read part of {} ({}) and left that part out. The file as it "
                                "was is kept as {}.",
                                path.filename().string(), names, text::path_text(aside)));
  }
  return std::move(*value);
}

// The name of a temporary file of the store `path`: ".<name>.tmp-" and the six characters mkostemp adds.
std::string temp_prefix(const fs::path& path) { return fmt::format(".{}.tmp-", path.filename().string()); }

// Removes temporary files that writes of the store `path` left behind when the program was killed before it
// could rename or remove them (one may hold a secret that has changed since). A writer holds an exclusive
// lock on its temporary file until it is renamed, so a file whose lock is free belongs to no running write.
void remove_leftover_temp_files(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(it->path().c_str());
    }
    ::close(fd);
  }
}

template <class T>
T load_store(const fs::path& path, Repairs* told) {
  auto lock = lock_store(path);
  remove_leftover_temp_files(path);
  auto value = read_store<T>(path);
  if (value) return std::move(*value);
  if (auto kept = keep_readable_part<T>(path, told)) return std::move(*kept);
  set_aside(path, value.error(), told);
  return T{};
}

// Adds to `written` what `stored` holds that this version does not read, at any depth: `known` is the stored value
// as this version writes it back, so what it lacks another version wrote. Added only where `written` still has the
// object that held it: a record keeps the fields a newer version gave it, and an entry the user removed stays
// removed. Lists are taken as this version writes them.
void keep_unknown(json_read::ordered_json& written, const json_read::ordered_json& stored,
                  const json_read::ordered_json& known) {
  if (!written.is_object() || !stored.is_object() || !known.is_object()) return;
  for (const auto& [key, value] : stored.items()) {
    const auto* known_value = json_read::find_member(known, key);
    auto found = written.find(key);
    if (known_value == nullptr) {
      if (found == written.end()) written[key] = value;
    } else if (found != written.end()) {
      keep_unknown(*found, value, *known_value);
    }
  }
}

// Writes `value`, keeping what the file on disk holds that this version does not read (keep_unknown).
template <class T>
Result<void> write_keeping_unknown(const fs::path& path, const T& value, std::optional<mode_t> mode = std::nullopt) {
  auto lock = lock_store(path);
  auto written = json_read::to_json(value);
  if (auto text = file_io::read_text_if_exists(path); text && !text->empty()) {
    if (auto stored = json_read::parse_tree(*text); stored && stored->is_object()) {
      auto read = json_read::read_value<T>(*stored);
      keep_unknown(written, *stored, read ? json_read::to_json(*read) : json_read::ordered_json::object());
    }
  }
  return write_file_atomic(path, json_read::pretty(written), mode);
}

template <class T>
Result<void> write_store(const fs::path& path, const T& value, std::optional<mode_t> mode = std::nullopt) {
  return write_file_atomic(path, json_read::to_pretty(value), mode);
}

}  // namespace

std::string aside_name(const fs::path& path, std::initializer_list<std::string_view> also_free) {
  const std::string base = path.string() + ".corrupt-" + utc_stamp();
  auto taken = [&](const std::string& name) {
    struct stat st{};
    if (::lstat(name.c_str(), &st) == 0) return true;
    return std::ranges::any_of(also_free, [&](std::string_view suffix) {
      return ::lstat((name + std::string(suffix)).c_str(), &st) == 0;
    });
  };
  std::string aside = base;
  for (int n = 2; taken(aside); ++n) aside = fmt::format("{}-{}", base, n);
  return aside;
}

Result<std::string> read_text_file(const fs::path& path) {
  auto content = file_io::read_bytes(path);
  if (content && !text::is_valid_utf8(*content)) return fail("stream did not contain valid UTF-8");
  return content;
}

Result<types::AppSettings> read_settings(const fs::path& path) { return read_store<types::AppSettings>(path); }
Result<types::AppKeys> read_keys(const fs::path& path) { return read_store<types::AppKeys>(path); }
Result<WorkspaceMap> read_workspaces(const fs::path& path) {
  auto entries = read_store<std::vector<types::WorkspaceEntry>>(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  WorkspaceMap out;
  for (auto& entry : *entries) {
    std::string id = entry.id;
    out.insert_or_assign(std::move(id), std::move(entry));
  }
  return out;
}

Result<void> write_settings(const fs::path& path, const types::AppSettings& settings) {
  return write_keeping_unknown(path, settings);
}
Result<void> write_keys(const fs::path& path, const types::AppKeys& keys) {
  return write_keeping_unknown(path, keys, 0600);
}
Result<void> write_workspaces(const fs::path& path, const std::vector<types::WorkspaceEntry>& entries) {
  return write_store(path, entries);
}

Result<void> write_workspace_map(const fs::path& path, const WorkspaceMap& workspaces) {
  std::vector<types::WorkspaceEntry> entries;
  entries.reserve(workspaces.size());
  for (const auto& [id, entry] : workspaces) entries.push_back(entry);
  return write_workspaces(path, entries);
}

types::AppSettings load_settings(const fs::path& path, Repairs* told) {
  return load_store<types::AppSettings>(path, told);
}
types::AppKeys load_keys(const fs::path& path, Repairs* told) { return load_store<types::AppKeys>(path, told); }
WorkspaceMap load_workspaces(const fs::path& path, Repairs* told) {
  WorkspaceMap out;
  for (auto& entry : load_store<std::vector<types::WorkspaceEntry>>(path, told)) {
    std::string id = entry.id;
    out.insert_or_assign(std::move(id), std::move(entry));
  }
  return out;
}
types::AppSettings load_settings(const fs::path& path) { return load_settings(path, nullptr); }
types::AppKeys load_keys(const fs::path& path) { return load_keys(path, nullptr); }
WorkspaceMap load_workspaces(const fs::path& path) { return load_workspaces(path, nullptr); }

std::unique_lock<std::recursive_mutex> lock_store(const fs::path& path) {
  // Never destroyed: a thread still writing a store while the program exits must not find the map gone.
  static auto& registry_mutex = *new std::mutex;
  static auto& registry = *new std::map<std::string, std::unique_ptr<std::recursive_mutex>>;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::recursive_mutex* mutex = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    mutex = slot.get();
  }
  return std::unique_lock(*mutex);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, std::optional<mode_t> mode) {
  auto lock = lock_store(path);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto r = create_private_dirs(path.parent_path()); !r) return r;

  mode_t new_mode = 0644;
  if (mode) {
    new_mode = *mode;
  } else if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
    new_mode = st.st_mode & 07777;
  }

  std::string temp = (dir / (temp_prefix(path) + "XXXXXX")).string();
  // mkostemp creates the file 0600, so a secret is never readable by others, not even briefly.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_failure();
  // Locked until it is renamed or removed, through a second descriptor of the same open file that outlives
  // the writing one: a loading program removes only temporary files that nobody holds.
  ::flock(fd, LOCK_EX);
  const int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock_fd};
  Result<void> written = ::fchmod(fd, new_mode) != 0 ? os_failure() : write_all(fd, content);
  if (written && ::fsync(fd) != 0) written = os_failure();
  if (::close(fd) != 0 && written) written = os_failure();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }

  testing::BeforeReplaceHook hook;
  {
    std::lock_guard guard(hook_mutex);
    hook = before_replace_hook;
  }
  if (hook) {
    if (auto r = hook(temp, path); !r) {
      ::unlink(temp.c_str());
      return r;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return fail(utils::os_error_text(saved));
  }

  // Make the rename itself durable.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Result<void> ensure_private_dir(const fs::path& dir) {
  if (auto r = create_private_dirs(dir); !r) return r;
  if (::chmod(dir.c_str(), 0700) != 0) return os_failure();
  return {};
}

namespace testing {
void set_before_replace_hook(BeforeReplaceHook hook) {
  std::lock_guard guard(hook_mutex);
  before_replace_hook = std::move(hook);
}
}  // namespace testing

}  // namespace storage
