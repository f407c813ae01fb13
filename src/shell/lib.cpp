#include "shell/lib.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "agents/agent_shutdown.h"
#include "agents/agents_commands.h"
#include "agents/sidecar.h"
#include "api/commands.h"
#include "cloud/cloud_commands.h"
#include "cloud/cloud_runs.h"
#include "core/background.h"
#include "core/file_io.h"
#include "core/program_env.h"
#include "core/storage.h"
#include "core/store_repairs.h"
#include "core/text.h"
#include "core/utils.h"
#include "db/db.h"
#include "db/schema.h"
#include "dictation/dictation_commands.h"
#include "dictation/models.h"
#include "git/git.h"
#include "git/git_commands.h"
#include "git/program_runs.h"
#include "github/gh_account.h"
#include "github/github_commands.h"
#include "platform/audio_input.h"
#include "platform/credential_store.h"
#include "platform/data_folder_lock.h"
#include "platform/environment_gate.h"
#include "platform/process.h"
#include "platform/shell_bridge.h"
#include "sessions/sessions_commands.h"
#include "shell/app_shell.h"
#include "shell/feedback.h"
#include "shell/keys.h"
#include "shell/page_storage.h"
#include "shell/settings.h"
#include "shell/settings_window.h"
#include "shell/window.h"
#include "sync/cloud_runtime.h"
#include "workspaces/terminal.h"
#include "workspaces/workspaces_commands.h"
#include "workspaces/worktree_journal.h"

namespace lib {

namespace fs = std::filesystem;

api::AppContext build_context_on_own_thread() {
  constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
  struct Job {
    Result<api::AppContext> context = fail("not built");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->context = api::build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fmt::print(stderr, "failed to spawn thread with a stack of {} bytes: {}\n", kStackBytes, utils::os_error_text(rc));
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    fmt::print(stderr, "failed to build the generated application context: {}\n", job.context.error());
    std::exit(101);
  }
  return std::move(*job.context);
}

// ---- Login-shell PATH ----

namespace {
constexpr std::string_view kEnvBegin = "__KORVANTH_ENV_BEGIN__";
constexpr std::string_view kEnvEnd = "__KORVANTH_ENV_END__";
}  // namespace

Result<std::string> login_shell_path(const std::string& shell, std::chrono::milliseconds limit) {
  if (shell.empty()) return fail("SHELL is not set");
  process::Options options;
  options.program = shell;
  options.args = {"-i", "-l", "-c", fmt::format("printf '%s' {}; env -0; printf '%s' {}", kEnvBegin, kEnvEnd)};
  options.time_limit = limit;
  auto output = process::run(options);
  if (!output) return fail(fmt::format("cannot run {}: {}", shell, output.error()));
  if (output->timed_out) return fail(fmt::format("{} did not finish within {} ms", shell, limit.count()));
  const std::string& out = output->out;
  // The first begin marker and the last end marker: the environment itself may hold the command's text.
  std::size_t begin = out.find(kEnvBegin);
  std::size_t end = out.rfind(kEnvEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin + kEnvBegin.size()) {
    return fail(fmt::format("{} printed no environment (exit status {})", shell, output->exit_code));
  }
  std::string_view entries(out.data() + begin + kEnvBegin.size(), end - begin - kEnvBegin.size());
  while (!entries.empty()) {
    std::size_t nul = entries.find('\0');
    std::string_view entry = entries.substr(0, nul);
    if (entry.starts_with("PATH=") && entry.size() > 5) return std::string(entry.substr(5));
    if (nul == std::string_view::npos) break;
    entries.remove_prefix(nul + 1);
  }
  return fail(fmt::format("{} printed no PATH", shell));
}

void import_login_shell_path(std::chrono::milliseconds limit) {
  const char* shell = std::getenv("SHELL");
  auto path = login_shell_path(shell ? shell : "", limit);
  if (!path) {
    fmt::print(stderr, "Failed to sync PATH from shell: {}\n", path.error());
    return;
  }
  ::setenv("PATH", path->c_str(), 1);
}

void start_login_shell_path_import(std::chrono::milliseconds limit) {
  process::hold_environment();
  try {
    std::thread([limit] {
      process::completing_environment_on_this_thread();
      import_login_shell_path(limit);
      process::release_environment();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: import it here, before anything else starts.
    process::completing_environment_on_this_thread();
    import_login_shell_path(limit);
    process::release_environment();
  }
}

// ---- ".env" ----

Result<std::vector<std::pair<std::string, std::string>>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  int line = 1;
  auto at_end = [&] { return i >= text.size(); };
  auto skip_blanks = [&] {
    while (!at_end() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  };
  auto bad = [&](std::string_view what) { return fail(fmt::format("line {}: {}", line, what)); };
  auto skip_comment_to_line_end = [&]() -> bool {
    skip_blanks();
    if (!at_end() && text[i] == '#') {
      while (!at_end() && text[i] != '\n') ++i;
    }
    return at_end() || text[i] == '\n';
  };
  while (!at_end()) {
    skip_blanks();
    if (at_end()) break;
    if (text[i] == '\n' || text[i] == '#') {
      while (!at_end() && text[i] != '\n') ++i;
      ++i;
      ++line;
      continue;
    }
    if (text.substr(i).starts_with("export ")) {
      i += 7;
      skip_blanks();
    }
    std::size_t name_start = i;
    while (!at_end() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '.')) ++i;
    std::string name(text.substr(name_start, i - name_start));
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return bad("expected a variable name");
    skip_blanks();
    if (at_end() || text[i] != '=') return bad("expected '='");
    ++i;
    skip_blanks();
    std::string value;
    if (!at_end() && (text[i] == '\'' || text[i] == '"')) {
      char quote = text[i++];
      bool closed = false;
      while (!at_end()) {
        char c = text[i++];
        if (c == quote) {
          closed = true;
          break;
        }
        if (c == '\n') ++line;
        if (quote == '"' && c == '\\' && !at_end()) {
          char e = text[i++];
          switch (e) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            case '"': case '\\': case '$': value.push_back(e); break;
            default: value.push_back('\\'); value.push_back(e); break;
          }
          continue;
        }
        value.push_back(c);
      }
      if (!closed) return bad("unterminated quoted value");
      if (!skip_comment_to_line_end()) return bad("unexpected text after the closing quote");
    } else {
      std::size_t start = i;
      while (!at_end() && text[i] != '\n') {
        if (text[i] == '#' && i > start && (text[i - 1] == ' ' || text[i - 1] == '\t')) break;
        ++i;
      }
      std::string_view raw = text.substr(start, i - start);
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.remove_suffix(1);
      value = raw;
      while (!at_end() && text[i] != '\n') ++i;
    }
    out.emplace_back(std::move(name), std::move(value));
    if (!at_end()) {
      ++i;  // the newline
      ++line;
    }
  }
  return out;
}

void load_dotenv(const fs::path& file) {
  // Opened without following a link, and checked on the descriptor that is read: what is checked is what is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) fmt::print(stderr, "[env] ignoring {}: {}\n", text::path_text(file), utils::os_error_text(errno));
    return;
  }
  struct stat st {};
  std::optional<std::string> refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = utils::os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "it is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "it belongs to another user";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    refusal = fmt::format("other users can read or change it (mode {:03o}); run: chmod 600 {}", st.st_mode & 0777,
                          text::path_text(file));
  }
  std::string content;
  if (!refusal) {
    auto read = file_io::read_fd(fd);
    if (read) {
      content = std::move(*read);
    } else {
      refusal = read.error();
    }
  }
  ::close(fd);
  if (refusal) {
    fmt::print(stderr, "[env] ignoring {}: {}\n", text::path_text(file), *refusal);
    return;
  }
  auto vars = parse_dotenv(content);
  if (!vars) {
    fmt::print(stderr, "[env] ignoring {}: {}\n", text::path_text(file), vars.error());
    return;
  }
  const auto left_out = program_env::keep_from_file(*vars);
  if (!left_out.empty()) {
    std::string names;
    for (const auto& name : left_out) names += (names.empty() ? "" : ", ") + name;
    fmt::print(stderr, "[env] {}: left out what is not a setting of this program: {}\n", text::path_text(file), names);
  }
}

// ---- Setup step ----

namespace {

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// $<variable>/<identifier> when the variable holds an absolute path, else <home>/<under_home>/<identifier>; none
// without a home.
std::optional<fs::path> xdg_dir(const char* variable, const fs::path& under_home, std::string_view identifier) {
  if (const char* xdg = std::getenv(variable); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / identifier;
  }
  if (auto home = home_dir()) return *home / under_home / identifier;
  return std::nullopt;
}

}  // namespace

fs::path config_dir(std::string_view identifier) {
  return xdg_dir("XDG_CONFIG_HOME", ".config", identifier).value_or(fs::path());
}

fs::path data_dir(std::string_view identifier) {
  if (auto dir = xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share", identifier)) return *dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd;
  return ".";
}

std::shared_ptr<credential_store::Store> system_credential_store() {
#ifdef KORVANTH_HAVE_LIBSECRET
  return credential_store::module_store();
#else
  return credential_store::unavailable_store(
      "This build has no Secret Service support (libsecret), so it cannot keep a sign-in");
#endif
}

void StartupNotices::add(std::string text) {
  std::lock_guard lock(mutex);
  texts.push_back(std::move(text));
}

std::optional<std::string> init_database(const fs::path& dir) {
  fs::path db_path = db::resolve_db_path(dir);
  auto initialised = db::schema::init_file_or_set_aside(db_path);
  if (!initialised) {
    // A file the program may not read or write is the user's to fix: it is named, and left where it is.
    fmt::print(stderr, "[db] failed to init {}: {}\n", text::path_text(db_path), initialised.error());
    return fmt::format("Korvanth cannot use its database {} ({}), so threads are neither shown nor kept. "
                       "The file is left as it is.",
                       text::path_text(db_path), initialised.error());
  }
  if (!*initialised) return std::nullopt;
  return fmt::format("Korvanth could not read its database and started a new one, so earlier threads are not shown. "
                     "The damaged file is kept unchanged as {}.",
                     text::path_text(**initialised));
}

api::AppHandle setup(const fs::path& dir, sidecar::Options sidecar, Database database) {
  // The stores and the database create their files here; owner-only, like everything in it.
  (void)storage::ensure_private_dir(dir);
  std::optional<std::string> database_notice;
  if (database == Database::Init) database_notice = init_database(dir);
  storage::Repairs repairs;
  auto workspaces = storage::load_workspaces(dir / "workspaces.json", &repairs);
  auto settings = storage::load_settings(dir / "settings.json", &repairs);
  auto keys = storage::load_keys(dir / "keys.json", &repairs);
  api::AppHandle app{std::make_shared<AppState>(dir, std::move(workspaces), std::move(settings), std::move(keys),
                                                system_credential_store()),
                     std::make_shared<event_sink::WebviewEventSink>()};
  page_storage::load_at_start(*app.state, dir, &repairs);
  sidecar::install_client(*app.state, std::make_shared<sidecar::KorvanthSidecar>(std::move(sidecar)));
  cloud_runtime::install_account(app.state);
  if (database_notice) app.state->part<StartupNotices>().add(std::move(*database_notice));
  for (auto& repair : repairs) app.state->part<StartupNotices>().add(std::move(repair));
  // Worktrees an earlier run left half made or half removed are dealt with beside the start, not in its way.
  try {
    background::start([state = app.state] { workspaces::worktree_journal::resume(*state); });
  } catch (const std::system_error& e) {
    fmt::print(stderr, "[worktree] cannot check for unfinished worktrees: {}\n", e.what());
  }
  // The sidecar costs a Node process: it is readied only for a user of Claude.
  bool uses_claude = false;
  {
    std::lock_guard lock(app.state->workspaces_mutex);
    uses_claude = std::ranges::any_of(app.state->workspaces, [](const auto& entry) {
      return entry.second.settings.agent_provider == types::AgentProvider::Claude;
    });
  }
  if (uses_claude) sidecar::warm_start(sidecar::client(*app.state), *app.state);
  return app;
}

// ---- Command registration ----

namespace {

// The bodies of every module but the desktop shell's, which needs the application context.
commands::Registry module_registry() {
  commands::Registry registry;
  // The shell's own.
  settings::register_commands(registry);
  settings_window::register_commands(registry);
  keys::register_commands(registry);
  page_storage::register_commands(registry);
  feedback::register_commands(registry, [] { return github::get_user_name(); });
  // One entry per feature folder.
  agents::register_commands(registry);
  sessions::register_commands(registry);
  git::register_commands(registry);
  github::register_commands(registry);
  workspaces::register_commands(registry);
  dictation::register_commands(registry,
                               std::make_shared<const dictation::Services>(dictation::Services{
                                   .catalogue = dictation::program_catalogue(), .audio = audio_input::module_host()}));
  cloud::register_commands(registry);
  return registry;
}

}  // namespace

commands::Registry build_registry(const api::AppContext& context) {
  commands::Registry registry = module_registry();
  app_shell::register_commands(registry, std::make_shared<const app_shell::Services>(app_shell::system_services(context)));
  return registry;
}

commands::Registry build_registry() {
  auto context = api::build_context();
  return context ? build_registry(*context) : module_registry();
}

// ---- Serving ----

Result<RunOptions> parse_run_options(const std::vector<std::string>& args, const char* port_env) {
  RunOptions options;
  std::optional<std::string> port_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--port") {
      if (i + 1 == args.size()) return fail("--port needs a value");
      port_text = args[++i];
    } else if (arg.starts_with("--port=")) {
      port_text = arg.substr(7);
    } else {
      return fail(fmt::format("unknown argument: {}", arg));
    }
  }
  if (!port_text && port_env != nullptr && *port_env != '\0') port_text = port_env;
  if (port_text) {
    auto port = shell_bridge::parse_port(*port_text);
    if (!port) return fail(port.error());
    options.port = *port;
    options.port_fixed = *port != 0;
  }
  return options;
}

namespace {

constexpr std::string_view kUsage =
    "usage: korvanth [--headless] [--port N]\n"
    "  --headless  serve the page without a window and print its address\n"
    "  --port N    serve on 127.0.0.1:N (or KORVANTH_PORT); by default a free port, new at every start\n";

// SIGINT and SIGTERM end the delivering loop; the handler only writes to a pipe.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  char byte = 1;
  ssize_t ignored = ::write(stop_pipe[1], &byte, 1);
  (void)ignored;
}

class StopOnSignal {
 public:
  explicit StopOnSignal(std::function<void()> stop) {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    watcher_ = std::thread([stop = std::move(stop)] {
      char byte = 0;
      while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      stop();
    });
  }
  ~StopOnSignal() {
    if (!watcher_.joinable()) return;
    on_stop_signal(0);
    watcher_.join();
  }

 private:
  std::thread watcher_;
};

}  // namespace

namespace {

#ifdef NDEBUG
constexpr bool kDeveloperTools = false;
#else
constexpr bool kDeveloperTools = true;
#endif

// Opens the desktop front end with the configured windows, or answers null (with one line on standard error) so
// that the program serves the page for a browser instead.
std::shared_ptr<window_host::Desktop> open_desktop_window(const api::AppContext& context, const api::AppHandle& app,
                                                          std::string origin, const std::string& token,
                                                          const window_host::OpenDesktop& open_desktop,
                                                          std::string frame_origin) {
  window_host::DesktopOptions options;
  options.origin = std::move(origin);
  options.token = token;
  options.frame_origin = std::move(frame_origin);
  options.developer_tools = kDeveloperTools;
  options.menu = window::application_menu(context.product_name, context.help);
  options.on_menu = [app, about = context.about_window](std::string_view id) {
    window::handle_menu_event(app, about, id);
  };
  auto desktop = open_desktop(std::move(options));
  if (!desktop) {
    fmt::print(stderr, "korvanth: no desktop window ({}); serving the page for a browser\n", desktop.error());
    return nullptr;
  }
  for (const auto& config : context.windows) {
    if (auto created = (*desktop)->create(window::spec_of(config)); !created) {
      fmt::print(stderr, "korvanth: cannot open window {} ({}); serving the page for a browser\n", config.label,
                 created.error());
      (*desktop)->quit();
      return nullptr;
    }
  }
  return *desktop;
}

}  // namespace

namespace {

// Keeps calls until it opens, then runs them in the order they came on the thread that opens it; once open, it runs
// every call at once on its caller's thread.
class StartGate {
 public:
  template <class Call>
  void pass(Call&& call) {
    if (!open_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      if (!open_.load(std::memory_order_relaxed)) {
        waiting_.emplace_back(std::forward<Call>(call));
        return;
      }
    }
    call();
  }

  void open() {
    std::unique_lock lock(mutex_);
    // Calls that come while the kept ones run are kept too, so that none overtakes an earlier one.
    while (!waiting_.empty()) {
      auto kept = std::exchange(waiting_, {});
      lock.unlock();
      for (auto& call : kept) call();
      lock.lock();
    }
    open_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> open_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> waiting_;
};

// The page's address before it began to change at every start. Browsers keep a page's storage per address: what
// the page kept there is read from a frame of that address once (KORVANTH_OLD_PAGE_PORT names another port for
// tests; 0 serves none).
constexpr std::uint16_t kOldPagePort = 47320;

// The page's old fixed address, served with nothing but the carry-over page (no token reaches it, no command or
// event is served there) until a page has taken over what it kept at that address.
class CarryOver {
 public:
  static std::shared_ptr<CarryOver> start(std::uint16_t port) {
    shell_bridge::Options options;
    options.port = port;
    // Never given to anyone: nothing at this address needs it.
    auto token = shell_bridge::new_token();
    if (!token) return nullptr;
    options.token = std::move(*token);
    options.assets = carry_over_assets();
    options.loopback_ipv6 = false;
    options.on_invoke = [](std::string, std::string, shell_bridge::Reply reply) {
      reply.error("This address only hands over what the page kept here");
    };
    auto server = shell_bridge::Server::start(std::move(options));
    // Taken (another Korvanth of another user, or anything else): the page goes on without the carry-over.
    if (!server) return nullptr;
    auto carry_over = std::make_shared<CarryOver>();
    carry_over->origin_ = fmt::format("http://127.0.0.1:{}", (*server)->port());
    carry_over->server_ = std::move(*server);
    return carry_over;
  }

  const std::string& origin() const { return origin_; }

  void stop() {
    std::unique_ptr<shell_bridge::Server> server;
    {
      std::lock_guard lock(mutex_);
      server = std::move(server_);
    }
  }

 private:
  // The carry-over page and its script, of the page's embedded files.
  static std::span<const shell_bridge::Asset> carry_over_assets() {
    static const std::vector<shell_bridge::Asset> assets = [] {
      std::vector<shell_bridge::Asset> found;
      for (const auto& asset : shell_bridge::embedded_assets()) {
        if (asset.path.starts_with("/carry-over.")) found.push_back(asset);
      }
      return found;
    }();
    return assets;
  }

  std::mutex mutex_;
  std::unique_ptr<shell_bridge::Server> server_;
  std::string origin_;
};

// Serves the old address while the page has not carried over what it kept there; none when it has, or the address
// is taken.
std::shared_ptr<CarryOver> start_carry_over(AppState& state) {
  auto& store = state.part<page_storage::Store>();
  {
    std::lock_guard lock(store.mutex);
    if (store.kept.carried_over) return nullptr;
  }
  std::uint16_t port = kOldPagePort;
  if (auto named = program_env::get("KORVANTH_OLD_PAGE_PORT")) {
    auto parsed = shell_bridge::parse_port(*named);
    port = parsed ? *parsed : 0;
  }
  if (port == 0) return nullptr;
  auto carry_over = CarryOver::start(port);
  if (!carry_over) return nullptr;
  std::lock_guard lock(store.mutex);
  store.carry_over_origin = carry_over->origin();
  store.on_carried_over = [weak = std::weak_ptr<CarryOver>(carry_over)] {
    if (auto held = weak.lock()) held->stop();
  };
  return carry_over;
}

// Ends every agent server, the sidecar, every terminal shell the program started and every cloud-run watcher.
void stop_children(const api::AppHandle& app) {
  std::thread agents([&app] { agent_shutdown::stop_all_agents(app); });
  if (app.state) {
    cloud_runs::stop_all_watchers(*app.state);
    terminal::close_all_terminals(*app.state);
  }
  agents.join();
}

}  // namespace

int run(const std::vector<std::string>& args, const window_host::OpenDesktop& open_desktop) {
  process::ignore_sigpipe();
  // No child may inherit a secret, whichever way it reached the program.
  program_env::adopt_secrets_from_environment();
  api::AppContext context = build_context_on_own_thread();
  // Only the program's own configuration folder: never the working folder or its parents, which may be a
  // repository that someone else wrote.
  if (const fs::path config = config_dir(context.identifier); !config.empty()) load_dotenv(config / ".env");

  const auto after_name = args.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(args.size(), 1));
  const auto port_env = program_env::get("KORVANTH_PORT");
  auto options = parse_run_options(std::vector<std::string>(after_name, args.end()), port_env ? port_env->c_str() : nullptr);
  if (!options) {
    fmt::print(stderr, "korvanth: {}\n\n{}", options.error(), kUsage);
    return 2;
  }
  const fs::path dir = data_dir(context.identifier);
  (void)storage::ensure_private_dir(dir);
  // Held until the program ends: a second program on this folder would rewrite the stores from its own copy.
  auto folder_lock = data_folder_lock::Lock::take(dir, fmt::format("korvanth (pid {})", ::getpid()));
  if (!folder_lock) {
    fmt::print(stderr, "korvanth: {}\n", folder_lock.error());
    return 1;
  }
  // The database file is readied on a thread of its own (syncing a fresh schema to disk is the slowest step of a
  // start) while the rest of the start goes on and the bridge opens. Commands wait for it at the gate, in the order
  // they came; the page's files, its events and the commands that read memory only do not.
  StartGate database_ready;
  std::optional<std::string> database_notice;
  std::jthread initialising;
  try {
    initialising = std::jthread([&] {
      database_notice = init_database(dir);
      database_ready.open();
    });
  } catch (const std::system_error&) {
    database_notice = init_database(dir);
    database_ready.open();
  }

  commands::Registry registry = build_registry(context);
  if (!registry.problems().empty()) {
    for (const auto& problem : registry.problems()) fmt::print(stderr, "korvanth: {}\n", problem);
    return 1;
  }

  // Commands that run inline read memory only and never the database (settings, the version): they answer at once,
  // as they do once it is ready, where they never wait for the commands before them either.
  std::vector<std::string> reads_memory_only;
  for (const auto& command : registry.commands()) {
    if (command.run_on == commands::RunOn::Inline) reads_memory_only.emplace_back(command.name);
  }

  api::AppHandle app = setup(dir, {}, Database::Readied);
  // Recorded once the database is ready, ahead of every command that waits for it.
  database_ready.pass([&app, &database_notice] {
    if (database_notice) app.state->part<StartupNotices>().add(std::move(*database_notice));
  });
  commands::DeliveryQueue delivering;
  commands::Dispatcher dispatcher(std::move(registry), app, delivering);

  // From here on SIGINT and SIGTERM end the run: the delivering loop and, once it is open, the desktop's loop.
  std::mutex stop_mutex;
  bool stopping = false;
  std::shared_ptr<window_host::Desktop> desktop;
  // The bridge while it serves (null before and after): at SIGINT or SIGTERM the open pages are told that the
  // program stops, so that they write what they have not written yet (a thread's newest items), and given a moment
  // for it before commands stop: the next start serves at a new address, where such a page could not write it.
  shell_bridge::Server* serving_pages = nullptr;
  StopOnSignal stop([&] {
    {
      std::lock_guard lock(stop_mutex);
      if (serving_pages != nullptr && serving_pages->event_clients() > 0) {
        app.events->emit("app-stopping", json_read::json(nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    delivering.stop();
    std::lock_guard lock(stop_mutex);
    stopping = true;
    if (desktop) desktop->quit();
  });

  // A new token at every start, held only in memory, unless this start is a restart from the page, which keeps the
  // token (and the listening sockets) of the program it replaces so that open pages stay connected.
  std::string token;
  std::vector<int> handed_sockets;
  if (auto handover = app_shell::take_handover(); handover && shell_bridge::is_token(handover->token)) {
    token = std::move(handover->token);
    handed_sockets = std::move(handover->listening_sockets);
  } else {
    auto fresh = shell_bridge::new_token();
    if (!fresh) {
      fmt::print(stderr, "korvanth: {}\n", fresh.error());
      return 1;
    }
    token = std::move(*fresh);
  }
  // Earlier versions kept the token in this file: it is of no use any more, and nothing should hold a token.
  std::error_code ignored;
  fs::remove(dir / "bridge-token", ignored);
  // The page's old fixed address, served for the carry-over of what the page kept there, until a page has done it.
  auto carry_over = options->port_fixed ? nullptr : start_carry_over(*app.state);
  shell_bridge::Options bridge;
  bridge.port = options->port;
  bridge.token = token;
  bridge.assets = shell_bridge::embedded_assets();
  bridge.listening_sockets = std::move(handed_sockets);
  if (carry_over) bridge.frame_origin = carry_over->origin();
  bridge.on_invoke = [&dispatcher, &database_ready, reads_memory_only = std::move(reads_memory_only)](
                         std::string command, std::string body, shell_bridge::Reply reply) {
    if (std::ranges::find(reads_memory_only, command) != reads_memory_only.end()) {
      return dispatcher.invoke(std::move(command), std::move(body), std::move(reply));
    }
    database_ready.pass([&dispatcher, command = std::move(command), body = std::move(body),
                         reply = std::move(reply)]() mutable {
      dispatcher.invoke(std::move(command), std::move(body), std::move(reply));
    });
  };
  auto server = shell_bridge::Server::start(std::move(bridge));
  if (!server) {
    fmt::print(stderr, "korvanth: {}\n", server.error());
    if (server.error().ends_with("Address already in use")) {
      fmt::print(stderr,
                 "korvanth: another program holds port {}, so Korvanth does not serve there; stop it, or start "
                 "Korvanth without --port (and KORVANTH_PORT) to serve on a free port\n",
                 options->port);
    }
    return 1;
  }
  shell_bridge::Server* serving = server->get();
  {
    std::lock_guard lock(stop_mutex);
    serving_pages = serving;
  }
  app_shell::hand_over_on_restart({.token = token, .listening_sockets = serving->listening_sockets()});
  app.events->attach([serving](std::string_view event, const event_sink::WritePayload& write) { serving->publish(event, write); });
  auto deep_links = app_shell::DeepLinks::start(context, app, *serving);
  (*folder_lock)->describe(fmt::format("korvanth (pid {}) serving http://127.0.0.1:{}/", ::getpid(), serving->port()));

  if (!options->headless && open_desktop) {
    auto opened = open_desktop_window(context, app, fmt::format("http://127.0.0.1:{}", serving->port()), token,
                                      open_desktop, carry_over ? carry_over->origin() : std::string());
    std::lock_guard lock(stop_mutex);
    desktop = std::move(opened);
    if (desktop && stopping) desktop->quit();
  }
  if (desktop) {
    // The main thread runs the windows; commands for the delivering thread get one of their own.
    window::windows(*app.state).attach(desktop);
    std::thread delivering_thread([&delivering] { delivering.run(); });
    desktop->run();
    delivering.stop();
    delivering_thread.join();
  } else {
    window::windows(*app.state).attach(window::browser_host([serving] { return serving->event_clients() > 0; }));
    std::fputs((serving->page_url() + "\n").c_str(), stdout);
    std::fflush(stdout);
    delivering.run();
  }

  // Commands kept at the gate have been handed to the dispatcher once the database is ready.
  if (initialising.joinable()) initialising.join();
  window::windows(*app.state).attach(nullptr);
  deep_links.reset();
  app.events->attach(nullptr);
  if (carry_over) carry_over->stop();
  {
    std::lock_guard lock(stop_mutex);
    serving_pages = nullptr;
  }
  server->reset();
  // git runs that talk to a remote end now rather than outlive the program in sessions of their own; the
  // commands waiting on them then answer at once.
  git::end_network_runs();
  // No command arrives any more. Agents, the sidecar and terminal shells end with the program; commands still
  // running after a short grace are not waited for, but whatever they started meanwhile is ended too.
  stop_children(app);
  const auto grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool idle = dispatcher.wait_idle_for(std::chrono::seconds(2));
  stop_children(app);
  // Worktree clean-ups get what is left of the grace; an unfinished one stays in the journal for the next start.
  idle = idle && background::wait_idle_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::max(grace_end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
  // git runs still going (a worktree add whose hook hangs, say) end now with whatever their hooks started.
  git::end_all_runs();
  if (!idle) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace lib
