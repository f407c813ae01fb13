// websocket_client.h
// The one WebSocket client of the program (Boost.Beast): one connection to a ws:// or wss:// address that the
// caller reads message by message. TLS always verifies the server's certificate against the system's trust
// store (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR name when set) and its host name.
//
// A connection that stays silent is found out: after half the idle limit without data a ping is sent, and when
// nothing at all arrives for the whole idle limit the read fails. Any thread may cancel a connection; its
// current and later steps then fail at once.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace websocket_client {

// Where a connection goes, taken apart from its address.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // with the query, "/" at least
};

// Parses "ws://host[:port]/path" or "wss://...". Errors name the fault ("URL scheme not supported", ...).
Result<Target> parse_url(std::string_view url);

struct Options {
  std::chrono::milliseconds connect_limit{30'000};  // name resolution, TCP, TLS and the opening handshake
  std::chrono::milliseconds idle_limit{60'000};
};

struct Message {
  bool text = true;
  std::string data;
};

class Connection {
 public:
  explicit Connection(Options options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves, connects, does TLS for wss and the opening handshake with `headers` added to its request.
  // A handshake the server refuses fails naming the HTTP status ("... (status 401 Unauthorized)").
  Result<void> open(const Target& target, const std::vector<std::pair<std::string, std::string>>& headers);

  // The next text or binary message (pings and pongs are answered and skipped); none when the server closed
  // the connection or the stream ended. Fails with the client's error text.
  Result<std::optional<Message>> read();

  // From any thread: ends the connection's current step and every later one with "operation canceled".
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace websocket_client
