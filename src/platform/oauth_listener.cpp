// One io_context on one detached thread per flow. The thread ends, and everything of the flow with it, once the
// redirect has been answered or the flow's deadline has passed, and the connections still open have ended (each
// has a time limit).
#include "platform/oauth_listener.h"

#include <atomic>
#include <utility>  // before Asio: its awaitable uses std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "platform/url_text.h"

namespace oauth_listener {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr auto kConnectionLimit = std::chrono::seconds(10);
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;

constexpr std::string_view kReceivedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Korvanth</title></head>"
    "<body style=\"font-family:sans-serif;margin:3em\"><h1>Sign-in received</h1>"
    "<p>You can close this tab and return to Korvanth.</p></body></html>";
constexpr std::string_view kRefusedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Korvanth</title></head>"
    "<body style=\"font-family:sans-serif;margin:3em\"><h1>Not a sign-in Korvanth is waiting for</h1>"
    "<p>Start the sign-in again from Korvanth.</p></body></html>";

struct Flow : std::enable_shared_from_this<Flow> {
  Flow(std::string state_, OnRedirect on_redirect_) : state(std::move(state_)), on_redirect(std::move(on_redirect_)) {}

  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  const std::string state;
  const OnRedirect on_redirect;
  net::steady_timer deadline{io};
  bool done = false;  // touched on the flow's thread only

  void accept();
  // No further request is accepted: the listening socket closes and the deadline is dropped.
  void finish() {
    done = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    deadline.cancel();
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket&& socket, std::shared_ptr<Flow> flow) : stream_(std::move(socket)), flow_(std::move(flow)) {}

  void run() {
    parser_.header_limit(kMaxHeaderBytes);
    parser_.body_limit(0);
    stream_.expires_after(kConnectionLimit);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec) return close();
    const auto& req = parser_.get();
    const std::string_view target(req.target().data(), req.target().size());
    if (req.method() != http::verb::get) return answer(http::status::method_not_allowed, kRefusedPage);
    if (flow_->done || !carries_state(target)) return answer(http::status::bad_request, kRefusedPage);

    // The flow's redirect: no other request is accepted after it.
    flow_->finish();
    // The listener's own address, not the request's Host header: whoever sent the request does not choose where
    // the program believes the browser was sent back to.
    std::string address = "http://127.0.0.1:" + std::to_string(flow_->port);
    address += target;
    // Handed over before the answer goes out, so that the browser's page never shows before the program has it.
    if (flow_->on_redirect) flow_->on_redirect(std::move(address));
    answer(http::status::ok, kReceivedPage);
  }

  bool carries_state(std::string_view target) const {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return false;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    const auto state = url_text::query_member(query, "state");
    return state && *state == flow_->state;
  }

  void answer(http::status status, std::string_view page) {
    auto res = std::make_shared<http::response<http::string_body>>(status, parser_.get().version());
    res->set(http::field::content_type, "text/html; charset=utf-8");
    res->set(http::field::cache_control, "no-store");
    res->set("Referrer-Policy", "no-referrer");
    res->set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res->keep_alive(false);
    res->body() = std::string(page);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Flow> flow_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
};

void Flow::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || self->done) return;
    if (!ec) std::make_shared<Connection>(std::move(socket), self)->run();
    self->accept();
  });
}

}  // namespace

Result<std::uint16_t> start(std::string state, OnRedirect on_redirect, std::chrono::milliseconds limit) {
  auto flow = std::make_shared<Flow>(std::move(state), std::move(on_redirect));
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  flow->acceptor.open(endpoint.protocol(), ec);
  if (!ec) flow->acceptor.bind(endpoint, ec);
  if (!ec) flow->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  const auto local = flow->acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  flow->port = local.port();
  flow->accept();
  // A sign-in abandoned in the browser must not keep its thread and port until the program ends.
  flow->deadline.expires_after(limit);
  flow->deadline.async_wait([flow](beast::error_code ec) {
    if (!ec) flow->finish();
  });
  // The thread keeps the flow alive; io.run() returns once nothing of it is left to do.
  std::thread([flow] { flow->io.run(); }).detach();
  return flow->port;
}

}  // namespace oauth_listener
