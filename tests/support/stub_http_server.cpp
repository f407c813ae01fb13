/*
 * Serves HTTP on loopback with blocking calls: accept_loop() gives each connection its own thread,
 * where serve() reads a single request, asks answer() for the reply, writes it and shuts the
 * socket down. One mutex guards the routes, the handler, the recorded requests and the thread
 * list, so a test can change or read them while requests are in flight. Destruction stops the
 * accepting thread first and only then joins the connection threads.
 */
#include "support/stub_http_server.h"
#include "support/stub_http_parts.h"

#include <atomic>
#include <utility>  // before Asio: its awaitable uses std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testkit {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct StubHttpServer::Impl {
  net::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens as soon as it is constructed,
  // so the port is known before the accepting thread starts.
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  std::thread accepting;
  std::atomic<bool> stopping = false;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, HttpReply> routes;
  Handler handler;
  std::vector<HttpExchange> exchanges;
  std::vector<std::thread> connections;

  // Records the request before choosing the reply, so requests() shows it even while a delayed
  // answer is pending. A custom handler is copied under the lock but called after its release, so
  // handlers can overlap and may themselves call route() or requests() without deadlock.
  HttpReply answer(const HttpExchange& exchange) {
    Handler custom;
    {
      std::lock_guard lock(mutex);
      exchanges.push_back(exchange);
      custom = handler;
      if (!custom) {
        // The match is exact on method and path, without the query: a GET for /a?x=1 finds the
        // route for GET /a.
        auto it = routes.find({exchange.method, exchange.path()});
        if (it != routes.end()) return it->second;
        return HttpReply{.status = 404, .body = "no route for " + exchange.method + " " + exchange.path(),
                         .content_type = "text/plain"};
      }
    }
    return custom(exchange);
  }

  void serve(tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    write_reply(socket, answer(exchange_of(req)), req.version(), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept_loop() {
    while (true) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // Tested right after accept returns, because the destructor's own connection is what
      // unblocks it; that socket is dropped unserved.
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(mutex);
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
};

StubHttpServer::StubHttpServer() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accepting = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

StubHttpServer::~StubHttpServer() {
  // Wakes the accepting thread with a connection of our own, then waits for the connections still served.
  impl_->stopping = true;
  {
    net::io_context io;
    tcp::socket wake(io);
    beast::error_code ignored;
    wake.connect({net::ip::make_address("127.0.0.1"), port_}, ignored);
    impl_->accepting.join();
  }
  // The accepting thread has ended, so the list can no longer grow. Joining happens outside the
  // lock because answer() needs the mutex to finish.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& connection : connections) connection.join();
}

void StubHttpServer::route(const std::string& method, const std::string& path, HttpReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(reply);
}

void StubHttpServer::handle(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // An empty handler brings the routes back into use, since answer() falls back to them when none
  // is set.
  impl_->handler = std::move(handler);
}

std::vector<HttpExchange> StubHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exchanges;
}

std::size_t StubHttpServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return count_path(impl_->exchanges, path);
}

}  // namespace testkit
