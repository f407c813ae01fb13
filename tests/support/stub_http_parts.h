// What the loopback HTTP stubs share: a received request taken down as an HttpExchange, and an HttpReply written
// as the answer (after its delay), closing the connection.
#pragma once
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>  // before Asio: its awaitable uses std::exchange
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/stub_http_server.h"

namespace testkit {

inline HttpExchange exchange_of(const boost::beast::http::request<boost::beast::http::string_body>& req) {
  HttpExchange exchange{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    exchange.headers[name] = std::string(field.value());
  }
  return exchange;
}

// How many of `exchanges` asked for `path`.
template <class Exchanges>
std::size_t count_path(const Exchanges& exchanges, std::string_view path) {
  std::size_t n = 0;
  for (const auto& exchange : exchanges) n += exchange.path() == path ? 1 : 0;
  return n;
}

template <class Stream>
void write_reply(Stream& stream, HttpReply reply, unsigned version, boost::beast::error_code& ec) {
  namespace http = boost::beast::http;
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::content_type, reply.content_type);
  if (!reply.location.empty()) res.set(http::field::location, reply.location);
  res.keep_alive(false);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  http::write(stream, res, ec);
}

}  // namespace testkit
