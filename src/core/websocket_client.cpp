/*
 * Drives Boost.Beast's asynchronous WebSocket calls one at a time on the caller's thread, so that
 * a waiting open or read can still be ended from another thread. parse_url yields a Target;
 * Connection::open builds either the plain or the TLS stream and takes it through name lookup,
 * connect, TLS and upgrade; read then returns one message per call. These steps go through
 * Impl::run, which pumps the io_context until the step's handler has stored its error code or the
 * context is stopped. open must come first and works once per Connection.
 */
#include "core/websocket_client.h"

#include <atomic>
#include <utility>  // before Asio: its awaitable uses std::exchange
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/core.h>
#include <openssl/ssl.h>

#include "core/http_client.h"
#include "core/text.h"

namespace websocket_client {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

Result<Target> parse_url(std::string_view url) {
  Target target;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    target.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("URL scheme not supported");
  }
  const std::size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  target.path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (const auto hash = target.path.find('#'); hash != std::string::npos) target.path.erase(hash);
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return fail("URL with user information not supported");
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket: "[::1]:9000" gives host "::1" and port "9000".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address in URL");
    target.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port in URL");
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (target.host.empty()) return fail("empty host in URL");
  if (port.empty()) {
    target.port = target.tls ? "443" : "80";
  } else {
    // At most five digits and nothing else, so stoul below can neither throw nor overflow; 99999
    // passes here and fails the range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail("invalid port in URL");
    }
    const unsigned long number = std::stoul(std::string(port));
    if (number == 0 || number > 65535) return fail("invalid port in URL");
    target.port = std::string(port);
  }
  return target;
}

struct Connection::Impl {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  explicit Impl(Options o) : options(o) {}

  Options options;
  // Declared before the streams, as is the TLS context, so that both are destroyed after the
  // streams that use them.
  net::io_context io;
  // Keeps the context from stopping by itself between two steps: only cancel() stops it.
  net::executor_work_guard<net::io_context::executor_type> busy{io.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Secure> secure;
  beast::flat_buffer buffer;

  // Runs one asynchronous step to its end on this thread; a cancel stops the context, which ends the wait.
  template <class Start>
  beast::error_code run(Start&& start) {
    // The handler writes into this local by reference. After a cancel it may still be pending when
    // run returns, but a stopped context is not restarted, so it can't be called later.
    std::optional<beast::error_code> result;
    std::forward<Start>(start)([&result](beast::error_code ec, auto&&...) { result = ec; });
    while (!result) {
      if (io.stopped() || io.run_one() == 0) return net::error::operation_aborted;
    }
    return *result;
  }

  template <class Fn>
  auto with_stream(Fn&& fn) {
    // One of the two streams must exist; Connection::read checks this before calling.
    return secure ? fn(*secure) : fn(*plain);
  }

  template <class Stream>
  Result<void> open(Stream& ws, const Target& target, const std::vector<std::pair<std::string, std::string>>& headers) {
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    auto& lowest = beast::get_lowest_layer(ws);
    // Set once for the stream's connect and TLS handshake together: the later step gets only the
    // time the earlier ones left.
    lowest.expires_after(options.connect_limit);
    beast::error_code ec = run([&](auto handler) {
      resolver.async_resolve(target.host, target.port,
                             [&endpoints, handler](beast::error_code e, tcp::resolver::results_type r) mutable {
                               // run keeps only the error code, so the addresses are stored here
                               // before the handler ends the step.
                               endpoints = std::move(r);
                               handler(e);
                             });
    });
    if (ec) return fail(ec.message());
    ec = run([&](auto handler) { lowest.async_connect(endpoints, handler); });
    if (ec) return fail(ec.message());
    if constexpr (std::is_same_v<Stream, Secure>) {
      auto& stream = ws.next_layer();
      beast::error_code parsed;
      net::ip::make_address(target.host, parsed);
      // Servers name themselves by host name (SNI), never by address.
      if (parsed && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
        return fail("could not set the TLS server name");
      }
      stream.set_verify_mode(ssl::verify_peer);
      // verify_peer alone would accept a trusted certificate issued for some other host; this ties
      // it to the requested name. Both settings must precede the handshake.
      stream.set_verify_callback(ssl::host_name_verification(target.host));
      ec = run([&](auto handler) { stream.async_handshake(ssl::stream_base::client, handler); });
      if (ec) return fail(ec.message());
    }
    // From here the WebSocket stream keeps its own time limits; the connect deadline left running
    // would cut off an open connection.
    lowest.expires_never();
    ws.set_option(websocket::stream_base::timeout{options.connect_limit, options.idle_limit, true});
    // Captures the headers by copy because the stream keeps the decorator. set replaces a field of
    // the same name rather than adding a second.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // The Host value needs the brackets back and leaves out the scheme's default port: "::1" with
    // port "9000" gives "[::1]:9000".
    std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    const bool default_port = target.port == (target.tls ? "443" : "80");
    if (!default_port) host += ":" + target.port;
    websocket::response_type response;
    ec = run([&](auto handler) { ws.async_handshake(response, host, target.path, handler); });
    if (ec == websocket::error::upgrade_declined) {
      return fail(fmt::format("{} (status {})", ec.message(), http_client::status_text(response.result_int())));
    }
    if (ec) return fail(ec.message());
    return {};
  }

  template <class Stream>
  Result<std::optional<Message>> read(Stream& ws) {
    // async_read appends to the buffer, so without this the previous message would be returned
    // again in front of the new one.
    buffer.clear();
    beast::error_code ec = run([&](auto handler) { ws.async_read(buffer, handler); });
    // A close frame and a stream that merely ends both count as the end; a cancel gives
    // operation_aborted and is reported as a failure.
    if (ec == websocket::error::closed || ec == net::error::eof || ec == http::error::end_of_stream ||
        ec == ssl::error::stream_truncated) {
      return std::optional<Message>();
    }
    if (ec) return fail(ec.message());
    return std::optional<Message>(Message{ws.got_text(), beast::buffers_to_string(buffer.data())});
  }
};

Connection::Connection(Options options) : impl_(std::make_unique<Impl>(options)) {}

Connection::~Connection() = default;

Result<void> Connection::open(const Target& target, const std::vector<std::pair<std::string, std::string>>& headers) {
  // A failed open leaves its stream in place, so trying again takes a new Connection.
  if (impl_->plain || impl_->secure) return fail("connection already opened");
  if (target.tls) {
    beast::error_code ec;
    impl_->tls.set_default_verify_paths(ec);
    if (ec) return fail(ec.message());
    impl_->secure = std::make_unique<Impl::Secure>(impl_->io, impl_->tls);
    return impl_->open(*impl_->secure, target, headers);
  }
  impl_->plain = std::make_unique<Impl::Plain>(impl_->io);
  return impl_->open(*impl_->plain, target, headers);
}

Result<std::optional<Message>> Connection::read() {
  if (!impl_->plain && !impl_->secure) return fail("connection not opened");
  return impl_->with_stream([this](auto& ws) { return impl_->read(ws); });
}

// The stop is permanent: run checks stopped() before it waits, so later steps fail too.
void Connection::cancel() { impl_->io.stop(); }

}  // namespace websocket_client
