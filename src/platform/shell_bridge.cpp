// shell_bridge.cpp
// One io_context on one thread serves every connection. Command calls leave this thread at once through the invoke
// handler; their answers come back as posted work. Events are queued per WebSocket connection by the publishing
// thread itself, so a publisher never waits for the network and a slow page never slows the others.
#include "platform/shell_bridge.h"

#include <pthread.h>

#include <atomic>
#include <utility>  // before Asio: its awaitable uses std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/url_text.h"

namespace shell_bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxIncomingEventMessage = 64 * 1024;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view sv_beast(std::string_view s) { return {s.data(), s.size()}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && !expected.empty() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string_view query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Keeps command answers from reaching the io_context after the server has stopped.
struct Gate {
  std::mutex mutex;
  net::io_context* io = nullptr;
};

class EventSession;
class HttpSession;

// State shared by the listener and every connection. Lives inside Server::Impl, which outlives all connections.
struct Hub {
  Options options;
  std::uint16_t port = 0;
  std::string csp;
  std::string host_ip;         // "127.0.0.1:PORT"
  std::string host_name;       // "localhost:PORT"
  std::string origin_ip;       // "http://127.0.0.1:PORT"
  std::string origin_name;     // "http://localhost:PORT"
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  mutable std::mutex sessions_mutex;
  bool stopped = false;
  std::vector<std::shared_ptr<EventSession>> sessions;

  // Open connections (HTTP and event sockets); see ConnectionCount.
  std::atomic<std::size_t> open_connections = 0;
  // HTTP connections waiting for a request, longest waiting first; each adds and removes itself (on the
  // network thread, or after it has ended).
  std::list<HttpSession*> waiting;

  void add(std::shared_ptr<EventSession> session);
  void remove(const EventSession* session);

  void set_port(std::uint16_t p) {
    port = p;
    host_ip = fmt::format("127.0.0.1:{}", p);
    host_name = fmt::format("localhost:{}", p);
    origin_ip = "http://" + host_ip;
    origin_name = "http://" + host_name;
    csp = fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
        "font-src 'self' data:; connect-src 'self' ws://127.0.0.1:{0} ws://localhost:{0}",
        p);
  }

  // Host must name this server; a missing Host is refused too (HTTP/1.1 requires it), and so are two of them,
  // which different readers could take differently.
  bool host_ok(const Request& req) const {
    if (req.count(http::field::host) != 1) return false;
    std::string host = lower(trim(sv(req.find(http::field::host)->value())));
    return host == host_ip || host == host_name;
  }

  // A request without Origin comes from a program, not from another web page; one with Origin must be ours,
  // and one with two is refused.
  bool origin_ok(const Request& req) const {
    const auto origins = req.count(http::field::origin);
    if (origins == 0) return true;
    if (origins > 1) return false;
    std::string origin = lower(trim(sv(req.find(http::field::origin)->value())));
    return origin == origin_ip || origin == origin_name;
  }

  bool bearer_ok(const Request& req) const {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    std::string_view value = trim(sv(it->value()));
    constexpr std::string_view kScheme = "bearer ";
    if (value.size() <= kScheme.size() || lower(value.substr(0, kScheme.size())) != kScheme) return false;
    return same_secret(trim(value.substr(kScheme.size())), options.token);
  }

  const Asset* find_asset(std::string_view path) const {
    if (path == "/") path = "/index.html";
    for (const Asset& asset : options.assets) {
      if (asset.path == path) return &asset;
    }
    return nullptr;
  }

  void decorate(Response& res) const {
    res.set(http::field::server, "korvanth");
    res.set("Content-Security-Policy", csp);
    res.set("X-Content-Type-Options", "nosniff");
  }

  Response text_response(http::status status, const Request& req, std::string body) const {
    Response res{status, req.version()};
    decorate(res);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }
};

// Counts one open connection for as long as any holder keeps it: the HTTP session, then the event socket it
// became.
class ConnectionCount {
 public:
  explicit ConnectionCount(Hub& hub) : hub_(hub) { ++hub_.open_connections; }
  ~ConnectionCount() { --hub_.open_connections; }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  Hub& hub_;
};

// One page's event socket with its own bounded send queue.
class EventSession : public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(tcp::socket&& socket, Hub& hub, std::shared_ptr<ConnectionCount> count)
      : ws_(std::move(socket)), executor_(ws_.get_executor()), hub_(hub), count_(std::move(count)) {}

  void accept(Request req) {
    request_ = std::move(req);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    std::string csp = hub_.csp;
    ws_.set_option(websocket::stream_base::decorator([csp](websocket::response_type& res) {
      res.set(http::field::server, "korvanth");
      res.set("Content-Security-Policy", csp);
    }));
    ws_.read_message_max(kMaxIncomingEventMessage);
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->hub_.add(self);
      self->read();
    });
  }

  // Any thread. Queues one frame, or closes the connection when its queue is over the bound.
  void enqueue(const std::shared_ptr<const std::string>& frame) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (queue_.size() + 1 > hub_.options.max_queued_events ||
        queued_bytes_ + frame->size() > hub_.options.max_queued_bytes) {
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      net::post(executor_, [self = shared_from_this()] { self->drop(); });
      return;
    }
    queue_.push_back(frame);
    queued_bytes_ += frame->size();
    if (!writing_) {
      writing_ = true;
      net::post(executor_, [self = shared_from_this()] { self->write_next(); });
    }
  }

 private:
  // Incoming messages carry nothing; reading keeps control frames (ping, close) flowing.
  void read() {
    ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->drop();
        return;
      }
      self->incoming_.consume(self->incoming_.size());
      self->read();
    });
  }

  void write_next() {
    std::shared_ptr<const std::string> frame;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      frame = queue_.front();
    }
    ws_.text(true);
    ws_.async_write(net::buffer(*frame), [self = shared_from_this(), frame](beast::error_code ec, std::size_t) {
      if (ec) {
        self->drop();
        return;
      }
      {
        std::lock_guard lock(self->mutex_);
        if (!self->closed_ && !self->queue_.empty()) {
          self->queued_bytes_ -= self->queue_.front()->size();
          self->queue_.pop_front();
        }
      }
      self->write_next();
    });
  }

  // Network thread. Closes the socket at once: a pending write may never finish, so no closing handshake.
  void drop() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    if (dropped_) return;
    dropped_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    hub_.remove(this);
  }

  websocket::stream<beast::tcp_stream> ws_;
  const net::any_io_executor executor_;  // copied once: publishers post here from their own threads
  Hub& hub_;
  std::shared_ptr<ConnectionCount> count_;
  Request request_;
  beast::flat_buffer incoming_;
  bool dropped_ = false;  // network thread only

  std::mutex mutex_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

void Hub::add(std::shared_ptr<EventSession> session) {
  std::lock_guard lock(sessions_mutex);
  if (!stopped) sessions.push_back(std::move(session));
}

void Hub::remove(const EventSession* session) {
  std::lock_guard lock(sessions_mutex);
  std::erase_if(sessions, [session](const auto& s) { return s.get() == session; });
}


}  // namespace

// Where a command's answer goes: the connection that asked, if the server still runs.
struct Reply::Slot {
  std::shared_ptr<Gate> gate;
  std::weak_ptr<HttpSession> session;
  std::atomic<bool> settled = false;

  void settle(http::status status, std::string body);
  ~Slot();
};

namespace {

// One HTTP connection: static files, command calls, and the upgrade to the event socket. The header is read
// and checked (Host, Origin, method, token) before any of the body is read, so an unauthorised caller can
// never make the program read or hold a body.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Hub& hub, std::shared_ptr<ConnectionCount> count)
      : stream_(std::move(socket)), hub_(hub), count_(std::move(count)), waiting_(stream_.get_executor()) {}

  void run() { read(); }

  // Network thread: the answer of a command call.
  void answer(http::status status, std::string body) {
    waiting_.cancel();
    Response res{status, request_version_};
    hub_.decorate(res);
    res.set(http::field::content_type,
            status == http::status::ok ? "application/json" : "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep_alive_);
    res.body() = std::move(body);
    res.prepare_payload();
    send(std::move(res));
  }

  ~HttpSession() { stop_waiting(); }

  // Network thread: closes a connection that waits for a request, to make room (the server is at its
  // connection limit).
  void close_waiting() {
    stop_waiting();
    close();
  }

 private:
  void read() {
    parser_.emplace();
    // The body's size is checked once the header has been accepted (a chunked body while it is read).
    parser_->body_limit(boost::none);
    stream_.expires_after(kIdleTimeout);
    waiting_entry_ = hub_.waiting.insert(hub_.waiting.end(), this);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  void stop_waiting() {
    if (!waiting_entry_) return;
    hub_.waiting.erase(*waiting_entry_);
    waiting_entry_.reset();
  }

  void on_header(beast::error_code ec) {
    stop_waiting();
    if (ec) {
      close();
      return;
    }
    const Request& req = parser_->get();
    if (auto refusal = screen(req)) {
      // The body, if any, stays unread: the connection cannot be reused.
      refusal->keep_alive(false);
      send(std::move(*refusal));
      return;
    }
    if (const auto length = parser_->content_length(); length && *length > hub_.options.max_request_body) {
      return refuse_body();
    }
    parser_->body_limit(hub_.options.max_request_body);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse_body();
    if (ec) {
      close();
      return;
    }
    handle(parser_->release());
  }

  void refuse_body() {
    Request req = parser_->release();
    req.keep_alive(false);
    send(hub_.text_response(http::status::payload_too_large, req, "Request body too large"));
  }

  // The refusal of a request, decided from its header alone; none when it may go on.
  std::optional<Response> screen(const Request& req) const {
    std::string_view target = sv(req.target());
    std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

    if (!hub_.host_ok(req) || !hub_.origin_ok(req)) return hub_.text_response(http::status::forbidden, req, "Forbidden");
    if (websocket::is_upgrade(req)) {
      if (path != "/events") return hub_.text_response(http::status::not_found, req, "Not found");
      if (!same_secret(query_value(query, "token"), hub_.options.token) && !hub_.bearer_ok(req)) {
        return hub_.text_response(http::status::unauthorized, req, "Unauthorized");
      }
      return std::nullopt;
    }
    if (path.starts_with(kInvoke)) {
      if (req.method() != http::verb::post) {
        return hub_.text_response(http::status::method_not_allowed, req, "Method not allowed");
      }
      if (!hub_.bearer_ok(req)) return hub_.text_response(http::status::unauthorized, req, "Unauthorized");
      return std::nullopt;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return hub_.text_response(http::status::method_not_allowed, req, "Method not allowed");
    }
    return std::nullopt;
  }

  // A request that passed screen().
  void handle(Request req) {
    std::string_view target = sv(req.target());
    std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req)) {
      stream_.expires_never();
      std::make_shared<EventSession>(stream_.release_socket(), hub_, count_)->accept(std::move(req));
      return;
    }
    if (path.starts_with(kInvoke)) return invoke(std::string(path.substr(kInvoke.size())), std::move(req));
    const Asset* asset = hub_.find_asset(url_text::percent_decode(path));
    if (asset == nullptr) return send(hub_.text_response(http::status::not_found, req, "Not found"));
    Response res{http::status::ok, req.version()};
    hub_.decorate(res);
    res.set(http::field::content_type, sv_beast(asset->mime_type));
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      res.content_length(asset->bytes.size());
    } else {
      res.body() = std::string(asset->bytes);
      res.prepare_payload();
    }
    send(std::move(res));
  }

  void invoke(std::string command, Request req) {
    request_version_ = req.version();
    keep_alive_ = req.keep_alive();
    stream_.expires_never();
    // A pending wait holds this session in the io_context until the answer arrives (or the server stops).
    waiting_.expires_at(net::steady_timer::time_point::max());
    waiting_.async_wait([self = shared_from_this()](beast::error_code) {});
    auto slot = std::make_shared<Reply::Slot>();
    slot->gate = hub_.gate;
    slot->session = weak_from_this();
    if (!hub_.options.on_invoke) {
      Reply(slot).error(fmt::format("Command {} not found", command));
      return;
    }
    hub_.options.on_invoke(std::move(command), std::move(req.body()), Reply(std::move(slot)));
  }

  void send(Response res) {
    auto owned = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code ec, std::size_t) {
      if (ec || owned->need_eof()) {
        self->close();
        return;
      }
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  static constexpr std::string_view kInvoke = "/invoke/";

  beast::tcp_stream stream_;
  Hub& hub_;
  std::shared_ptr<ConnectionCount> count_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  net::steady_timer waiting_;
  unsigned request_version_ = 11;
  bool keep_alive_ = true;
  std::optional<std::list<HttpSession*>::iterator> waiting_entry_;  // while waiting for a request's header
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor& acceptor, Hub& hub) : acceptor_(acceptor), hub_(hub), pause_(acceptor.get_executor()) {}

  void accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) return self->back_off();  // out of descriptors, say: retrying at once would only spin
      self->backoff_ = kFirstBackoff;
      self->admit(std::move(socket));
      self->accept();
    });
  }

 private:
  static constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
  static constexpr auto kLongestBackoff = std::chrono::milliseconds(1000);

  void back_off() {
    pause_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, kLongestBackoff);
    pause_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->accept();
    });
  }

  // At the connection limit the connection that has waited longest for a request makes room; when every
  // connection is busy (a command running, an event socket) the new one is closed at once.
  void admit(tcp::socket socket) {
    if (hub_.open_connections >= hub_.options.max_connections && !close_longest_waiting()) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto count = std::make_shared<ConnectionCount>(hub_);
    std::make_shared<HttpSession>(std::move(socket), hub_, std::move(count))->run();
  }

  bool close_longest_waiting() {
    if (hub_.waiting.empty()) return false;
    hub_.waiting.front()->close_waiting();
    return true;
  }

  tcp::acceptor& acceptor_;
  Hub& hub_;
  net::steady_timer pause_;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
};

}  // namespace

void Reply::Slot::settle(http::status status, std::string body) {
  if (settled.exchange(true)) return;
  std::lock_guard lock(gate->mutex);
  if (gate->io == nullptr) return;
  net::post(*gate->io, [weak = session, status, body = std::move(body)]() mutable {
    if (auto s = weak.lock()) s->answer(status, std::move(body));
  });
}

Reply::Slot::~Slot() { settle(http::status::internal_server_error, "command ended without an answer"); }

Reply::Reply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
Reply::Reply(const Reply&) = default;
Reply& Reply::operator=(const Reply&) = default;
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

void Reply::ok(std::string json_text) {
  if (slot_) slot_->settle(http::status::ok, std::move(json_text));
}

void Reply::error(std::string text) {
  if (slot_) slot_->settle(http::status::bad_request, std::move(text));
}

struct Server::Impl {
  Hub hub;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  ~Impl() {
    {
      std::lock_guard lock(hub.gate->mutex);
      hub.gate->io = nullptr;
    }
    io.stop();
    if (thread.joinable()) thread.join();
    std::vector<std::shared_ptr<EventSession>> sessions;
    {
      std::lock_guard lock(hub.sessions_mutex);
      hub.stopped = true;
      sessions.swap(hub.sessions);
    }
    sessions.clear();
    beast::error_code ignored;
    acceptor.close(ignored);
    // Connections still queued in the io_context are destroyed with it, before the hub they refer to.
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::start(Options options) {
  if (options.token.empty()) return fail("Failed to start the bridge: no token");
  auto impl = std::make_unique<Impl>();
  impl->hub.options = std::move(options);
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), impl->hub.options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("Failed to listen on 127.0.0.1:{}: {}", impl->hub.options.port, ec.message()));
  impl->hub.set_port(impl->acceptor.local_endpoint().port());
  impl->hub.gate->io = &impl->io;
  std::make_shared<Listener>(impl->acceptor, impl->hub)->accept();
  impl->thread = std::thread([io = &impl->io] {
    pthread_setname_np(pthread_self(), "bridge");
    io->run();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->hub.port; }

std::string Server::page_url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->hub.port, impl_->hub.options.token);
}

void Server::publish(std::string_view event, std::string_view payload_json) {
  auto frame = std::make_shared<const std::string>(
      fmt::format(R"({{"event":{},"payload":{}}})", nlohmann::json(event).dump(), payload_json));
  std::lock_guard lock(impl_->hub.sessions_mutex);
  for (const auto& session : impl_->hub.sessions) session->enqueue(frame);
}

std::size_t Server::event_clients() const {
  std::lock_guard lock(impl_->hub.sessions_mutex);
  return impl_->hub.sessions.size();
}

Result<std::string> new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("Failed to create the bridge token: no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

Result<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return fail(fmt::format("Invalid port: {}", text));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace shell_bridge
