// A small HTTP and WebSocket client for the loopback bridge, with time limits on every wait, so that a test of a
// misbehaving server fails instead of hanging. Header-only: the benchmarks use it too.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridge_client {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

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

inline std::string lower_name(beast::string_view name) {
  std::string out(name.data(), name.size());
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One request on a fresh connection. `host` empty means the server's own "127.0.0.1:PORT"; "-" sends no Host.
inline HttpAnswer request(std::uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
                          const Headers& headers = {}, const std::string& host = "",
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  net::io_context io;
  beast::tcp_stream stream(io);
  HttpAnswer answer;
  http::request<http::string_body> req{method, target, 11};
  if (host != "-") req.set(http::field::host, host.empty() ? host_of(port) : host);
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);  // a HEAD answer announces a body it does not carry
  parser.body_limit(std::uint64_t{1} << 30);
  stream.expires_after(limit);
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  stream.async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      answer.error = "connect: " + ec.message();
      return;
    }
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        answer.error = "write: " + ec.message();
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
        if (ec) {
          answer.error = "read: " + ec.message();
          return;
        }
        const auto& res = parser.get();
        answer.status = static_cast<int>(res.result_int());
        answer.body = res.body();
        for (const auto& field : res) {
          answer.headers[lower_name(field.name_string())] = std::string(field.value());
        }
      });
    });
  });
  io.run();
  return answer;
}

inline HttpAnswer invoke(std::uint16_t port, const std::string& token, const std::string& command,
                         const std::string& body = "", Headers headers = {}) {
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return request(port, http::verb::post, "/invoke/" + command, body, headers);
}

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
  EventClient(std::uint16_t port, const Options& options) : ws_(io_) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    if (options.receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(options.receive_buffer), ec);
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    Headers headers = options.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    std::string host = options.host.empty() ? host_of(port) : options.host;
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    beast::get_lowest_layer(ws_).async_connect(endpoint, [&](beast::error_code ec) {
      if (ec) {
        error = "connect: " + ec.message();
        return;
      }
      ws_.async_handshake(handshake_response_, host, options.target, [&](beast::error_code ec) {
        status = static_cast<int>(handshake_response_.result_int());
        if (ec) {
          error = "handshake: " + ec.message();
          return;
        }
        connected = true;
      });
    });
    io_.run();
    io_.restart();
    beast::get_lowest_layer(ws_).expires_never();
  }

  // The next text frame, or nothing when none arrived within `limit` or the connection has ended.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!frames_.empty()) return pop();
    if (!connected || ended) return std::nullopt;
    if (!reading_) {
      reading_ = true;
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        reading_ = false;
        if (ec) {
          ended = true;
          return;
        }
        frames_.push_back(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
      });
    }
    io_.run_for(limit);
    io_.restart();
    if (!frames_.empty()) return pop();
    return std::nullopt;
  }

  bool connected = false;
  bool ended = false;  // the server closed the connection (or it failed)
  int status = 0;
  std::string error;

 private:
  std::string pop() {
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type handshake_response_;
  beast::flat_buffer buffer_;
  std::deque<std::string> frames_;
  bool reading_ = false;
};

}  // namespace bridge_client
