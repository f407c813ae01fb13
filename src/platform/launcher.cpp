#include "platform/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/process.h"
#include "core/os_error.h"

namespace launcher {

namespace {

struct KnownApp {
  std::string_view name;        // as the page sends it
  std::string_view desktop_id;  // the desktop entry gtk-launch starts; empty for the file manager
};

constexpr std::array kKnownApps = {
    KnownApp{"Finder", ""},
    KnownApp{"Visual Studio Code", "code"},
    KnownApp{"Cursor", "cursor"},
    KnownApp{"Zed", "dev.zed.Zed"},
};

const KnownApp* find_app(std::string_view app) {
  for (const auto& known : kKnownApps) {
    if (known.name == app) return &known;
  }
  return nullptr;
}

// A path that begins with "-" would be read as an option by the launcher.
std::string as_argument(std::string_view path) {
  if (path.starts_with("-")) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace

// The launcher hands its standard streams on to the application it starts, which outlives it: they go to
// /dev/null, so that no pipe of ours keeps us waiting for the application or ends it with SIGPIPE later.
Result<int> DesktopLauncher::run(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("empty command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto pid = process::spawn_with_actions(argv.front(), args, process::environment({}), actions, true);
  posix_spawn_file_actions_destroy(&actions);
  if (!pid) return fail(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error::text(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<std::vector<std::string>> open_command(std::string_view app, std::string_view path) {
  const KnownApp* known = find_app(app);
  if (known == nullptr) return fail("unknown application \"" + std::string(app) + "\"");
  if (known->desktop_id.empty()) {
    std::error_code ec;
    std::filesystem::path folder(path);
    if (!std::filesystem::is_directory(folder, ec) && folder.has_parent_path()) folder = folder.parent_path();
    return std::vector<std::string>{"xdg-open", as_argument(folder.string())};
  }
  return std::vector<std::string>{"gtk-launch", std::string(known->desktop_id), as_argument(path)};
}

}  // namespace launcher
