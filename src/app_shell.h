// app_shell.h
// The desktop shell's services for the page: the product's identity, opening links and revealing paths, the
// file dialogs, local images, the update check and the restart. Every allow-list is enforced here, whatever the
// page asks: links only with http, https, mailto and tel; images only by their image file types. Updates are
// checked and announced, never downloaded or installed.
#pragma once
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "platform/desktop.h"
#include "result.h"

namespace app_shell {

inline constexpr std::string_view kProductName = "Korvanth";
inline constexpr std::string_view kVersion = "0.25.6";

// Image files the page may show by path and the choose-images dialog offers.
inline const std::vector<std::string> kImageExtensions = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "tif"};
inline constexpr std::uintmax_t kMaxImageBytes = std::uintmax_t{32} << 20;

// Nothing when the link opener may open `url`; else the refusal text.
Result<void> check_openable_url(std::string_view url);

Result<void> open_url(desktop::Opener& opener, std::string_view url);

// Shows a file's folder (or a folder itself) in the file manager.
Result<void> reveal_path(desktop::Opener& opener, std::string_view path);

// {"mimeType", "data" (Base64)} of an image file.
Result<nlohmann::json> read_image(std::string_view path);

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release; build metadata is ignored.
struct Version {
  unsigned long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};
Result<Version> parse_version(std::string_view text);

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> url;  // where the user can get it
  bool operator==(const UpdateInfo&) const = default;
};
nlohmann::json to_json(const std::optional<UpdateInfo>& update);

// The update endpoint with "{{target}}", "{{arch}}" and "{{current_version}}" filled in. Only https is accepted,
// except plain http to this machine.
Result<std::string> update_url(std::string_view endpoint, std::string_view current_version);

// Reads the update service's answer: 204 means none; 200 carries {"version", "notes", "url", ...}. A version that
// is not newer than the running one is no update.
Result<std::optional<UpdateInfo>> read_update_answer(const http_client::Response& answer, std::string_view current_version);

// The whole check against the endpoint (from KORVANTH_UPDATE_ENDPOINT; none configured is an error).
Result<std::optional<UpdateInfo>> check_for_update(std::string_view endpoint, std::string_view current_version);

}  // namespace app_shell
