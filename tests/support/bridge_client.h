// A small HTTP and WebSocket client for the loopback bridge, with time limits on every wait, so that a test of a
// misbehaving server fails instead of hanging. Only declarations: the Beast code is compiled once, in
// bridge_client.cpp, rather than in every test that talks to the bridge (bridge_client_beast.h brings Beast's own
// names for the few that talk raw HTTP or WebSocket themselves).
#pragma once
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridge_client {

namespace http = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;  // 0 when no answer arrived
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One request on a fresh connection. `host` empty means the server's own "127.0.0.1:PORT"; "-" sends no Host.
HttpAnswer request(std::uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
                   const Headers& headers = {}, const std::string& host = "",
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

HttpAnswer invoke(std::uint16_t port, const std::string& token, const std::string& command,
                  const std::string& body = "", Headers headers = {});

// A WebSocket connection to the event socket. Reads happen only inside next(), so a client that stops calling it
// stops reading, as a stuck page would.
class EventClient {
 public:
  struct Options {
    std::string target;        // e.g. "/events?token=..."
    std::string host;          // empty: "127.0.0.1:PORT"
    Headers headers;           // extra handshake headers (Origin, ...)
    int receive_buffer = 0;    // bytes; 0 keeps the system's default
  };

  // Connects and completes the handshake. On failure `status` holds the HTTP status of the refusal (0 when there
  // was none) and `error` the reason.
  EventClient(std::uint16_t port, const Options& options);
  ~EventClient();
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  // The next text frame, or nothing when none arrived within `limit` or the connection has ended.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends one text message; false when it could not be written.
  bool send(const std::string& text);

  bool connected = false;
  bool ended = false;  // the server closed the connection (or it failed)
  int status = 0;
  std::string error;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace bridge_client
