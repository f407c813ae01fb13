// The daemon's start-up configuration: the command line and the environment turned into a `DaemonConfig`,
// the usage text and the argument errors. Nothing here binds, reads files or creates folders.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"

namespace korvanth_daemon {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:4732";

struct DaemonConfig {
  boost::asio::ip::tcp::endpoint listen;
  std::optional<std::string> token;  // none: clients are trusted from the first line
  std::filesystem::path data_dir;
};

// `-h` / `--help` was given: print the usage on standard output and end with status 0.
struct HelpRequested {};

// The nine usage lines, each ended by a line feed.
std::string usage();

// An IPv4 "a.b.c.d:port" or bracketed IPv6 "[addr]:port" literal; host names are refused.
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// Reads one environment variable: none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The configuration from the arguments after the program name; the error text is the argument error.
// `--insecure-no-auth` is refused unless the listen address is a loopback address.
Result<std::variant<DaemonConfig, HelpRequested>> parse_config(const std::vector<std::string>& args,
                                                               const EnvLookup& env);

}  // namespace korvanth_daemon
