#include "shell/app_shell.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/commands.h"
#include "core/base64.h"
#include "core/file_io.h"
#include "core/json_read.h"
#include "core/program_env.h"
#include "core/text.h"
#include "shell/lib.h"

namespace app_shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinkRefusal = "Opening this URL is not allowed: only http, https, mailto and tel links can be opened.";

std::optional<std::string_view> image_mime_type(std::string_view extension) {
  const std::string ext = text::ascii_lower(extension);
  const auto found = std::ranges::find(kImageTypes, std::string_view(ext), &ImageType::extension);
  if (found == std::ranges::end(kImageTypes)) return std::nullopt;
  return found->mime_type;
}

// The extensions the choose-images dialog offers.
std::vector<std::string> image_extensions() {
  std::vector<std::string> out;
  for (const auto& type : kImageTypes) out.emplace_back(type.extension);
  return out;
}

bool is_numeric(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c); });
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (!s.empty()) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// Accepts the "v" prefix update services often put in front of a version.
Result<api::SemanticVersion> parse_offered_version(std::string_view text) {
  return api::parse_version(text.starts_with('v') ? text.substr(1) : text);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

std::string machine_arch() {
  utsname info{};
  if (::uname(&info) != 0) return "unknown";
  const std::string machine = info.machine;
  return machine == "arm64" ? "aarch64" : machine;
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// ---- Restart ----

// The process's own command line, kept before any state exists, and what a restart hands over: the bridge's
// token and listening sockets. All belong to the process, which a restart replaces.
std::mutex arguments_mutex;
std::vector<std::string> saved_arguments;
std::optional<Handover> restart_handover;
std::optional<Handover> adopted_handover;

// The environment for the program that replaces this one: this one's, naming the descriptor of the hand-over.
std::vector<std::string> restart_environment(int handover_fd) {
  std::vector<std::string> out;
  const std::string prefix = std::string(kHandoverFdVariable) + "=";
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) out.emplace_back(*entry);
  }
  if (handover_fd >= 0) out.push_back(prefix + std::to_string(handover_fd));
  return out;
}

// The program's file as the system names it, so that the restarted process keeps its name ("korvanth", not the
// "exe" of /proc/self/exe); /proc/self/exe itself when the file has gone.
std::string own_executable() {
  std::error_code error;
  const fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error || path.empty() || path.string().ends_with(" (deleted)")) return "/proc/self/exe";
  return path.string();
}

// A pipe holding the hand-over, its read end left open across exec; -1 when there is none or no pipe can be made.
int handover_pipe(const std::optional<Handover>& handover) {
  if (!handover) return -1;
  std::string text = handover->token + "\n";
  for (const int fd : handover->listening_sockets) text += std::to_string(fd) + " ";
  text += "\n";
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  // Far below a pipe's capacity: the write never waits for a reader.
  const bool written = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(ends[1]);
  if (!written) {
    ::close(ends[0]);
    return -1;
  }
  return ends[0];
}

// Starts this program again in place of the running one, after the answer to the page has gone out. Every
// descriptor but the hand-over's is closed on the way: the new process serves on the same listening sockets, so
// the port is never free for another program to take, with the same token, so that open pages stay connected.
void restart_this_program() {
  std::vector<std::string> args;
  std::optional<Handover> handover;
  {
    std::lock_guard lock(arguments_mutex);
    args = saved_arguments;
    handover = restart_handover;
  }
  std::thread([args = std::move(args), handover = std::move(handover)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int handover_fd = handover_pipe(handover);
    const auto environment = restart_environment(handover_fd);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string executable = own_executable();
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (handover_fd >= 0) {
      ::fcntl(handover_fd, F_SETFD, 0);
      for (const int fd : handover->listening_sockets) ::fcntl(fd, F_SETFD, 0);
    }
    ::execve(executable.c_str(), argv.data(), envp.data());
    fmt::print(stderr, "korvanth: restart failed: {}\n", std::strerror(errno));
    std::_Exit(1);
  }).detach();
}

// The descriptor named by `text`, when it is one a hand-over can use (not standard input, output or error).
std::optional<int> descriptor(std::string_view text) {
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd < 3) return std::nullopt;
  return fd;
}

// Reads the hand-over from its pipe: the token's line, then the listening sockets' descriptors.
std::optional<Handover> read_handover(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t got; text.size() < 4096 && (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t newline = text.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  Handover handover{.token = text.substr(0, newline), .listening_sockets = {}};
  std::string_view rest = std::string_view(text).substr(newline + 1);
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    if (word.empty()) continue;
    const auto socket = descriptor(word);
    if (!socket) return std::nullopt;
    // Never inherited further, whatever becomes of it.
    ::fcntl(*socket, F_SETFD, FD_CLOEXEC);
    handover.listening_sockets.push_back(*socket);
  }
  return handover;
}

// ---- Commands ----

using commands::Call;
using commands::Value;

// Shell calls are for the application's own windows only.
Result<void> check_window(const Call& call) {
  if (call.window == "main" || call.window == "settings" || call.window == "about") return {};
  return fail(fmt::format("{} is not allowed in window {}", call.args.command(), call.window));
}

// `body` behind the window check: a call from any other window is refused before its arguments are read.
commands::Body shell_body(commands::Body body) {
  return [body = std::move(body)](Call& call) -> Result<Value> {
    if (auto allowed = check_window(call); !allowed) return fail(allowed.error());
    return body(call);
  };
}

}  // namespace

Services system_services(api::AppContext context) {
  const auto endpoint = program_env::get("KORVANTH_UPDATE_ENDPOINT");
  return Services{.context = std::move(context),
                  .opener = desktop::system_opener(),
                  .dialogs = desktop::system_file_dialogs(),
                  .update_endpoint = endpoint.value_or(""),
                  .restart = restart_this_program};
}

void register_commands(commands::Registry& registry, std::shared_ptr<const Services> services) {
  using commands::body;
  registry.add("app_version", shell_body(body([services](Call&) { return services->context.version_text; })),
               commands::RunOn::Inline);
  // The help menus' addresses and the feedback dialog's contact line; null for one the build leaves unset.
  registry.add("app_help_links", shell_body(body([services](Call&) -> Value {
                 const auto& help = services->context.help;
                 const auto or_null = [](const std::string& text) { return text.empty() ? Value(nullptr) : Value(text); };
                 return Value{{"changelog", or_null(help.changelog_url)},
                              {"community", or_null(help.community_url)},
                              {"contact", or_null(help.contact_address)}};
               })));
  registry.add("app_open_url", shell_body(body(
                                   [services](Call&, const std::string& url) { return open_url(*services, url); },
                                   commands::required<std::string>("url"))));
  registry.add("app_reveal_path", shell_body(body(
                                      [services](Call&, const std::string& path) { return reveal_path(*services->opener, path); },
                                      commands::required<std::string>("path"))));
  registry.add("app_pick_folder", shell_body(body([services](Call&) -> Result<Value> {
                 auto chosen = services->dialogs->pick_folder();
                 if (!chosen) return fail(chosen.error());
                 return *chosen ? Value(**chosen) : Value();
               })));
  registry.add("app_pick_images", shell_body(body([services](Call&) {
                 return services->dialogs->pick_files("Images", image_extensions());
               })));
  registry.add("app_read_image", shell_body(body([](Call&, const std::string& path) { return read_image(path); },
                                                           commands::required<std::string>("path"))));
  registry.add("app_check_update", shell_body(body([services](Call&) -> Result<Value> {
                 auto update = check_for_update(services->context, services->update_endpoint);
                 if (!update) return fail(update.error());
                 return Value(to_json(*update));
               })));
  registry.add("app_restart", shell_body(body([services](Call&) { services->restart(); })));
  // What start-up repaired, said once: the page shows each text and the next call answers none.
  registry.add("app_notices", shell_body(body([](Call& call) {
                 auto& notices = call.app.state->part<lib::StartupNotices>();
                 std::lock_guard lock(notices.mutex);
                 return std::exchange(notices.texts, {});
               })));
}

Result<void> open_url(const Services& services, std::string_view url) {
  if (!api::allows_link(services.context, url)) return fail(std::string(kLinkRefusal));
  return services.opener->open(std::string(url));
}

Result<void> reveal_path(desktop::Opener& opener, std::string_view path) {
  std::error_code error;
  const fs::path given(path);
  if (!given.is_absolute()) return fail(fmt::format("Cannot reveal a relative path: {}", path));
  const fs::path resolved = fs::canonical(given, error);
  if (error) return fail(fmt::format("Cannot reveal {}: {}", path, error.message()));
  const fs::path folder = fs::is_directory(resolved, error) ? resolved : resolved.parent_path();
  return opener.open(folder.string());
}

Result<nlohmann::json> read_image(std::string_view path) {
  const fs::path file(path);
  const std::string extension = file.extension().string();
  const auto mime_type = image_mime_type(extension.empty() ? "" : std::string_view(extension).substr(1));
  if (!mime_type) return fail(fmt::format("Not an image file: {}", path));
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return fail(fmt::format("File not found: {}", path));
  const auto size = fs::file_size(file, error);
  if (error) return fail(fmt::format("Failed to read {}: {}", path, error.message()));
  if (size > kMaxImageBytes) return fail(fmt::format("Image is too large (max {} MB): {}", kMaxImageBytes >> 20, path));
  auto bytes = file_io::read_bytes(file);
  if (!bytes) return fail(fmt::format("Failed to read {}: {}", path, bytes.error()));
  return nlohmann::json{{"mimeType", *mime_type}, {"data", base64::encode(*bytes)}};
}

std::strong_ordering compare_versions(const api::SemanticVersion& a, const api::SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A pre-release sorts before its release; identifiers compare numerically when both are numbers.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto left = split_dots(a.pre_release), right = split_dots(b.pre_release);
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    const auto x = left[i], y = right[i];
    if (x == y) continue;
    const bool x_num = is_numeric(x), y_num = is_numeric(y);
    if (x_num && y_num) return x.size() != y.size() ? x.size() <=> y.size() : x <=> y;
    if (x_num != y_num) return x_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return x <=> y;
  }
  return left.size() <=> right.size();
}

nlohmann::json to_json(const std::optional<UpdateInfo>& update) {
  if (!update) return nullptr;
  return {{"version", update->version},
          {"notes", update->notes ? nlohmann::json(*update->notes) : nlohmann::json()},
          {"url", update->url ? nlohmann::json(*update->url) : nlohmann::json()}};
}

bool is_service_address(std::string_view url) { return http_client::is_https_or_loopback_http(url); }

Result<std::string> update_url(std::string_view endpoint, std::string_view current_version) {
  const std::string trimmed(text::trim(endpoint));
  if (trimmed.empty()) return fail("Update checks are not configured.");
  if (!is_service_address(trimmed)) return fail("The update endpoint must be an https address.");
  std::string url = trimmed;
  replace_all(url, "{{target}}", "linux");
  replace_all(url, "{{arch}}", machine_arch());
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

Result<std::optional<UpdateInfo>> read_update_answer(const api::AppContext& context, const http_client::Response& answer) {
  if (answer.status == 204) return std::optional<UpdateInfo>();
  if (answer.status != 200) {
    return fail(fmt::format("Update check failed ({}): {}", answer.status, text::to_utf8_lossy(answer.body.substr(0, 500))));
  }
  auto body = json_read::parse(answer.body);
  if (!body) return fail("Update check failed: unreadable answer: " + body.error());
  const auto offered = body->is_object() ? text_member(*body, "version") : std::nullopt;
  if (!offered) return fail("Update check failed: the answer names no version");
  const auto available = parse_offered_version(*offered);
  if (!available) return fail("Update check failed: " + available.error());
  if (compare_versions(*available, context.version) <= 0) return std::optional<UpdateInfo>();
  std::optional<std::string> url = text_member(*body, "url");
  if (url && !api::allows_link(context, *url)) url.reset();
  return std::optional(UpdateInfo{.version = *offered, .notes = text_member(*body, "notes"), .url = url});
}

Result<std::optional<UpdateInfo>> check_for_update(const api::AppContext& context, std::string_view endpoint) {
  // An installation without an update feed (distribution packages) has no update to offer: that is the
  // answer "none", not a failure the page would show as an error.
  if (text::is_blank(endpoint)) return std::optional<UpdateInfo>();
  auto url = update_url(endpoint, context.version_text);
  if (!url) return fail(url.error());
  auto answer = http_client::send({.url = *url,
                                   .headers = {{"Accept", "application/json"}},
                                   .total_limit = std::chrono::seconds(30),
                                   .plain_http_only_to_loopback = true});
  if (!answer) return fail("Update check failed: " + answer.error());
  return read_update_answer(context, *answer);
}

// ---- URLs of the program's own scheme ----

namespace {
// The URL of the process's own command line, kept before any state exists.
std::mutex pending_mutex;
std::optional<std::string> pending_url;
}  // namespace

fs::path instance_socket_path(const api::AppContext& context) {
  return instance_socket::default_path(lib::data_dir(context.identifier));
}

std::optional<int> forward_open_url(const api::AppContext& context, std::vector<std::string>& args) {
  const auto flag = std::ranges::find(args, "--open-url");
  if (flag == args.end()) return std::nullopt;
  if (flag + 1 == args.end()) {
    // The desktop entry's "--open-url %u" started from the menu: no URL, so an ordinary start.
    args.erase(flag);
    return std::nullopt;
  }
  const std::string url = *(flag + 1);
  if (!instance_socket::is_app_url(url)) {
    fmt::print(stderr, "korvanth: not a {}: URL\n", context.url_scheme);
    return 2;
  }
  auto sent = instance_socket::send_url(instance_socket_path(context), url);
  if (sent) return 0;
  if (sent.error() != instance_socket::kNotRunning) {
    fmt::print(stderr, "korvanth: {}\n", sent.error());
    return 1;
  }
  args.erase(flag, flag + 2);
  std::lock_guard lock(pending_mutex);
  pending_url = url;
  return std::nullopt;
}

std::unique_ptr<DeepLinks> DeepLinks::start(const api::AppContext& context, const api::AppHandle& app,
                                            const shell_bridge::Server& server) {
  std::unique_ptr<DeepLinks> links(new DeepLinks());
  auto events = app.events;
  auto listener = instance_socket::Listener::start(
      instance_socket_path(context), [events](std::string url) { events->emit(kDeepLinkEvent, json_read::json::array({url})); });
  if (listener) {
    links->listener_ = std::move(*listener);
  } else {
    fmt::print(stderr, "korvanth: links of the {}: scheme will not reach this instance: {}\n", context.url_scheme,
               listener.error());
  }
  std::optional<std::string> url;
  {
    std::lock_guard lock(pending_mutex);
    url = std::exchange(pending_url, std::nullopt);
  }
  if (url) {
    // Events sent before a page listens are lost: wait (up to a minute) for the first page.
    links->pending_ = std::jthread([events, &server, url = *url](std::stop_token stop) {
      for (int i = 0; i < 600 && !stop.stop_requested(); ++i) {
        if (server.event_clients() > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          events->emit(kDeepLinkEvent, json_read::json::array({url}));
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  return links;
}

DeepLinks::~DeepLinks() = default;

void remember_arguments(const std::vector<std::string>& args) {
  std::lock_guard lock(arguments_mutex);
  saved_arguments = args;
}

void adopt_handover() {
  const char* value = std::getenv(kHandoverFdVariable);
  if (value == nullptr) return;
  const auto fd = descriptor(value);
  ::unsetenv(kHandoverFdVariable);
  if (!fd || ::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0) return;
  auto handover = read_handover(*fd);
  ::close(*fd);
  if (!handover) return;
  std::lock_guard lock(arguments_mutex);
  adopted_handover = std::move(handover);
}

std::optional<Handover> take_handover() {
  std::lock_guard lock(arguments_mutex);
  return std::exchange(adopted_handover, std::nullopt);
}

void hand_over_on_restart(Handover handover) {
  std::lock_guard lock(arguments_mutex);
  restart_handover = std::move(handover);
}

}  // namespace app_shell
