// The daemon's start-up configuration: the command line, the environment and a token file turned into a
// `DaemonConfig`, the usage text and the argument errors. Nothing here binds or creates folders.
//
// The token must stay out of other users' sight: the environment variable and a file readable by its owner
// only are the ways to give it; a --token value, which every local user can read from the process's command
// line, is overwritten there at start (wipe_token_arguments).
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
// Shortest token accepted for a listen address that is not loopback (--allow-remote).
inline constexpr std::size_t kMinRemoteTokenLength = 32;

struct DaemonConfig {
  boost::asio::ip::tcp::endpoint listen;
  std::optional<std::string> token;  // none: clients are trusted from the first line
  std::filesystem::path data_dir;
};

// `-h` / `--help` was given: print the usage on standard output and end with status 0.
struct HelpRequested {};

// The usage text, each line ended by a line feed; the forms that keep the token out of sight come first.
std::string usage();

// The token held in the file at `path`, trimmed of surrounding white space. Refused when the file may be read
// by its group or by others, is not a regular file, is empty or is larger than a token can be.
Result<std::string> read_token_file(const std::string& path);

// Overwrites, in the process's own argument memory, the value after every "--token" (and any "--token=..."), so
// that it no longer shows in /proc/<pid>/cmdline. Call once the arguments have been copied.
void wipe_token_arguments(int argc, char** argv);

// An IPv4 "a.b.c.d:port" or bracketed IPv6 "[addr]:port" literal; host names are refused.
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// Reads one environment variable: none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The configuration from the arguments after the program name; the error text is the argument error.
// `--insecure-no-auth` is refused unless the listen address is a loopback address; any other address needs
// `--allow-remote` and a token of at least kMinRemoteTokenLength characters.
Result<std::variant<DaemonConfig, HelpRequested>> parse_config(const std::vector<std::string>& args,
                                                               const EnvLookup& env);

}  // namespace korvanth_daemon
