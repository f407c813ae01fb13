#include "support/bridge_client.h"

#include <cctype>
#include <deque>

#include "support/bridge_client_beast.h"

namespace bridge_client {

namespace {

std::string lower_name(beast::string_view name) {
  std::string out(name.data(), name.size());
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

HttpAnswer request(std::uint16_t port, http::verb method, const std::string& target, const std::string& body,
                   const Headers& headers, const std::string& host, std::chrono::milliseconds limit) {
  net::io_context io;
  beast::tcp_stream stream(io);
  HttpAnswer answer;
  http::request<http::string_body> req{method, target, 11};
  // A host of "-" sends no Host header, an empty one takes the default for the port, and other
  // text is sent as given.
  if (host != "-") req.set(http::field::host, host.empty() ? host_of(port) : host);
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);  // a HEAD answer announces a body it does not carry
  parser.body_limit(std::uint64_t{1} << 30);
  // Set once and never renewed, so connect, write and read share the limit: if connecting takes 4
  // of 5 seconds, 1 remains.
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
  // Returns once no handler is left, whether by success, error or timeout. The handlers refer to
  // locals of this function, so it must not return earlier.
  io.run();
  return answer;
}

HttpAnswer invoke(std::uint16_t port, const std::string& token, const std::string& command, const std::string& body,
                  Headers headers) {
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return request(port, http::verb::post, "/invoke/" + command, body, headers);
}

struct EventClient::Connection {
  // Declared before the stream that uses it, so it is destroyed after it.
  net::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  websocket::response_type handshake_response;
  beast::flat_buffer buffer;
  std::deque<std::string> frames;
  bool reading = false;

  std::string pop() {
    std::string frame = std::move(frames.front());
    frames.pop_front();
    return frame;
  }
};

EventClient::EventClient(std::uint16_t port, const Options& options) : connection_(std::make_unique<Connection>()) {
  auto& c = *connection_;
  auto& socket = beast::get_lowest_layer(c.ws).socket();
  beast::error_code ec;
  socket.open(tcp::v4(), ec);
  // Set before connecting, because TCP agrees on its window scaling during the connection
  // handshake.
  if (options.receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(options.receive_buffer), ec);
  beast::get_lowest_layer(c.ws).expires_after(std::chrono::seconds(10));
  Headers headers = options.headers;
  c.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  std::string host = options.host.empty() ? host_of(port) : options.host;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  beast::get_lowest_layer(c.ws).async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      error = "connect: " + ec.message();
      return;
    }
    c.ws.async_handshake(c.handshake_response, host, options.target, [&](beast::error_code ec) {
      // Read before the error check so that a refused upgrade, say with 403, still reports its
      // status.
      status = static_cast<int>(c.handshake_response.result_int());
      if (ec) {
        error = "handshake: " + ec.message();
        return;
      }
      connected = true;
    });
  });
  c.io.run();
  c.io.restart();
  // The ten seconds cover only connecting and the handshake; left in force, they would cut off a
  // client that waits for events.
  beast::get_lowest_layer(c.ws).expires_never();
}

EventClient::~EventClient() = default;

std::optional<std::string> EventClient::next(std::chrono::milliseconds limit) {
  auto& c = *connection_;
  if (!c.frames.empty()) return c.pop();
  if (!connected || ended) return std::nullopt;
  // A read that outlasts one call's limit stays pending and is reused by the next call, since a
  // WebSocket stream allows only one read at a time.
  if (!c.reading) {
    c.reading = true;
    c.ws.async_read(c.buffer, [this, &c](beast::error_code ec, std::size_t) {
      c.reading = false;
      if (ec) {
        ended = true;
        return;
      }
      c.frames.push_back(beast::buffers_to_string(c.buffer.data()));
      c.buffer.consume(c.buffer.size());
    });
  }
  c.io.run_for(limit);
  c.io.restart();
  if (!c.frames.empty()) return c.pop();
  return std::nullopt;
}

bool EventClient::send(const std::string& text) {
  auto& c = *connection_;
  if (!connected || ended) return false;
  bool written = false;
  bool done = false;
  c.ws.text(true);
  c.ws.async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) {
    written = !ec;
    done = true;
  });
  // A read may be pending too: run until the write is done, keeping any frame it brings in.
  while (!done && c.io.run_one() > 0) {
  }
  c.io.restart();
  return written;
}

}  // namespace bridge_client
