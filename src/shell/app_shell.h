// app_shell.h
// The desktop shell's services for the page: the application version, opening links and revealing paths, the
// file dialogs, local images, the update check, the restart, and the URLs of the program's own scheme. Every
// allow-list is enforced here, whatever the page asks: links only with http, https, mailto and tel (the
// application context's link opener); images only by their image file types; shell calls only from the
// application's own windows. Updates are checked and announced, never downloaded or installed.
#pragma once
#include <compare>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "api/app_handle.h"
#include "platform/desktop.h"
#include "platform/instance_socket.h"
#include "platform/shell_bridge.h"
#include "core/result.h"

namespace commands {
class Registry;
}

namespace app_shell {

// Image files the page may show by path and the choose-images dialog offers (in this order), with the MIME type
// an image of each is answered with.
struct ImageType {
  std::string_view extension;
  std::string_view mime_type;
};
inline constexpr ImageType kImageTypes[] = {
    {"png", "image/png"},  {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"webp", "image/webp"}, {"bmp", "image/bmp"},  {"tiff", "image/tiff"}, {"tif", "image/tiff"},
};
inline constexpr std::uintmax_t kMaxImageBytes = std::uintmax_t{32} << 20;

// The event that carries URLs of the program's scheme to the page, with the list of URLs as payload.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// What the shell commands work with; tests put doubles in.
struct Services {
  api::AppContext context;
  std::shared_ptr<desktop::Opener> opener;
  std::shared_ptr<desktop::FileDialogs> dialogs;
  std::string update_endpoint;  // with {{target}}, {{arch}}, {{current_version}}; empty: not configured
  std::function<void()> restart;
};

// xdg-open, zenity, the update endpoint from KORVANTH_UPDATE_ENDPOINT and a restart of this program.
Services system_services(api::AppContext context);

// Registers app_version, app_help_links, app_open_url, app_reveal_path, app_pick_folder, app_pick_images, app_read_image,
// app_check_update and app_restart.
void register_commands(commands::Registry& registry, std::shared_ptr<const Services> services);

Result<void> open_url(const Services& services, std::string_view url);

// Shows a file's folder (or a folder itself) in the file manager.
Result<void> reveal_path(desktop::Opener& opener, std::string_view path);

// {"mimeType", "data" (Base64)} of an image file.
Result<nlohmann::json> read_image(std::string_view path);

// Orders two versions by semantic-version precedence (build metadata ignored).
std::strong_ordering compare_versions(const api::SemanticVersion& a, const api::SemanticVersion& b);

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> url;  // where the user can get it
  bool operator==(const UpdateInfo&) const = default;
};
nlohmann::json to_json(const std::optional<UpdateInfo>& update);

// Whether a service endpoint may be used: https, or plain http to this machine.
bool is_service_address(std::string_view url);

// The update endpoint with "{{target}}", "{{arch}}" and "{{current_version}}" filled in. Only https is accepted,
// except plain http to this machine.
Result<std::string> update_url(std::string_view endpoint, std::string_view current_version);

// Reads the update service's answer: 204 means none; 200 carries {"version", "notes", "url", ...}. A version that
// is not newer than the running one is no update; a "url" the link opener would refuse is dropped.
Result<std::optional<UpdateInfo>> read_update_answer(const api::AppContext& context, const http_client::Response& answer);

// None when no endpoint is configured.
Result<std::optional<UpdateInfo>> check_for_update(const api::AppContext& context, std::string_view endpoint);

// ---- URLs of the program's own scheme ----

// Where the running instance listens for them.
std::filesystem::path instance_socket_path(const api::AppContext& context);

// Handles `--open-url URL` before start-up: hands the URL to the running instance and answers the exit status
// to end with. When no instance runs, the two arguments are removed from `args` and the URL is kept to be
// delivered by this process once its page is connected (answers nullopt: start normally). A bare `--open-url`
// (the desktop entry started from the menu, with no URL) is removed and the start is an ordinary one.
std::optional<int> forward_open_url(const api::AppContext& context, std::vector<std::string>& args);

// While alive, passes every URL received on the instance socket to the pages as kDeepLinkEvent, and delivers a
// URL kept by forward_open_url once the first page has connected its event socket.
class DeepLinks {
 public:
  static std::unique_ptr<DeepLinks> start(const api::AppContext& context, const api::AppHandle& app,
                                          const shell_bridge::Server& server);
  ~DeepLinks();
  DeepLinks(const DeepLinks&) = delete;
  DeepLinks& operator=(const DeepLinks&) = delete;

 private:
  DeepLinks() = default;
  std::unique_ptr<instance_socket::Listener> listener_;
  std::jthread pending_;
};

// Remembers the program's arguments for a restart.
void remember_arguments(const std::vector<std::string>& args);

// What a restart hands to the program that replaces it: the bridge's token, so that open pages stay connected,
// and its listening sockets, so that the port is never free. They pass through a pipe that the new program
// inherits, whose descriptor (not its content) the environment variable names: the token is never in an
// environment or on a command line, where other programs could read it.
inline constexpr const char* kHandoverFdVariable = "KORVANTH_HANDOVER_FD";
struct Handover {
  std::string token;
  std::vector<int> listening_sockets;
};

// Reads the hand-over of the program this one replaced, and removes the variable so that no child sees it. Call
// before any thread starts.
void adopt_handover();

// What adopt_handover() read (once; none when this start is not a restart).
std::optional<Handover> take_handover();

// What a restart of this program hands over.
void hand_over_on_restart(Handover handover);

}  // namespace app_shell
