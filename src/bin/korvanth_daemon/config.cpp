#include "bin/korvanth_daemon/config.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/utils.h"

namespace korvanth_daemon {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

std::string usage() {
  return fmt::format(
      "USAGE:\n"
      "  korvanth-daemon [--listen <addr>] [--data-dir <path>] [--token <token> | --insecure-no-auth]\n"
      "\n"
      "OPTIONS:\n"
      "  --listen <addr>        Bind address (default: {})\n"
      "  --data-dir <path>      Data dir holding workspaces.json/settings.json\n"
      "  --token <token>        Shared token required by clients\n"
      "  --insecure-no-auth      Disable auth (dev only)\n"
      "  -h, --help             Show this help\n",
      kDefaultListen);
}

Result<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  constexpr std::string_view kSyntax = "invalid socket address syntax";
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return fail(std::string(kSyntax));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(std::string(kSyntax));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return fail(std::string(kSyntax));
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(std::string(kSyntax));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return fail(std::string(kSyntax));

  boost::system::error_code ec;
  ip::address address;
  if (text.starts_with('[')) {
    address = ip::make_address_v6(std::string(host), ec);
  } else {
    address = ip::make_address_v4(std::string(host), ec);
  }
  // A scope suffix ("%eth0") or any other form the strict literal grammar lacks is refused.
  if (ec || host.find('%') != std::string_view::npos) return fail(std::string(kSyntax));
  return ip::tcp::endpoint(address, static_cast<unsigned short>(value));
}

namespace {

fs::path default_data_dir(const EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME")) {
    const std::string_view trimmed = text::trim(*xdg);
    if (!trimmed.empty()) return fs::path(std::string(trimmed)) / "korvanth-daemon";
  }
  const std::string home = env("HOME").value_or(".");
  return fs::path(home) / ".local" / "share" / "korvanth-daemon";
}

}  // namespace

Result<std::variant<DaemonConfig, HelpRequested>> parse_config(const std::vector<std::string>& args,
                                                               const EnvLookup& env) {
  DaemonConfig config;
  auto listen = parse_socket_address(kDefaultListen);
  if (!listen) return fail(listen.error());
  config.listen = *listen;

  // A set KORVANTH_DAEMON_TOKEN, even blank, hides the older variable.
  if (auto token = env("KORVANTH_DAEMON_TOKEN")) {
    config.token = utils::trimmed_non_blank(token);
  } else {
    config.token = utils::trimmed_non_blank(env("DRAXLIN_DAEMON_TOKEN"));
  }

  bool insecure = false;
  std::optional<fs::path> data_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "-h" || arg == "--help") return HelpRequested{};
    if (arg == "--listen") {
      if (!has_value) return fail("--listen requires a value");
      const std::string& value = args[++i];
      auto address = parse_socket_address(value);
      if (!address) return fail(address.error());
      config.listen = *address;
    } else if (arg == "--token") {
      if (!has_value) return fail("--token requires a value");
      auto token = utils::trimmed_non_blank(args[++i]);
      if (!token) return fail("--token requires a non-empty value");
      config.token = std::move(token);
    } else if (arg == "--data-dir") {
      if (!has_value) return fail("--data-dir requires a value");
      const std::string_view value = text::trim(args[++i]);
      if (value.empty()) return fail("--data-dir requires a non-empty value");
      data_dir = fs::path(std::string(value));
    } else if (arg == "--insecure-no-auth") {
      config.token.reset();
      insecure = true;
    } else {
      return fail("Unknown argument: " + arg);
    }
  }

  if (!config.token) {
    if (!insecure) {
      return fail("Missing --token (or set KORVANTH_DAEMON_TOKEN). Use --insecure-no-auth for local dev only.");
    }
    // Without a token anyone who can reach the port drives the agents: only this machine may.
    if (!config.listen.address().is_loopback()) {
      return fail("--insecure-no-auth is only allowed on a loopback address (127.0.0.0/8 or [::1])");
    }
  }
  config.data_dir = data_dir ? *data_dir : default_data_dir(env);
  return config;
}

}  // namespace korvanth_daemon
