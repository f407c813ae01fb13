/*
 * Serves the page's requests to the desktop: it opens links, reveals folders, turns image files
 * into Base64 JSON and checks for updates. check_openable_url is the gate for links, both in
 * open_url and for the link an update answer offers. An update check runs from update_url through
 * an HTTP request to read_update_answer, which relies on parse_version and the ordering of
 * Version. The functions keep no state between calls; failures come back as Result texts, while an
 * empty optional means that there is no update.
 */
#include "app_shell.h"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "text.h"

namespace app_shell {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool has_control_or_space(std::string_view s) {
  // Bytes are compared as unsigned char, so UTF-8 bytes from 0x80 up are not taken for control
  // characters.
  return std::ranges::any_of(s, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes gives 4 characters: 4 bytes need 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Takes the extension without its dot, in either case. The list must stay in step with
// kImageExtensions, or the dialog would offer files that read_image refuses.
std::optional<std::string_view> image_mime_type(std::string_view extension) {
  const std::string ext = lower(extension);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  return std::nullopt;
}

// Accepts plain decimal digits only: "0" passes, "01" is refused for its leading zero, "12a"
// because parsing stops before the end, and a number too large for unsigned long because
// from_chars reports an error.
std::optional<unsigned long> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool is_numeric(std::string_view s) { return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c); }); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty, or the loop would not end.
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
  // An empty string counts as absent, as does a value of another type, so callers need to handle
  // only one missing case.
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<void> check_openable_url(std::string_view url) {
  constexpr std::string_view refusal = "Opening this URL is not allowed: only http, https, mailto and tel links can be opened.";
  const auto colon = url.find(':');
  // A colon at position 0 means an empty scheme. White space and control characters are refused
  // anywhere in the URL, not just in the scheme.
  if (colon == std::string_view::npos || colon == 0 || has_control_or_space(url)) return fail(std::string(refusal));
  const std::string scheme = lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto" || scheme == "tel") {
    if (rest.empty()) return fail(std::string(refusal));
    return {};
  }
  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/') return fail(std::string(refusal));
    return {};
  }
  return fail(std::string(refusal));
}

Result<void> open_url(desktop::Opener& opener, std::string_view url) {
  if (auto allowed = check_openable_url(url); !allowed) return allowed;
  return opener.open(std::string(url));
}

Result<void> reveal_path(desktop::Opener& opener, std::string_view path) {
  std::error_code error;
  const fs::path given(path);
  if (!given.is_absolute()) return fail(fmt::format("Cannot reveal a relative path: {}", path));
  // canonical resolves symbolic links and fails for a path that does not exist, so a link to a
  // file reveals the folder of its target, not the folder holding the link.
  const fs::path resolved = fs::canonical(given, error);
  if (error) return fail(fmt::format("Cannot reveal {}: {}", path, error.message()));
  const fs::path folder = fs::is_directory(resolved, error) ? resolved : resolved.parent_path();
  return opener.open(folder.string());
}

Result<nlohmann::json> read_image(std::string_view path) {
  const fs::path file(path);
  const std::string extension = file.extension().string();
  // extension() keeps the dot, so ".PNG" becomes "PNG" here; a name without an extension gives an
  // empty text, which matches no image type.
  const auto mime_type = image_mime_type(extension.empty() ? "" : std::string_view(extension).substr(1));
  if (!mime_type) return fail(fmt::format("Not an image file: {}", path));
  std::error_code error;
  // Checked before opening, so that a directory or a pipe with an image name is turned away
  // instead of being read.
  if (!fs::is_regular_file(file, error)) return fail(fmt::format("File not found: {}", path));
  const auto size = fs::file_size(file, error);
  if (error) return fail(fmt::format("Failed to read {}: {}", path, error.message()));
  // The size is tested before anything is loaded. The limit of 32 << 20 bytes is shifted back by
  // 20 to show 32 in the message.
  if (size > kMaxImageBytes) return fail(fmt::format("Image is too large (max {} MB): {}", kMaxImageBytes >> 20, path));
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream in a failed state without end of file, and
  // is reported here.
  if (!in.good() && !in.eof()) return fail(fmt::format("Failed to read {}", path));
  return nlohmann::json{{"mimeType", *mime_type}, {"data", base64(bytes)}};
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  // A pre-release sorts before its release; identifiers compare numerically when both are numbers.
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < std::min(pre_release.size(), other.pre_release.size()); ++i) {
    const auto& a = pre_release[i];
    const auto& b = other.pre_release[i];
    if (a == b) continue;
    const bool a_num = is_numeric(a), b_num = is_numeric(b);
    // For numbers without leading zeros the shorter one is smaller, so 9 sorts before 10 although
    // "9" > "10" as text; equal lengths compare digit by digit. Nothing is converted, so long
    // numbers cannot overflow.
    if (a_num && b_num) return a.size() != b.size() ? a.size() <=> b.size() : a <=> b;
    // A numeric identifier sorts before one with letters: 1.0.0-1 comes before 1.0.0-beta.
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
  }
  // With all shared identifiers equal, the longer list is the later version: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  return pre_release.size() <=> other.pre_release.size();
}

Result<Version> parse_version(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  // Build metadata is cut before the search for a dash because it may hold one itself: "1.2.3+a-b"
  // has no pre-release. "v1.2.3-rc.1+b7" ends as core 1.2.3 with identifiers "rc" and "1".
  if (const auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s;
  Version version;
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view pre = s.substr(dash + 1);
    while (true) {
      const auto dot = pre.find('.');
      const auto part = pre.substr(0, dot);
      // Catches a dash with nothing behind it ("1.2.3-") and doubled or trailing dots
      // ("1.2.3-rc..1").
      if (part.empty()) return fail(fmt::format("Invalid version: {}", text));
      version.pre_release.emplace_back(part);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  unsigned long* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail(fmt::format("Invalid version: {}", text));
    const auto number = parse_number(core.substr(0, dot));
    if (!number) return fail(fmt::format("Invalid version: {}", text));
    *fields[i] = *number;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return version;
}

nlohmann::json to_json(const std::optional<UpdateInfo>& update) {
  if (!update) return nullptr;
  // Absent notes or url are written as JSON null, so the page finds the same three keys in any
  // update object.
  return {{"version", update->version}, {"notes", update->notes ? nlohmann::json(*update->notes) : nlohmann::json()},
          {"url", update->url ? nlohmann::json(*update->url) : nlohmann::json()}};
}

Result<std::string> update_url(std::string_view endpoint, std::string_view current_version) {
  const std::string trimmed(text::trim(endpoint));
  if (trimmed.empty()) return fail("Update checks are not configured.");
  // The lower-case copy serves only the prefix tests; the URL that is returned keeps the case of
  // its path and query.
  const std::string scheme_less = lower(trimmed);
  const bool is_https = scheme_less.starts_with("https://");
  const bool is_local_http = scheme_less.starts_with("http://127.0.0.1") || scheme_less.starts_with("http://localhost") ||
                             scheme_less.starts_with("http://[::1]");
  if (!is_https && !is_local_http) return fail("The update endpoint must be an https address.");
  std::string url = trimmed;
  replace_all(url, "{{target}}", "linux");
  replace_all(url, "{{arch}}", machine_arch());
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

Result<std::optional<UpdateInfo>> read_update_answer(const http_client::Response& answer, std::string_view current_version) {
  if (answer.status == 204) return std::optional<UpdateInfo>();
  if (answer.status != 200) {
    // Cutting at 500 bytes can split a multi-byte character, so the conversion to UTF-8 comes
    // after the cut.
    return fail(fmt::format("Update check failed ({}): {}", answer.status, text::to_utf8_lossy(answer.body.substr(0, 500))));
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(answer.body);
  } catch (const nlohmann::json::exception& error) {
    return fail(fmt::format("Update check failed: unreadable answer: {}", error.what()));
  }
  const auto offered = body.is_object() ? text_member(body, "version") : std::nullopt;
  if (!offered) return fail("Update check failed: the answer names no version");
  const auto running = parse_version(current_version);
  const auto available = parse_version(*offered);
  if (!running) return fail(running.error());
  if (!available) return fail("Update check failed: " + available.error());
  // Equal or older offers end here. With 0.25.6 running, 0.25.6-rc.1 is no update, while 0.25.10
  // is one because 10 > 6 as numbers.
  if (*available <= *running) return std::optional<UpdateInfo>();
  std::optional<std::string> url = text_member(body, "url");
  // A link the opener would refuse is dropped, but the update is still announced without it.
  if (url && !check_openable_url(*url)) url.reset();
  return std::optional(UpdateInfo{.version = *offered, .notes = text_member(body, "notes"), .url = url});
}

Result<std::optional<UpdateInfo>> check_for_update(std::string_view endpoint, std::string_view current_version) {
  auto url = update_url(endpoint, current_version);
  if (!url) return fail(url.error());
  // The limit of 30 seconds keeps an unresponsive service from holding the caller indefinitely.
  auto answer = http_client::send({.url = *url, .headers = {{"Accept", "application/json"}}, .total_limit = std::chrono::seconds(30)});
  if (!answer) return fail("Update check failed: " + answer.error());
  return read_update_answer(*answer, current_version);
}

}  // namespace app_shell
