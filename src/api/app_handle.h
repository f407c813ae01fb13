// What every command and background task holds of the program (the application handle), and the application
// context fixed at build time: names, version, windows and what the link opener may open. Features include this,
// never the start-up module.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "api/event_sink.h"
#include "api/state.h"

namespace api {

// What every command and background task reaches the program through. Copies share everything. What a feature
// keeps for the whole run (the sidecar client, the windows) lives in its part of the state (`AppState::part`).
struct AppHandle {
  SharedAppState state;
  std::shared_ptr<event_sink::WebviewEventSink> events;
};

struct WindowConfig {
  std::string label;
  std::string page;  // path and query of the page, e.g. "index.html?window=about"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool maximized = false;
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // after "-", empty when none
  std::string build;        // after "+", empty when none
};

// Addresses of the help menus (the footer's and the window's) and the feedback dialog's contact line. Options of
// the build (KORVANTH_CHANGELOG_URL, KORVANTH_COMMUNITY_URL, KORVANTH_CONTACT_ADDRESS), empty unless set; an empty
// one leaves its entry out.
struct HelpLinks {
  std::string changelog_url;
  std::string community_url;
  std::string contact_address;
};

struct AppContext {
  std::string identifier;    // "com.korvanth": names the data directory
  std::string product_name;  // "Korvanth"
  std::string version_text;
  SemanticVersion version;
  std::vector<WindowConfig> windows;  // the configured window "main"; "about" is made on demand
  WindowConfig about_window;
  std::string url_scheme;                     // "korvanth"
  std::vector<std::string> link_url_prefixes;  // what the link opener may open
  std::string sidecar_program;                 // the one program the page's shell may spawn, without arguments
  HelpLinks help;
};

Result<SemanticVersion> parse_version(std::string_view text);

// The context of this build; fails only when the version text does not parse.
Result<AppContext> build_context();

// True when the link opener may open `url`: "mailto:", "tel:", "http://" and "https://" only.
bool allows_link(const AppContext& context, std::string_view url);

}  // namespace api
