// Start-up of the desktop program: the login-shell PATH, the ".env" file, the one-time setup step that builds
// the shared state from the stores, and the loop that serves the page until the program is stopped.
// Nothing else starts at launch: no agent process, terminal, watcher, sync or timer.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_host.h"
#include "core/result.h"
#include "agents/sidecar.h"
#include "api/app_handle.h"

namespace commands {
class Registry;
}
namespace credential_store {
class Store;
}

namespace lib {

// Builds the context on a thread with an 8 MiB stack and waits for it. A thread that cannot be made, or a context
// that cannot be built, ends the process with a message (status 101 for the latter).
api::AppContext build_context_on_own_thread();

// ---- Entry steps ----

inline constexpr std::chrono::milliseconds kLoginShellTimeLimit{5000};

// Runs `shell` as an interactive login shell that prints its environment, and gives the PATH it printed.
// Standard input is /dev/null; a shell still running after `limit` is killed with its process group.
Result<std::string> login_shell_path(const std::string& shell, std::chrono::milliseconds limit);

// Replaces PATH with the login shell's (SHELL); on failure prints "Failed to sync PATH from shell: {}" on
// standard error and keeps the inherited PATH.
void import_login_shell_path(std::chrono::milliseconds limit = kLoginShellTimeLimit);

// The same on a thread of its own, so that start-up and commands that start no child go on meanwhile; every
// child process waits until the import is done (process::hold_environment).
void start_login_shell_path_import(std::chrono::milliseconds limit = kLoginShellTimeLimit);

// Keeps the program's own variables (program_env::kOwnVariables) of the ".env" file `file` inside the program,
// never in the environment its children inherit; variables set in the environment keep their values. A missing
// file says nothing. A file that other users can read or change, that belongs to another user or is no regular
// file (a link is not followed), or that cannot be read or parsed, is ignored with one line on standard error;
// so is every name that is not one of the program's own.
void load_dotenv(const std::filesystem::path& file);

// Parses ".env" text: NAME=value lines, blank lines and "#" comments, an optional "export " prefix, values in
// single quotes (literal) or double quotes (with \n, \t, \", \\ escapes), unquoted values trimmed and ended by
// " #". Fails on the first malformed line.
Result<std::vector<std::pair<std::string, std::string>>> parse_dotenv(std::string_view text);

// ---- Setup step ----

// The program's configuration folder, which holds its ".env" file: $XDG_CONFIG_HOME/<identifier> when
// XDG_CONFIG_HOME is an absolute path, else ~/.config/<identifier>; empty without a home.
std::filesystem::path config_dir(std::string_view identifier);

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else ~/.local/share/<identifier>; the
// working directory when there is no home either; "." when that cannot be read.
std::filesystem::path data_dir(std::string_view identifier);

// The system's secret store: the Secret Service when the program is built with it, else a store that answers
// every call with the reason it cannot keep secrets.
std::shared_ptr<credential_store::Store> system_credential_store();

// What start-up had to repair, for the page to tell the user once ("app_notices"): one sentence each.
struct StartupNotices {
  std::mutex mutex;
  std::vector<std::string> texts;
  void add(std::string text);
};

// Initialises the database file in the data folder `dir`; a failure prints "[db] failed to init {}: {}" and start
// goes on. A damaged file is moved aside and a new one made: answers the notice that says where the old one went.
std::optional<std::string> init_database(const std::filesystem::path& dir);

// Whether setup initialises the database itself, or the caller has readied it (or is readying it meanwhile).
enum class Database { Init, Readied };

// Builds the shared state in `dir`: the stores read (a missing or unreadable store gives the empty value),
// the database initialised (init_database, with Database::Init), the stopped sidecar client (over `sidecar`,
// the shipped executable by default), the system's secret store, and, when a workspace uses Claude, the
// sidecar's warm start begun in the background (sidecar::warm_start).
api::AppHandle setup(const std::filesystem::path& dir, sidecar::Options sidecar = {}, Database database = Database::Init);

// ---- Serving ----

struct RunOptions {
  bool headless = false;
  std::uint16_t port = 0;   // 0: a port the system chooses, new at every start
  bool port_fixed = false;  // a port other than 0 was asked for
};

// Reads --headless and --port N; the port comes from --port, else KORVANTH_PORT, else the system chooses one.
Result<RunOptions> parse_run_options(const std::vector<std::string>& args, const char* port_env);

// The command bodies of every module (docs/commands.md), the desktop shell's serving `context`.
commands::Registry build_registry(const api::AppContext& context);
// The same with the context of this build (none of the desktop shell's bodies if it cannot be built).
commands::Registry build_registry();

// Start-up after the PATH import: ".env", the context, the setup step, the bridge, and the loop that delivers
// commands until SIGINT or SIGTERM. The database file is initialised meanwhile, and commands wait for it. With
// `open_desktop` and without --headless the page opens in desktop windows and the program ends when their main
// loop does (Quit, or the main window closed); when no desktop can be opened it serves the page for a browser.
// `args` are the program's arguments, its name first. Answers the process exit status.
int run(const std::vector<std::string>& args, const window_host::OpenDesktop& open_desktop = {});

}  // namespace lib
