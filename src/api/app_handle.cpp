/*
 * Builds the application context from fixed values and decides which links may be opened.
 * build_context runs its own version text through parse_version, so the text and the parsed
 * numbers agree, and a parse failure ends the build of the context. allows_link later reads the
 * prefixes stored in that context.
 */
#include "api/app_handle.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/text.h"

namespace api {

Result<SemanticVersion> parse_version(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid version: {}", text)); };
  SemanticVersion version;
  std::string_view rest = text;
  // The build part is cut off before the search for "-", so a dash inside it stays there:
  // "1.2.3+a-b" has build "a-b" and no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    if (version.build.empty()) return bad();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = rest.substr(dash + 1);
    if (version.pre_release.empty()) return bad();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    std::string_view number = rest.substr(0, dot);
    if (number.empty() || (number.size() > 1 && number[0] == '0')) return bad();
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    // Refuses a number too large for 64 bits and one with trailing characters, such as "3x".
    if (ec != std::errc{} || end != number.data() + number.size()) return bad();
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return version;
}

Result<AppContext> build_context() {
  AppContext context;
  context.identifier = "com.korvanth";
  context.product_name = "Korvanth";
  context.version_text = "0.25.6";
  auto version = parse_version(context.version_text);
  if (!version) return fail(version.error());
  context.version = *version;
  context.windows.push_back({.label = "main",
                             .page = "index.html",
                             .title = "Korvanth",
                             .width = 1450,
                             .height = 850,
                             .min_width = 360,
                             .min_height = 600,
                             .maximized = true});
  context.about_window = {.label = "about",
                          .page = "index.html?window=about",
                          .title = "About Korvanth",
                          .width = 360,
                          .height = 240};
  context.url_scheme = "korvanth";
  context.link_url_prefixes = {"mailto:", "tel:", "http://", "https://"};
  context.sidecar_program = "korvanth-sidecar";
  context.help = {.changelog_url = KORVANTH_CHANGELOG_URL,
                  .community_url = KORVANTH_COMMUNITY_URL,
                  .contact_address = KORVANTH_CONTACT_ADDRESS};
  return context;
}

bool allows_link(const AppContext& context, std::string_view url) {
  const std::string lowered = text::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 16)));
  for (const auto& prefix : context.link_url_prefixes) {
    // A bare prefix such as "tel:" is refused, as something must follow it.
    if (lowered.starts_with(prefix) && url.size() > prefix.size()) return true;
  }
  return false;
}

}  // namespace api
