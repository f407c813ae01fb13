/*
 * Serves routed HTTP replies and scripted WebSocket streams on loopback, over plain TCP or TLS,
 * with one blocking thread per connection. accept_loop() registers the socket and starts
 * connection(), which does the TLS handshake if needed and calls serve(); that records the request
 * and either answers it from the routes or passes an upgrade to play(). One mutex guards the
 * routes, scripts, counters, socket list and thread list. Destruction has to release threads
 * blocked in reads or in a silent stream before it can join them.
 */
#include "support/stub_run_service.h"
#include "support/stub_http_parts.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>  // before Asio: its awaitable uses std::exchange
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace testkit {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct StubRunService::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  std::optional<ssl::context> tls;
  std::thread accepting;
  std::atomic<bool> stopping = false;

  mutable std::mutex mutex;
  // Releases the streams that wait in End::Silent; used together with `mutex` and `stopping`.
  std::condition_variable stopped;
  std::map<std::pair<std::string, std::string>, HttpReply> routes;
  std::vector<StreamScript> scripts;
  std::size_t next_script = 0;
  std::vector<HttpExchange> exchanges;
  std::size_t stream_requests = 0;
  std::size_t open_streams = 0;
  std::size_t connections = 0;
  // Descriptors of connections still being served, kept so that the destructor can shut them down
  // from outside their threads.
  std::set<int> sockets;
  std::vector<std::thread> threads;

  // Returns a copy, so streams() may replace the list while a script is playing. A refused stream
  // uses up a script too.
  StreamScript next_stream() {
    std::lock_guard lock(mutex);
    ++stream_requests;
    if (scripts.empty()) return {};
    // With two scripts, the fourth stream has next_script 3, and min(3, 1) picks index 1, the last
    // script again. The check for an empty list above keeps size() - 1 from wrapping around.
    const StreamScript& script = scripts[std::min(next_script, scripts.size() - 1)];
    ++next_script;
    return script;
  }

  template <class Stream>
  void play(Stream& stream, const http::request<http::string_body>& req) {
    StreamScript script = next_stream();
    beast::error_code ec;
    // A refusal is an ordinary HTTP reply sent before any WebSocket exists, so it never counts as
    // an open stream.
    if (script.refuse_status != 0) {
      write_reply(stream, {.status = script.refuse_status, .body = "refused", .content_type = "text/plain"},
                  req.version(), ec);
      return;
    }
    // Wraps a reference, so connection() keeps ownership of the socket or TLS stream. The accept
    // below takes the request serve() has already read, as it is no longer on the wire.
    websocket::stream<Stream&> ws(stream);
    ws.accept(req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex);
      ++open_streams;
    }
    for (const auto& message : script.messages) {
      if (message.kind == StreamMessage::Kind::Ping) {
        ws.ping(websocket::ping_data(message.data.c_str()), ec);
      } else {
        ws.text(message.kind == StreamMessage::Kind::Text);
        ws.write(net::buffer(message.data), ec);
      }
      // A failed send skips the remaining messages but not the ending: Listen then falls through
      // at once, while Silent still waits.
      if (ec) break;
    }
    beast::flat_buffer buffer;
    switch (script.end) {
      case StreamScript::End::Close:
        ws.close(websocket::close_code::normal, ec);
        break;
      // Returning is enough: connection() then destroys the socket, and the client sees the
      // connection end with no close frame.
      case StreamScript::End::Drop:
        break;
      // The first read error ends this, be it the client's close, a lost connection or the
      // shutdown done by the destructor.
      case StreamScript::End::Listen:
        while (!ec) ws.read(buffer, ec);
        break;
      case StreamScript::End::Silent: {
        std::unique_lock lock(mutex);
        // The predicate makes this return at once when the service is already stopping, and
        // ignores spurious wakeups.
        stopped.wait(lock, [this] { return stopping.load(); });
        break;
      }
    }
    std::lock_guard lock(mutex);
    --open_streams;
  }

  template <class Stream>
  void serve(Stream& stream) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    HttpExchange exchange = exchange_of(req);
    std::optional<HttpReply> reply;
    {
      // The reply is copied out under the lock, so its delay is later slept through without
      // holding up other connections.
      std::lock_guard lock(mutex);
      exchanges.push_back(exchange);
      auto it = routes.find({exchange.method, exchange.path()});
      if (it != routes.end()) reply = it->second;
    }
    // Comes after the recording, so opening requests show up in requests(); a route for the same
    // path has no effect on an upgrade.
    if (websocket::is_upgrade(req)) return play(stream, req);
    if (!reply) {
      reply = HttpReply{.status = 404, .body = "no route for " + exchange.method + " " + exchange.path(),
                        .content_type = "text/plain"};
    }
    write_reply(stream, std::move(*reply), req.version(), ec);
  }

  // The socket leaves the list before it is closed, so that a number reused meanwhile is never shut down.
  void forget(int fd) {
    std::lock_guard lock(mutex);
    sockets.erase(fd);
  }

  void connection(tcp::socket socket) {
    // Taken before the socket is moved into the TLS stream, since a moved-from socket no longer
    // has the handle.
    const int fd = socket.native_handle();
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve(stream);
      forget(fd);
    } else {
      serve(socket);
      forget(fd);
    }
  }

  void accept_loop() {
    while (true) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(mutex);
      ++connections;
      // Inserted before the connection's thread exists, and under the lock that forget() takes, so
      // the erase cannot come before the insert.
      sockets.insert(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable { connection(std::move(s)); });
    }
  }
};

StubRunService::StubRunService(std::optional<TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(tls->certificate_pem));
    impl_->tls->use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
  }
  // Started last, because connection threads read `tls` without a lock. A certificate or key that
  // cannot be loaded throws above, while there is no thread to join yet.
  impl_->accepting = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

StubRunService::~StubRunService() {
  {
    // The flag changes under the mutex so that a silent stream cannot test it, miss the
    // notification and then sleep on. shutdown() only ends the traffic; the descriptors stay open
    // and belong to their connection threads.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->stopped.notify_all();
    // Ends the reads of connections still open; their threads then finish.
    for (int fd : impl_->sockets) ::shutdown(fd, SHUT_RDWR);
  }
  {
    net::io_context io;
    tcp::socket wake(io);
    beast::error_code ignored;
    wake.connect(impl_->acceptor.local_endpoint(), ignored);
    impl_->accepting.join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Moved out so that the joins run without the mutex, which play() and forget() need in order
    // to finish.
    threads.swap(impl_->threads);
  }
  for (auto& thread : threads) thread.join();
}

std::string StubRunService::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->acceptor.local_endpoint().port());
}

void StubRunService::route(const std::string& method, const std::string& path, HttpReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(reply);
}

void StubRunService::streams(std::vector<StreamScript> scripts) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts = std::move(scripts);
  // The next stream starts at the first new script; streams already playing keep their own copy.
  impl_->next_script = 0;
}

std::vector<HttpExchange> StubRunService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exchanges;
}

std::size_t StubRunService::count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return count_path(impl_->exchanges, path);
}

std::size_t StubRunService::stream_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stream_requests;
}

std::size_t StubRunService::open_streams() const {
  // A stream is counted from its accepted handshake until its script has ended, which is shortly
  // before its socket closes.
  std::lock_guard lock(impl_->mutex);
  return impl_->open_streams;
}

std::size_t StubRunService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace testkit
