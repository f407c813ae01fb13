/*
 * Turns the daemon's arguments, environment and token file into a checked DaemonConfig.
 * parse_config drives it: defaults and environment come first, the arguments then override them
 * from left to right, and the rules that tie address, token and flags together are tested last,
 * once all of them are known. parse_socket_address and read_token_file supply values and errors to
 * it, and the first error ends the parse. wipe_token_arguments stands apart and changes the
 * process's argument memory.
 */
#include "bin/korvanth_daemon/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/text.h"
#include "core/utils.h"

namespace korvanth_daemon {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// The default address and the minimum token length are filled in from the constants parse_config
// uses, so the help cannot drift from the behaviour.
std::string usage() {
  return fmt::format(
      "USAGE:\n"
      "  KORVANTH_DAEMON_TOKEN=<token> korvanth-daemon [--listen <addr>] [--data-dir <path>]\n"
      "  korvanth-daemon --token-file <path> [--listen <addr>] [--data-dir <path>]\n"
      "  korvanth-daemon [--listen <addr>] [--data-dir <path>] [--token <token> | --insecure-no-auth]\n"
      "\n"
      "OPTIONS:\n"
      "  --listen <addr>        Bind address (default: {})\n"
      "  --data-dir <path>      Data dir holding workspaces.json/settings.json\n"
      "  --token-file <path>    File holding the shared token, readable by its owner only\n"
      "  --token <token>        Shared token required by clients (other local users can see it: prefer\n"
      "                         KORVANTH_DAEMON_TOKEN or --token-file)\n"
      "  --insecure-no-auth      Disable auth (dev only)\n"
      "  --allow-remote         Listen on an address other than loopback: plain TCP, nothing encrypted\n"
      "                         (prefer an SSH tunnel); needs a token of at least {} characters\n"
      "  -h, --help             Show this help\n",
      kDefaultListen, kMinRemoteTokenLength);
}

Result<std::string> read_token_file(const std::string& path) {
  // Generous for any token, small enough that a wrong path (a log, a device) is not read whole.
  constexpr std::size_t kMaxTokenFileBytes = 4096;
  // With O_NONBLOCK, opening a pipe that has no writer returns at once instead of hanging at
  // start; the file type test below then refuses it. O_CLOEXEC keeps the descriptor out of
  // programs started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("--token-file {}: {}", path, utils::os_error_text(errno)));
  struct stat st {};
  std::string content;
  // Errors are collected here instead of returned at once, so that each path reaches the close
  // below.
  std::optional<std::string> refusal;
  // fstat asks about the open descriptor, not the path, so the file that is checked is the one
  // that is read even if the path is replaced meanwhile. Mode 0640 is refused for its group read
  // bit; 0600 and 0400 pass.
  if (::fstat(fd, &st) != 0) {
    refusal = fmt::format("--token-file {}: {}", path, utils::os_error_text(errno));
  } else if (!S_ISREG(st.st_mode)) {
    refusal = fmt::format("--token-file {} is not a regular file", path);
  } else if ((st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
    // Writable by others is as bad as readable: another user could put in a token of their own choosing.
    refusal = fmt::format("--token-file {} can be read or changed by other users (mode {:03o}); run: chmod 600 {}",
                          path, st.st_mode & 0777, path);
  } else {
    // One byte more than the limit: a file of 4096 bytes is accepted, while a completely full
    // buffer of 4097 proves that the file is too large without reading on.
    char buffer[kMaxTokenFileBytes + 1];
    std::size_t total = 0;
    for (;;) {
      const ssize_t got = ::read(fd, buffer + total, sizeof buffer - total);
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        refusal = fmt::format("--token-file {}: {}", path, utils::os_error_text(errno));
        break;
      }
      // Stops at the end of the file or when the buffer is full, so read is never asked for zero
      // bytes, which would look like the end of the file.
      if (got == 0 || (total += static_cast<std::size_t>(got)) == sizeof buffer) break;
    }
    if (!refusal && total > kMaxTokenFileBytes) {
      refusal = fmt::format("--token-file {} is larger than {} bytes", path, kMaxTokenFileBytes);
    }
    content.assign(buffer, total);
    // OPENSSL_cleanse is used because a plain memset on memory that is not read again may be
    // optimized away.
    OPENSSL_cleanse(buffer, sizeof buffer);
  }
  ::close(fd);
  if (refusal) return fail(std::move(*refusal));
  auto token = utils::trimmed_non_blank(std::string_view(content));
  // The raw text is wiped before the result is tested, so it is cleared for a blank file as well.
  OPENSSL_cleanse(content.data(), content.size());
  if (!token) return fail(fmt::format("--token-file {} holds no token", path));
  return std::move(*token);
}

void wipe_token_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--token=")) {
      // The value starts after the 8 characters of "--token=". parse_config does not accept this
      // form, but a token typed that way shows in the process list all the same.
      std::memset(argv[i] + 8, 0, arg.size() - 8);
    } else if (arg == "--token" && i + 1 < argc) {
      // Only the bytes are zeroed; argv keeps its length and pointers. The next round sees an
      // empty argument, which matches neither form.
      std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
    }
  }
}

Result<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  constexpr std::string_view kSyntax = "invalid socket address syntax";
  std::string_view host;
  std::string_view port;
  // In "[::1]:4732" the closing "]:" separates host "::1" from port "4732"; the brackets are
  // needed because the address has colons of its own.
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return fail(std::string(kSyntax));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Split at the last colon. An IPv6 address without brackets, such as "::1:80", leaves "::1" as
    // host, which the IPv4 parser below refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(std::string(kSyntax));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits keep the value at or below 99999, so the sum cannot overflow; the range
  // test after the loop then refuses 65536 and above. Port 0 passes.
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
    // A blank XDG_DATA_HOME counts as unset and falls through to HOME; without HOME the folder is
    // relative to the working directory.
    if (!trimmed.empty()) return fs::path(std::string(trimmed)) / "korvanth-daemon";
  }
  const std::string home = env("HOME").value_or(".");
  return fs::path(home) / ".local" / "share" / "korvanth-daemon";
}

// Why a listen address off this machine is refused, and how to reach the daemon from elsewhere instead.
std::string remote_refusal(const ip::tcp::endpoint& listen) {
  // An IPv6 address gets its brackets back in the message. The port is passed four times: for the
  // refused address, the suggested listen address and both ends of the tunnel.
  const std::string address = listen.address().to_string();
  return fmt::format(
      "Refusing to listen on {}{}{}:{}: it is not a loopback address, and the daemon speaks plain TCP, so its token, "
      "every file and every prompt would cross the network unencrypted.\n"
      "Reach it from another machine through an SSH tunnel instead: start it on 127.0.0.1:{} and connect with\n"
      "  ssh -N -L {}:127.0.0.1:{} <user>@<this host>\n"
      "Pass --allow-remote (with a token of at least {} characters) only if you mean to serve the network in clear.",
      listen.address().is_v6() ? "[" : "", address, listen.address().is_v6() ? "]" : "", listen.port(), listen.port(),
      listen.port(), listen.port(), kMinRemoteTokenLength);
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
    // A blank value becomes no token, so it ends in the missing-token error below and not in an
    // empty token that would be accepted.
    config.token = utils::trimmed_non_blank(token);
  } else {
    config.token = utils::trimmed_non_blank(env("DRAXLIN_DAEMON_TOKEN"));
  }

  bool insecure = false;
  bool allow_remote = false;
  std::optional<fs::path> data_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    // Help ends the parse on the spot, before the token and address rules, so it works without any
    // token. An error in an earlier argument is still reported first.
    if (arg == "-h" || arg == "--help") return HelpRequested{};
    if (arg == "--listen") {
      if (!has_value) return fail("--listen requires a value");
      // Taking the value advances i past it. Whatever follows is taken as the value, even if it
      // looks like an option.
      const std::string& value = args[++i];
      auto address = parse_socket_address(value);
      if (!address) return fail(address.error());
      config.listen = *address;
    } else if (arg == "--token") {
      if (!has_value) return fail("--token requires a value");
      auto token = utils::trimmed_non_blank(args[++i]);
      if (!token) return fail("--token requires a non-empty value");
      config.token = std::move(token);
    } else if (arg == "--token-file") {
      if (!has_value) return fail("--token-file requires a value");
      auto token = read_token_file(args[++i]);
      if (!token) return fail(token.error());
      config.token = std::move(*token);
    } else if (arg == "--data-dir") {
      if (!has_value) return fail("--data-dir requires a value");
      const std::string_view value = text::trim(args[++i]);
      if (value.empty()) return fail("--data-dir requires a non-empty value");
      data_dir = fs::path(std::string(value));
    } else if (arg == "--insecure-no-auth") {
      // Drops a token from the environment or an earlier argument. A later --token or --token-file
      // sets one again, and authentication is then required despite this flag.
      config.token.reset();
      insecure = true;
    } else if (arg == "--allow-remote") {
      allow_remote = true;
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
  // The protocol is plain TCP: off this machine the token (which amounts to running code as the user), every
  // file and every prompt would cross the network in clear, so that takes an explicit flag and a strong token.
  if (!config.listen.address().is_loopback()) {
    if (!allow_remote) return fail(remote_refusal(config.listen));
    // The token is present here: without one, an address other than loopback has already been
    // refused above. A token of 31 characters fails, one of 32 passes.
    if (const std::size_t length = text::char_count(*config.token); length < kMinRemoteTokenLength) {
      return fail(fmt::format(
          "--allow-remote needs a token of at least {} characters (this one has {}); make one with: openssl rand -hex 32",
          kMinRemoteTokenLength, length));
    }
  }
  // The environment is consulted for the folder only when --data-dir was not given.
  config.data_dir = data_dir ? *data_dir : default_data_dir(env);
  return config;
}

}  // namespace korvanth_daemon
