// shell_bridge.cpp
// One io_context on one thread accepts connections and serves HTTP. Command calls leave this thread at once
// through the invoke handler; the thread that answers writes the answer itself, and the network thread then reads
// the connection's next request (or writes what the socket did not take). Event sockets move to a few event threads
// once upgraded. Events are encoded once and queued per WebSocket connection by the publishing thread itself, so
// a publisher never waits for the network and a slow page never slows the others.
#include "platform/shell_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <utility>  // before Asio: its awaitable uses std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <brotli/decode.h>

#include "core/json_string.h"
#include "platform/url_text.h"

namespace shell_bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A request body read into one string: reserved once from Content-Length and appended to as pieces arrive.
// Beast's own string body resizes before each copy, which zero-fills every byte of a large body once more.
struct RequestBody : http::string_body {
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) {
        if (*length > body_.max_size()) {
          ec = http::error::buffer_overflow;
          return;
        }
        body_.reserve(static_cast<std::size_t>(*length));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t extra = net::buffer_size(buffers);
      if (extra > body_.max_size() - body_.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        const net::const_buffer piece = *it;
        body_.append(static_cast<const char*>(piece.data()), piece.size());
      }
      ec = {};
      return extra;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Request = http::request<RequestBody>;
using Response = http::response<http::string_body>;

using Clock = std::chrono::steady_clock;

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// How long a new connection may wait for its first request before it can be closed to make room for another.
// A connection that has been served is never closed to make room: its next call may be on its way.
constexpr auto kFreshGrace = std::chrono::seconds(1);
// A connection refused above the limit: how long its request's header may take to arrive, and how long the
// refusal waits for the caller to close once answered (so that closing sends no reset that would lose the answer).
constexpr auto kBusyHeaderWait = std::chrono::seconds(10);
constexpr auto kBusyLinger = std::chrono::seconds(2);
// Seconds a refused caller is asked to wait before it calls again.
constexpr std::string_view kBusyRetryAfter = "1";
// The shortest wait before the paused listener looks again for a connection to close.
constexpr auto kRecheckGap = std::chrono::milliseconds(50);
constexpr std::size_t kMaxIncomingEventMessage = 64 * 1024;
// The longest acknowledgement a page sends: a count of frames in decimal.
constexpr std::size_t kMaxAckText = 20;
// The smallest window of unacknowledged bytes that a page's acknowledgements always pass (see Options).
constexpr std::size_t kMinAckWindow = 64 * 1024;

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
// Whether an If-None-Match value names `etag` (or is "*"); weak tags compare by their opaque part.
bool etag_matches(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view tag = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

// Whether `fd` is a TCP socket listening on `endpoint` (any port when the endpoint's is 0), IPv4 or IPv6.
bool listens_on(int fd, const tcp::endpoint& endpoint) {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) return false;
  sockaddr_storage bound{};
  size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return false;
  tcp::endpoint actual;
  if (bound.ss_family == AF_INET && endpoint.address().is_v4()) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(bound);
    actual = tcp::endpoint(net::ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port));
  } else if (bound.ss_family == AF_INET6 && endpoint.address().is_v6()) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(bound);
    net::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    actual = tcp::endpoint(net::ip::address_v6(bytes), ntohs(in6.sin6_port));
  } else {
    return false;
  }
  return actual.address() == endpoint.address() && (endpoint.port() == 0 || actual.port() == endpoint.port());
}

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

class ConnectionCount;
class EventSession;
class HttpSession;

// State shared by the listener and every connection. Lives inside Server::Impl, which outlives all connections.
struct Hub {
  Options options;
  std::uint16_t port = 0;
  std::string csp;
  // The header lines every command answer carries before its Connection and Content-Length lines, by status
  // kind; built once, when the port is known.
  std::string answer_fields_ok;
  std::string answer_fields_error;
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
  // Connections accepted above the limit, to be answered 503 and closed; at most max_connections of them.
  std::atomic<std::size_t> refusing_connections = 0;
  // HTTP connections waiting for their first request, longest waiting first; each adds and removes itself (on
  // the network thread, or after it has ended).
  std::list<HttpSession*> waiting;
  // With no room to serve or refuse a connection, the listener stops accepting: new connections wait in the
  // system's queue until a connection ends and calls resume_accepting (set once at start, cleared when the
  // server stops).
  std::atomic<bool> accepting_paused = false;
  std::function<void()> resume_accepting;

  // The event sockets are served by threads of their own, each with its own io_context, so that many pages
  // (and one busy page) never wait on the command traffic or on each other's writes. A new page goes to the
  // next context in turn.
  std::vector<std::unique_ptr<net::io_context>> event_io;
  std::atomic<std::size_t> next_event_io = 0;

  void add(std::shared_ptr<EventSession> session);
  void remove(const EventSession* session);
  // Network thread: moves an upgraded connection to an event thread and answers its handshake there.
  void start_event_session(tcp::socket socket, std::shared_ptr<ConnectionCount> count, Request req);

  // True while callers are turned away (answered 503, or waiting unaccepted): an answer given then closes its
  // connection, so that the places turn over among the callers instead of staying with the ones that came first.
  bool crowded() const { return refusing_connections > 0 || accepting_paused; }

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
    if (!options.frame_origin.empty()) csp += fmt::format("; frame-src 'self' {}", options.frame_origin);
    const std::string common = fmt::format(
        "Server: korvanth\r\nContent-Security-Policy: {}\r\nX-Content-Type-Options: nosniff\r\n", csp);
    answer_fields_ok = common + "Content-Type: application/json\r\nCache-Control: no-store\r\n";
    answer_fields_error = common + "Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n";
  }

  // The whole HTTP message of a command answer, as decorate() and Beast's serializer would write it: the same
  // status line, the same header lines in the same order, then the body.
  std::string answer_message(http::status status, unsigned version, bool keep_alive, std::string_view body) const {
    const std::string_view fields = status == http::status::ok ? answer_fields_ok : answer_fields_error;
    const beast::string_view reason = http::obsolete_reason(status);
    std::string message;
    message.reserve(64 + fields.size() + body.size());
    message += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    message += fmt::format("{} ", static_cast<unsigned>(status));
    message.append(reason.data(), reason.size());
    message += "\r\n";
    message += fields;
    // Beast's keep_alive(): HTTP/1.1 says only "close"; HTTP/1.0 says only "keep-alive".
    if (version >= 11 && !keep_alive) message += "Connection: close\r\n";
    if (version < 11 && keep_alive) message += "Connection: keep-alive\r\n";
    message += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    message += body;
    return message;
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

// Counts one open connection (in `counter`: served or refused) for as long as any holder keeps it: the HTTP
// session, then the event socket it became. The last holder lets a paused listener accept again.
class ConnectionCount {
 public:
  ConnectionCount(Hub& hub, std::atomic<std::size_t>& counter) : hub_(hub), counter_(counter) { ++counter_; }
  ~ConnectionCount() {
    --counter_;
    if (!hub_.accepting_paused.exchange(false)) return;
    std::lock_guard lock(hub_.gate->mutex);
    if (hub_.gate->io != nullptr) net::post(*hub_.gate->io, hub_.resume_accepting);
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  Hub& hub_;
  std::atomic<std::size_t>& counter_;
};

// The longest frame header: the first byte, the 127 marker and an 8-byte length.
constexpr std::size_t kMaxFrameHeader = 10;

// Writes the header of a frame whose payload fills `frame.bytes` from kMaxFrameHeader on, right before it.
void finish_frame(Frame& frame, std::uint8_t opcode) {
  const std::size_t length = frame.bytes.size() - kMaxFrameHeader;
  char header[kMaxFrameHeader];
  std::size_t size = 0;
  header[size++] = static_cast<char>(0x80 | opcode);  // FIN: every frame is a whole message
  if (length < 126) {
    header[size++] = static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    header[size++] = static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) header[size++] = static_cast<char>((length >> shift) & 0xFF);
  } else {
    header[size++] = static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) header[size++] = static_cast<char>((length >> shift) & 0xFF);
  }
  frame.begin = kMaxFrameHeader - size;
  std::copy(header, header + size, frame.bytes.begin() + static_cast<std::ptrdiff_t>(frame.begin));
}

// A frame whose payload is `write`'s output, written straight after the room for the header.
template <class Write>
std::shared_ptr<Frame> build_frame(std::uint8_t opcode, Write&& write) {
  auto frame = std::make_shared<Frame>();
  frame->bytes.assign(kMaxFrameHeader, '\0');
  write(frame->bytes);
  finish_frame(*frame, opcode);
  return frame;
}

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;

// Close codes sent to a page that broke the protocol or sent too much.
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseTooBig = 1009;

// A page that sends nothing for this long is pinged; one that still sends nothing (not even the pong) for as long
// again is dropped.
constexpr auto kPingAfter = std::chrono::seconds(150);
// How long a page has to close its side after our close frame.
constexpr auto kCloseGrace = std::chrono::seconds(5);

// At most this many bytes of queued frames go out in one write (a larger single frame goes out alone).
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
// Frames smaller than this are copied together into one buffer for a write; larger ones are sent from where they
// are, since copying them would cost more than a buffer of their own.
constexpr std::size_t kCopiedFrameBytes = 16 * 1024;

// One page's event socket with its own bounded send queue. The handshake is Beast's; after it the connection
// speaks the frames itself, so that one write carries every frame queued since the last one, copied once into
// one buffer. Each session lives on one event thread (Hub::event_io) and is touched only there, except
// enqueue(), which any thread may call.
class EventSession : public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(tcp::socket&& socket, Hub& hub, std::shared_ptr<ConnectionCount> count)
      : executor_(socket.get_executor()),
        socket_(executor_),
        hub_(hub),
        count_(std::move(count)),
        ping_timer_(executor_),
        closing_timer_(executor_) {
    handshake_.emplace(std::move(socket));
  }

  // Event thread.
  void accept(Request req) {
    request_ = std::move(req);
    auto& ws = *handshake_;
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    std::string csp = hub_.csp;
    ws.set_option(websocket::stream_base::decorator([csp](websocket::response_type& res) {
      res.set(http::field::server, "korvanth");
      res.set("Content-Security-Policy", csp);
    }));
    const std::string_view target = sv(request_.target());
    const auto q = target.find('?');
    acks_ = q != std::string_view::npos && query_value(target.substr(q + 1), "acks") == "1";
    ws.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->socket_ = beast::get_lowest_layer(*self->handshake_).release_socket();
      self->handshake_.reset();
      self->request_ = {};
      self->hub_.add(self);
      self->read();
      self->watch_idle();
    });
  }

  // Any thread. Queues one encoded frame (thinning its stream's stale output), or closes the connection when its
  // queue would pass the bound.
  void enqueue(const std::shared_ptr<const Frame>& frame) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push(frame);
    if (queue_.bytes() > hub_.options.max_queued_bytes) {
      closed_ = true;
      queue_.clear();
      net::post(executor_, [self = shared_from_this()] { self->drop(); });
      return;
    }
    start_writing_locked();
  }

 private:
  void start_writing_locked() {
    if (!writing_) {
      writing_ = true;
      net::post(executor_, [self = shared_from_this()] { self->write_next(); });
    }
  }

  // Event thread. A control frame (pong, close) goes out in order after what is queued, outside the bound.
  void send_control(std::uint8_t opcode, std::string_view payload) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push(build_frame(opcode, [&](std::string& out) { out.append(payload); }));
    start_writing_locked();
  }

  // Event thread. Sends a close frame with `code`, then ends the connection once it is written.
  void close_with(std::uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    send_control(kOpClose, std::string_view(payload, 2));
    closing();
  }

  // Event thread. Nothing more is queued; write_next() sends what is (past the window, since the page may never
  // acknowledge it) and drops the connection once it is out.
  void closing() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    resume_writing();
  }

  // Event thread. Restarts writing that waits for the page's acknowledgement.
  void resume_writing() {
    if (!parked_) return;
    parked_ = false;
    write_next();
  }

  // Messages from the page carry nothing but, from a page that asked for flow control, acknowledgements; they are
  // read (and their control frames answered) to keep the connection alive and to notice its end.
  void read() {
    socket_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t got) {
      if (ec) return self->drop();
      self->heard_ = true;
      self->incoming_.append(self->chunk_.data(), got);
      if (self->take_frames()) return self->read();
      self->incoming_.clear();
      self->drain();
    });
  }

  // After our close frame: what the page still sends is read and dropped until it closes its side, so that it
  // reads our close frame instead of a reset connection; a page that never closes is dropped after a while.
  void drain() {
    if (!close_timer_armed_) {
      close_timer_armed_ = true;
      ping_timer_.cancel();
      closing_timer_.expires_after(kCloseGrace);
      closing_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->drop();
      });
    }
    socket_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->drop();
      self->drain();
    });
  }

  // Handles every whole frame in `incoming_`; false when the connection is ending.
  bool take_frames() {
    std::size_t used = 0;
    while (incoming_.size() - used >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(incoming_.data() + used);
      const std::size_t available = incoming_.size() - used;
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t opcode = p[0] & 0x0F;
      const bool masked = (p[1] & 0x80) != 0;
      std::uint64_t length = p[1] & 0x7F;
      std::size_t header = 2;
      // Pages must mask their frames and use no extension bits.
      if ((p[0] & 0x70) != 0 || !masked) return close_with(kCloseProtocolError), false;
      if (length == 126 || length == 127) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (available < header + bytes) break;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | p[header + i];
        header += bytes;
      }
      header += 4;  // the mask
      const bool control = opcode >= 0x8;
      if (control && (!fin || length > 125)) return close_with(kCloseProtocolError), false;
      if (!control) {
        const bool continuation = opcode == kOpContinuation;
        if ((opcode != kOpText && opcode != kOpBinary && !continuation) || continuation != in_message_) {
          return close_with(kCloseProtocolError), false;
        }
        message_bytes_ += length;
        if (message_bytes_ > kMaxIncomingEventMessage) return close_with(kCloseTooBig), false;
      }
      if (available < header + length) break;
      if (!control) {
        if (acks_ && !collect_ack(opcode, fin, p + header - 4, static_cast<std::size_t>(length))) return false;
        in_message_ = !fin;
        if (fin) message_bytes_ = 0;
        used += header + length;
        continue;
      }
      std::string payload = unmask(p + header - 4, static_cast<std::size_t>(length));
      used += header + length;
      if (opcode == kOpPing) {
        send_control(kOpPong, payload);
      } else if (opcode == kOpClose) {
        // Answer with the page's own code (or a normal close), then end.
        if (payload.size() >= 2) {
          send_control(kOpClose, std::string_view(payload).substr(0, 2));
          closing();
        } else {
          close_with(kCloseNormal);
        }
        return false;
      } else if (opcode != kOpPong) {
        return close_with(kCloseProtocolError), false;
      }
    }
    incoming_.erase(0, used);
    return true;
  }

  // The payload that follows a frame's mask, unmasked.
  static std::string unmask(const unsigned char* mask, std::size_t length) {
    std::string payload(reinterpret_cast<const char*>(mask + 4), length);
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return payload;
  }

  // Event thread. Gathers a text message that may be an acknowledgement (short) and takes it once whole; any
  // other message is ignored. False when the connection is ending.
  bool collect_ack(std::uint8_t opcode, bool fin, const unsigned char* mask, std::size_t length) {
    if (opcode != kOpContinuation) {
      ack_text_.clear();
      ack_candidate_ = opcode == kOpText;
    }
    if (ack_candidate_ && ack_text_.size() + length <= kMaxAckText) {
      ack_text_ += unmask(mask, length);
    } else {
      ack_candidate_ = false;
    }
    if (!fin || !ack_candidate_) return true;
    std::uint64_t count = 0;
    const auto [end, ec] = std::from_chars(ack_text_.data(), ack_text_.data() + ack_text_.size(), count);
    if (ack_text_.empty() || ec != std::errc{} || end != ack_text_.data() + ack_text_.size()) return true;
    // More than was ever written is a page that counts wrongly: its flow control cannot be trusted. A count
    // that goes back frees nothing and is ignored.
    if (count > frames_sent_) return close_with(kCloseProtocolError), false;
    // The frames acknowledged so far are those sent less those still unacknowledged.
    while (frames_sent_ - unacked_.size() < count) {
      unacked_bytes_ -= unacked_.front();
      unacked_.pop_front();
    }
    if (unacked_bytes_ < ack_window()) resume_writing();
    return true;
  }

  std::size_t ack_window() const { return std::max(hub_.options.ack_window_bytes, kMinAckWindow); }

  // Bytes that the next write may take: a batch, or for a page that acknowledges, what its window has left (0
  // when full). A closing connection sends what is queued regardless.
  std::size_t room_locked() const {
    if (!acks_ || closed_) return kWriteBatchBytes;
    const std::size_t window = ack_window();
    return unacked_bytes_ >= window ? 0 : std::min(kWriteBatchBytes, window - unacked_bytes_);
  }

  // Event thread. Counts the event frames of the write about to go out against the window.
  void count_unacked() {
    if (!acks_) return;
    for (const auto& frame : in_flight_) {
      if ((static_cast<unsigned char>(frame->view()[0]) & 0x0F) != kOpText) continue;  // control frames: not seen
      unacked_.push_back(frame->size());
      unacked_bytes_ += frame->size();
      ++frames_sent_;
    }
  }

  // Pings a page that has been silent for a while; drops one that stays silent.
  void watch_idle() {
    ping_timer_.expires_after(kPingAfter);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->dropped_) return;
      if (self->heard_) {
        self->pinged_ = false;
      } else if (self->pinged_) {
        return self->drop();
      } else {
        self->send_control(kOpPing, {});
        self->pinged_ = true;
      }
      self->heard_ = false;
      self->watch_idle();
    });
  }

  // Event thread. Writes what is queued (up to one batch) in one go: runs of small frames copied together into
  // one buffer, each large frame (terminal output) from where it was written.
  void write_next() {
    bool ended = false;
    in_flight_.clear();
    {
      std::lock_guard lock(mutex_);
      const std::size_t room = room_locked();
      if (room == 0 && !queue_.empty()) {
        parked_ = true;  // `writing_` stays set, so that publishers do not wake a writer that cannot write
        return;
      }
      queue_.take(room, in_flight_);
      if (in_flight_.empty()) {
        writing_ = false;
        ended = closed_;
      }
    }
    if (ended) {
      // Our close frame is out: end our side and let drain() see the page's end.
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (in_flight_.empty()) return;
    count_unacked();
    std::size_t copied = 0;
    for (const auto& frame : in_flight_) copied += frame->size() < kCopiedFrameBytes ? frame->size() : 0;
    out_.clear();
    out_.reserve(copied);  // never grows below, so the buffers that point into it stay valid
    buffers_.clear();
    std::size_t run_start = 0;
    const auto end_run = [&] {
      if (out_.size() > run_start) buffers_.emplace_back(out_.data() + run_start, out_.size() - run_start);
      run_start = out_.size();
    };
    for (const auto& frame : in_flight_) {
      if (frame->size() < kCopiedFrameBytes) {
        out_.append(frame->view());
        continue;
      }
      end_run();
      buffers_.emplace_back(frame->view().data(), frame->size());
    }
    end_run();
    net::async_write(socket_, buffers_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->drop();
      self->write_next();
    });
  }

  // Event thread. Closes the socket at once: a pending write may never finish, so no closing handshake.
  void drop() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      queue_.clear();
    }
    if (dropped_) return;
    dropped_ = true;
    ping_timer_.cancel();
    closing_timer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    hub_.remove(this);
  }

  const net::any_io_executor executor_;  // copied once: publishers post here from their own threads
  std::optional<websocket::stream<beast::tcp_stream>> handshake_;  // until the handshake is done
  tcp::socket socket_;
  Hub& hub_;
  std::shared_ptr<ConnectionCount> count_;
  Request request_;
  net::steady_timer ping_timer_;
  net::steady_timer closing_timer_;
  bool close_timer_armed_ = false;

  // Event thread only.
  std::array<char, 16 * 1024> chunk_;
  std::string incoming_;      // bytes of frames not yet whole
  std::uint64_t message_bytes_ = 0;
  bool in_message_ = false;   // a fragmented message from the page awaits its continuation
  bool heard_ = false;        // the page sent something since the last idle check
  bool pinged_ = false;
  bool dropped_ = false;
  bool acks_ = false;            // the page acknowledges what it received (flow control)
  bool parked_ = false;          // writing waits for an acknowledgement
  std::string ack_text_;         // the text message being gathered
  bool ack_candidate_ = false;   // ... while it may still be an acknowledgement
  std::deque<std::size_t> unacked_;  // sizes of the event frames written and not yet acknowledged, oldest first
  std::size_t unacked_bytes_ = 0;
  std::uint64_t frames_sent_ = 0;
  std::vector<std::shared_ptr<const Frame>> in_flight_;  // the frames of the write in flight
  std::string out_;                                    // their small frames, copied together
  std::vector<net::const_buffer> buffers_;             // what the write in flight sends

  std::mutex mutex_;
  FrameQueue queue_{hub_.options.max_queued_stream_bytes, hub_.options.stream_event};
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

void Hub::start_event_session(tcp::socket socket, std::shared_ptr<ConnectionCount> count, Request req) {
  net::io_context& io = *event_io[next_event_io++ % event_io.size()];
  beast::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  tcp::socket moved(io);
  moved.assign(protocol, socket.release(ec), ec);
  if (ec) return;
  auto session = std::make_shared<EventSession>(std::move(moved), *this, std::move(count));
  net::post(io, [session, req = std::move(req)]() mutable { session->accept(std::move(req)); });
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
      : stream_(std::move(socket)),
        hub_(hub),
        count_(std::move(count)),
        waiting_(stream_.get_executor()),
        watchdog_(stream_.get_executor()) {
    stream_.expires_never();  // the connection's limits are kept by the watchdog below
  }

  void run() { read(); }

  // Network thread: the answer of a command call.
  void answer(http::status status, std::string body) {
    answered_ = true;
    waiting_.cancel();
    const bool keep_alive = keep_alive_ && !hub_.crowded();
    send_message(hub_.answer_message(status, request_version_, keep_alive, body), !keep_alive);
  }

  // Another thread, with the gate held while the server runs: the answer of the pending call, written straight to
  // the socket, so that the page has it without waiting for the network thread to wake up first. While a call is
  // pending the network thread does nothing with the socket (no read is outstanding and the deadline is off), so
  // this is its only user. The network thread writes what the socket did not take at once, then goes on.
  static void answer_from_elsewhere(std::shared_ptr<HttpSession> self, http::status status, std::string body,
                                    net::io_context& io) {
    const bool keep_alive = self->keep_alive_ && !self->hub_.crowded();
    std::string message = self->hub_.answer_message(status, self->request_version_, keep_alive, body);
    std::size_t written = 0;
    bool failed = false;
    // A large answer is left to the network thread: the gate is held while this writes.
    if (message.size() <= kDirectAnswerBytes) {
      const ssize_t sent = ::send(self->stream_.socket().native_handle(), message.data(), message.size(),
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
        written = static_cast<std::size_t>(sent);
      } else {
        failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      }
    }
    // The session goes with the posted work: its last holder must be the network thread.
    net::post(io, [self = std::move(self), message = std::move(message), written, failed, keep_alive]() mutable {
      self->answered_ = true;
      self->waiting_.cancel();
      if (failed) return self->close();
      self->send_rest(std::move(message), written, !keep_alive);
    });
  }

  ~HttpSession() { stop_waiting(); }

  // Network thread: from when a connection that has sent no request yet counts as idle: after kFreshGrace, since
  // its first request may still be on its way from a client that has just connected.
  Clock::time_point idle_from() const { return waiting_since_ + kFreshGrace; }

  // Network thread: whether closing the connection now cannot drop a call: it waits, idle, with nothing of a
  // request read or arrived.
  bool is_idle(Clock::time_point now) {
    beast::error_code ec;
    return now >= idle_from() && buffer_.size() == 0 && stream_.socket().available(ec) == 0 && !ec;
  }

  // Network thread: closes a connection that waits for its first request, to make room (the server is at its
  // connection limit).
  void close_waiting() {
    stop_waiting();
    close();
  }

 private:
  void read() {
    parser_.emplace();
    // The body's size is checked once the header has been accepted (a chunked body while it is read). No limit
    // is the largest one: Boost 1.74 compares a length against an empty limit as too large.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    set_deadline(kIdleTimeout);
    waiting_since_ = Clock::now();
    // Only a connection that has not been served may be closed to make room: a kept-alive one may have its next
    // call on the way, which closing would cut off unanswered.
    if (!served_) waiting_entry_ = hub_.waiting.insert(hub_.waiting.end(), this);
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
    // A small call's body usually came with its header: parsed here, it needs no further read.
    beast::error_code body_ec;
    if (take_buffered_body(body_ec)) return handle(parser_->release());
    if (body_ec) return on_read(body_ec);
    // Beast reads at most what the buffer has room for, 512 bytes while it is small: a large body would come
    // in thousands of small reads. Room for its next piece (up to 64 KiB, Beast's most per read) is made once.
    const auto length = parser_->content_length();
    const std::size_t room = length ? std::min<std::uint64_t>(*length, kBodyReadBytes) : kBodyReadBytes;
    buffer_.reserve(buffer_.size() + room);
    set_deadline(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  // Feeds the parser the body bytes already read; true when the request is then whole. `ec` is set when the
  // bytes are refused (a body over the limit, a malformed chunk).
  bool take_buffered_body(beast::error_code& ec) {
    parser_->eager(true);
    while (!parser_->is_done() && buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    return !ec && parser_->is_done();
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
    served_ = true;
    std::string_view target = sv(req.target());
    std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req)) {
      stop_watchdog();
      hub_.start_event_session(stream_.release_socket(), count_, std::move(req));
      return;
    }
    if (path.starts_with(kInvoke)) return invoke(std::string(path.substr(kInvoke.size())), std::move(req));
    const Asset* asset = hub_.find_asset(url_text::percent_decode(path));
    if (asset == nullptr) return send(hub_.text_response(http::status::not_found, req, "Not found"));
    send(asset_response(*asset, req));
  }


  // The file as stored when the client takes its encoding, else decompressed; 304 when the client's copy is
  // current. Every answer carries the file's cache policy and entity tag.
  Response asset_response(const Asset& asset, const Request& req) {
    const std::string_view path = asset.path;
    const bool not_modified = !asset.etag.empty() && etag_matches(sv(req[http::field::if_none_match]), asset.etag);
    Response res{not_modified ? http::status::not_modified : http::status::ok, req.version()};
    hub_.decorate(res);
    res.keep_alive(req.keep_alive());
    res.set(http::field::cache_control, sv_beast(cache_policy(path)));
    if (!asset.etag.empty()) res.set(http::field::etag, sv_beast(asset.etag));
    if (!asset.encoding.empty()) res.set(http::field::vary, "Accept-Encoding");
    if (not_modified) return res;
    res.set(http::field::content_type, sv_beast(asset.mime_type));
    std::string body;
    if (asset.encoding.empty() || accepts_encoding(sv(req[http::field::accept_encoding]), asset.encoding)) {
      if (!asset.encoding.empty()) res.set(http::field::content_encoding, sv_beast(asset.encoding));
      body = std::string(asset.bytes);
    } else {
      auto plain = brotli_decompress(asset.bytes);
      if (!plain) return hub_.text_response(http::status::internal_server_error, req, plain.error());
      body = std::move(*plain);
    }
    if (req.method() == http::verb::head) {
      res.content_length(body.size());
    } else {
      res.body() = std::move(body);
      res.prepare_payload();
    }
    return res;
  }

  void invoke(std::string command, Request req) {
    request_version_ = req.version();
    keep_alive_ = req.keep_alive();
    deadline_ = Clock::time_point::max();  // a command takes as long as it takes
    answered_ = false;
    auto slot = std::make_shared<Reply::Slot>();
    slot->gate = hub_.gate;
    slot->session = weak_from_this();
    if (!hub_.options.on_invoke) {
      Reply(slot).error(fmt::format("Command {} not found", command));
      return;
    }
    hub_.options.on_invoke(std::move(command), std::move(req.body()), Reply(std::move(slot)));
    // Answered already (a command run inline)? Otherwise a pending wait holds this session in the io_context until
    // the answer arrives (or the server stops). An answer from another thread is posted to this thread, so it
    // cannot arrive in between.
    if (answered_) return;
    waiting_.expires_at(net::steady_timer::time_point::max());
    waiting_.async_wait([self = shared_from_this()](beast::error_code) {});
  }

  void send(Response res) {
    if (hub_.crowded()) res.keep_alive(false);
    auto owned = std::make_shared<Response>(std::move(res));
    set_deadline(kWriteTimeout);
    http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code ec, std::size_t) {
      if (ec || owned->need_eof()) {
        self->close();
        return;
      }
      self->read();
    });
  }

  // Writes a whole HTTP message: at once when the socket takes it all (the usual case for a small answer), the
  // rest through the stream with its write limit. Then reads the next request, or closes.
  void send_message(std::string message, bool close_after) {
    beast::error_code ec;
    if (!stream_.socket().non_blocking()) stream_.socket().non_blocking(true, ec);
    std::size_t written = ec ? 0 : stream_.socket().write_some(net::buffer(message), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec = {};
      written = 0;
    }
    if (ec) return close();
    send_rest(std::move(message), written, close_after);
  }

  // Writes `message` from byte `written` on, through the stream with its write limit (nothing when all of it is
  // written). Then reads the next request, or closes.
  void send_rest(std::string message, std::size_t written, bool close_after) {
    if (written == message.size()) {
      if (close_after) return close();
      return read();
    }
    auto owned = std::make_shared<std::string>(std::move(message));
    set_deadline(kWriteTimeout);
    net::async_write(stream_, net::buffer(owned->data() + written, owned->size() - written),
                     [self = shared_from_this(), owned, close_after](beast::error_code ec, std::size_t) {
                       if (ec || close_after) return self->close();
                       self->read();
                     });
  }

  void close() {
    stop_watchdog();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  // The connection is closed when `deadline_` passes while it waits on the page (for a request, or for the page
  // to take an answer). One timer checks it: moving the deadline later needs no new wait, so a busy keep-alive
  // connection sets no system timer per request.
  void set_deadline(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    if (!watchdog_armed_ || deadline_ < watchdog_.expiry()) arm_watchdog(deadline_);
  }

  void arm_watchdog(Clock::time_point at) {
    watchdog_armed_ = true;
    watchdog_.expires_at(at);
    watchdog_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;  // moved (a new wait is pending) or stopped
      self->on_watchdog();
    });
  }

  void on_watchdog() {
    watchdog_armed_ = false;
    const auto now = Clock::now();
    if (deadline_ <= now) return close();
    arm_watchdog(deadline_ == Clock::time_point::max() ? now + kIdleTimeout : deadline_);
  }

  void stop_watchdog() {
    deadline_ = Clock::time_point::max();
    watchdog_armed_ = false;
    watchdog_.cancel();
  }

  static constexpr std::string_view kInvoke = "/invoke/";
  static constexpr std::size_t kBodyReadBytes = 64 * 1024;
  static constexpr std::size_t kDirectAnswerBytes = 256 * 1024;

  beast::tcp_stream stream_;
  Hub& hub_;
  std::shared_ptr<ConnectionCount> count_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<RequestBody>> parser_;
  net::steady_timer waiting_;
  net::steady_timer watchdog_;
  bool watchdog_armed_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  unsigned request_version_ = 11;
  bool answered_ = false;  // the current command call has its answer
  bool served_ = false;    // some request of this connection has been handled
  Clock::time_point waiting_since_{};
  bool keep_alive_ = true;
  std::optional<std::list<HttpSession*>::iterator> waiting_entry_;  // while waiting for a request's header
};

// A connection accepted above the limit: its request's header is read and answered 503 with Retry-After, and
// the connection closed, so that the caller learns that the program is busy instead of finding its call cut off.
// The body, if any, is never read or run.
class BusySession : public std::enable_shared_from_this<BusySession> {
 public:
  BusySession(tcp::socket&& socket, Hub& hub, std::shared_ptr<ConnectionCount> count)
      : stream_(std::move(socket)), hub_(hub), count_(std::move(count)) {}

  void run() {
    stream_.expires_after(kBusyHeaderWait);
    http::async_read_header(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

 private:
  void on_header(beast::error_code ec) {
    if (ec) return close();  // nothing whole arrived in time: there is no call to answer
    const auto& req = parser_.get();
    response_.emplace(http::status::service_unavailable, req.version());
    hub_.decorate(*response_);
    response_->set(http::field::content_type, "text/plain; charset=utf-8");
    response_->set(http::field::cache_control, "no-store");
    response_->set(http::field::retry_after, sv_beast(kBusyRetryAfter));
    response_->keep_alive(false);
    response_->body() = "Korvanth is busy: too many connections are open. Try again in a moment.";
    response_->prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->linger();
    });
  }

  // Ends the sending side and drops whatever the caller still sends (a body) until it closes: a socket closed
  // with unread bytes sends a reset, which can make the caller lose the answer before it reads it.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kBusyLinger);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() { stream_.close(); }

  beast::tcp_stream stream_;
  Hub& hub_;
  std::shared_ptr<ConnectionCount> count_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  std::optional<Response> response_;
  std::array<char, 4096> scratch_{};
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor& acceptor, Hub& hub)
      : acceptor_(acceptor), hub_(hub), pause_(acceptor.get_executor()), recheck_(acceptor.get_executor()) {}

  // Waits for the next connection, unless this listener already does (a resume that reaches every listener).
  void accept() {
    if (accepting_ || !has_room()) return;
    accepting_ = true;
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->accepting_ = false;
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

  // Room for one more connection: to be served (below the limit, or in the place of a connection that has sent
  // nothing since it connected), or to be refused with 503 (as many again). Without either accepting pauses: a
  // new connection waits in the system's queue until one ends, and is never closed with its request unread.
  bool has_room() {
    if (hub_.open_connections < hub_.options.max_connections || has_idle(Clock::now()) ||
        hub_.refusing_connections < hub_.options.max_connections) {
      return true;
    }
    hub_.accepting_paused = true;
    // A waiting connection that is not idle yet may become so: look again then.
    std::optional<Clock::time_point> soonest;
    for (HttpSession* session : hub_.waiting) soonest = std::min(soonest.value_or(Clock::time_point::max()), session->idle_from());
    if (soonest) {
      recheck_.expires_at(std::max(*soonest, Clock::now() + kRecheckGap));
      recheck_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec && self->hub_.accepting_paused.exchange(false) && self->hub_.resume_accepting) self->hub_.resume_accepting();
      });
    }
    // A connection that ended between the check and the flag has not seen the flag: take its room here.
    return (hub_.open_connections < hub_.options.max_connections ||
            hub_.refusing_connections < hub_.options.max_connections) &&
           hub_.accepting_paused.exchange(false);
  }

  void admit(tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (hub_.open_connections < hub_.options.max_connections || close_longest_idle()) {
      auto count = std::make_shared<ConnectionCount>(hub_, hub_.open_connections);
      std::make_shared<HttpSession>(std::move(socket), hub_, std::move(count))->run();
      return;
    }
    auto count = std::make_shared<ConnectionCount>(hub_, hub_.refusing_connections);
    std::make_shared<BusySession>(std::move(socket), hub_, std::move(count))->run();
  }

  bool has_idle(Clock::time_point now) {
    return std::ranges::any_of(hub_.waiting, [now](HttpSession* session) { return session->is_idle(now); });
  }

  bool close_longest_idle() {
    const auto now = Clock::now();
    for (HttpSession* session : hub_.waiting) {
      if (session->is_idle(now)) {
        session->close_waiting();
        return true;
      }
    }
    return false;
  }

  tcp::acceptor& acceptor_;
  Hub& hub_;
  bool accepting_ = false;
  net::steady_timer pause_;
  net::steady_timer recheck_;  // while paused: when a waiting connection becomes idle
  std::chrono::milliseconds backoff_ = kFirstBackoff;
};

}  // namespace

void Reply::Slot::settle(http::status status, std::string body) {
  if (settled.exchange(true)) return;
  {
    std::lock_guard lock(gate->mutex);
    if (gate->io == nullptr) return;
    if (!gate->io->get_executor().running_in_this_thread()) {
      if (auto s = session.lock()) HttpSession::answer_from_elsewhere(std::move(s), status, std::move(body), *gate->io);
      return;
    }
  }
  // Answered on the network thread itself (a command run inline): no hand-off needed.
  if (auto s = session.lock()) s->answer(status, std::move(body));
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

// Threads serving event sockets: a few, so that ten pages are written side by side.
std::size_t event_thread_count() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 2, 2, 4);
}

struct Server::Impl {
  Hub hub;
  net::io_context io{1};
  // 127.0.0.1:PORT, and [::1]:PORT when this machine has IPv6 loopback: "localhost" may resolve to either, and the
  // address the program does not hold at its port is one another local user could serve under the same name.
  tcp::acceptor acceptor{io};
  tcp::acceptor acceptor6{io};
  std::thread thread;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> event_work;
  std::vector<std::thread> event_threads;

  ~Impl() {
    {
      std::lock_guard lock(hub.gate->mutex);
      hub.gate->io = nullptr;
    }
    io.stop();
    if (thread.joinable()) thread.join();
    for (auto& event_io : hub.event_io) event_io->stop();
    for (auto& t : event_threads) t.join();
    std::vector<std::shared_ptr<EventSession>> sessions;
    {
      std::lock_guard lock(hub.sessions_mutex);
      hub.stopped = true;
      sessions.swap(hub.sessions);
    }
    sessions.clear();
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptor6.close(ignored);
    hub.resume_accepting = nullptr;  // the listener's timer goes before the io_context it belongs to
    // Connections still queued in an io_context are destroyed with it, before the hub they refer to.
    event_work.clear();
    hub.event_io.clear();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

namespace {

const net::ip::address kLoopback4 = net::ip::make_address_v4("127.0.0.1");
const net::ip::address kLoopback6 = net::ip::address_v6::loopback();

Result<void> bind_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Not inherited by what the program starts (the window's web processes start without closing descriptors).
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) return {};
  beast::error_code ignored;
  acceptor.close(ignored);
  const std::string address = endpoint.address().is_v6() ? "[::1]" : "127.0.0.1";
  return fail(fmt::format("Failed to listen on {}:{}: {}", address, endpoint.port(), ec.message()));
}

// Whether binding [::1] failed because this machine has no IPv6 loopback (then nobody can serve there either).
bool no_ipv6_loopback(const tcp::acceptor& acceptor, const std::string& error) {
  return !acceptor.is_open() && (error.ends_with("Cannot assign requested address") ||
                                 error.ends_with("Address family not supported by protocol"));
}

// Takes the handed-over sockets that listen on the loopback addresses at `port` (any port when 0); closes the rest.
void adopt_sockets(std::vector<int> sockets, std::uint16_t port, tcp::acceptor& v4, tcp::acceptor& v6) {
  for (const int fd : sockets) {
    beast::error_code ec;
    if (!v4.is_open() && listens_on(fd, tcp::endpoint(kLoopback4, port))) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      v4.assign(tcp::v4(), fd, ec);
      if (!ec) continue;
    } else if (!v6.is_open() && listens_on(fd, tcp::endpoint(kLoopback6, port))) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      v6.assign(tcp::v6(), fd, ec);
      if (!ec) continue;
    }
    ::close(fd);
  }
  // A handed-over [::1] socket is used only at the port of the IPv4 one it came with.
  if (v6.is_open() && (!v4.is_open() || v6.local_endpoint().port() != v4.local_endpoint().port())) {
    beast::error_code ignored;
    v6.close(ignored);
  }
}

// Listens on 127.0.0.1 and [::1] at one port: `port`, or one the system chooses that is free on both.
Result<void> listen_on_loopback(std::uint16_t port, bool ipv6, tcp::acceptor& v4, tcp::acceptor& v6) {
  constexpr int kAttempts = 64;
  for (int attempt = 0;; ++attempt) {
    if (!v4.is_open()) {
      if (auto bound = bind_acceptor(v4, tcp::endpoint(kLoopback4, port)); !bound) return bound;
    }
    if (!ipv6 || v6.is_open()) return {};
    const std::uint16_t chosen = v4.local_endpoint().port();
    auto bound = bind_acceptor(v6, tcp::endpoint(kLoopback6, chosen));
    if (bound || no_ipv6_loopback(v6, bound.error())) return {};
    // Another program holds [::1] at the port the system gave for 127.0.0.1: ask for another one.
    if (port != 0 || attempt + 1 == kAttempts) return bound;
    beast::error_code ignored;
    v4.close(ignored);
  }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::start(Options options) {
  if (options.token.empty()) return fail("Failed to start the bridge: no token");
  auto impl = std::make_unique<Impl>();
  impl->hub.options = std::move(options);
  const std::uint16_t port = impl->hub.options.port;
  adopt_sockets(std::exchange(impl->hub.options.listening_sockets, {}), port, impl->acceptor, impl->acceptor6);
  // A restart that handed over its IPv4 socket keeps that port whatever becomes of [::1].
  const bool handed = impl->acceptor.is_open();
  if (auto listening = listen_on_loopback(handed ? impl->acceptor.local_endpoint().port() : port,
                                          impl->hub.options.loopback_ipv6, impl->acceptor, impl->acceptor6);
      !listening && !handed) {
    return fail(listening.error());
  }
  impl->hub.set_port(impl->acceptor.local_endpoint().port());
  impl->hub.gate->io = &impl->io;
  std::vector<std::shared_ptr<Listener>> listeners{std::make_shared<Listener>(impl->acceptor, impl->hub)};
  if (impl->acceptor6.is_open()) listeners.push_back(std::make_shared<Listener>(impl->acceptor6, impl->hub));
  impl->hub.resume_accepting = [listeners] {
    for (const auto& listener : listeners) listener->accept();
  };
  for (const auto& listener : listeners) listener->accept();
  for (std::size_t i = 0; i < event_thread_count(); ++i) {
    impl->hub.event_io.push_back(std::make_unique<net::io_context>(1));
    net::io_context* event_io = impl->hub.event_io.back().get();
    impl->event_work.push_back(net::make_work_guard(*event_io));
    impl->event_threads.emplace_back([event_io] {
      pthread_setname_np(pthread_self(), "bridge-events");
      event_io->run();
    });
  }
  impl->thread = std::thread([io = &impl->io] {
    pthread_setname_np(pthread_self(), "bridge");
    io->run();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->hub.port; }

std::vector<int> Server::listening_sockets() const {
  std::vector<int> sockets{impl_->acceptor.native_handle()};
  if (impl_->acceptor6.is_open()) sockets.push_back(impl_->acceptor6.native_handle());
  return sockets;
}

std::string Server::page_url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->hub.port, impl_->hub.options.token);
}

void Server::publish(std::string_view event, std::string_view payload_json) {
  publish(event, [payload_json](std::string& out) { out.append(payload_json); });
}

void Server::publish(std::string_view event, const WritePayload& write_payload) {
  auto frame = encode_event(event, write_payload, impl_->hub.options.stream_event);
  std::lock_guard lock(impl_->hub.sessions_mutex);
  for (const auto& session : impl_->hub.sessions) session->enqueue(frame);
}

namespace {

constexpr std::string_view kEventPrefix = R"({"event":)";
constexpr std::string_view kPayloadMember = R"(,"payload":)";
constexpr std::string_view kDataMember = R"(,"data":)";

// The text of {"event": <event>, "payload": ...} before its payload.
void append_event_head(std::string& out, std::string_view event) {
  out += kEventPrefix;
  json_read::append_string(out, event);
  out += kPayloadMember;
}

// The members of a stream's payload before "data" (`{"workspaceId":"w","terminalId":"t"`), which name the stream;
// empty when the payload has no "data" member. A string's own quotes are escaped, so the first `,"data":` is the
// member's.
std::string_view stream_of(std::string_view payload) {
  if (!payload.starts_with('{')) return {};
  const auto data = payload.find(kDataMember);
  return data == std::string_view::npos ? std::string_view() : payload.substr(0, data);
}

}  // namespace

std::shared_ptr<const Frame> encode_event(std::string_view event, const WritePayload& write_payload,
                                          std::string_view stream_event) {
  std::size_t payload_at = 0;
  auto frame = build_frame(kOpText, [&](std::string& out) {
    append_event_head(out, event);
    payload_at = out.size();
    write_payload(out);
    out += '}';
  });
  if (!stream_event.empty() && event == stream_event) {
    const std::string_view payload = std::string_view(frame->bytes).substr(payload_at);
    frame->stream = stream_of(payload.substr(0, payload.size() - 1));
  }
  return frame;
}

FrameQueue::FrameQueue(std::size_t stream_bytes, std::string stream_event)
    : stream_bytes_(stream_bytes), notice_event_(std::move(stream_event) + "-skipped") {}

void FrameQueue::push(std::shared_ptr<const Frame> frame) {
  bytes_ += frame->size();
  frames_.push_back(Waiting{frame, nullptr});
  if (frame->stream.empty()) return;
  auto found = streams_.find(frame->stream);
  if (found == streams_.end()) found = streams_.emplace(frame->stream, Stream{}).first;
  Stream& stream = found->second;
  stream.frames.push_back(std::prev(frames_.end()));
  stream.bytes += frame->size();
  // The stream's oldest frames go while the newer ones alone fill its room: the page would only pass through them.
  bool dropped = false;
  while (stream.frames.size() > 1 && stream.bytes - stream.frames.front()->frame->size() >= stream_bytes_) {
    const std::size_t size = stream.frames.front()->frame->size();
    stream.bytes -= size;
    bytes_ -= size;
    frames_.erase(stream.frames.front());
    stream.frames.pop_front();
    dropped = true;
  }
  if (dropped) {
    stream.frames.front()->notice = build_frame(kOpText, [&](std::string& out) {
      append_event_head(out, notice_event_);
      out += frame->stream;
      out += "}}";
    });
  }
}

void FrameQueue::take(std::size_t limit, std::vector<std::shared_ptr<const Frame>>& out) {
  std::size_t batch = 0;
  while (!frames_.empty()) {
    Waiting& next = frames_.front();
    const std::size_t size = next.frame->size() + (next.notice ? next.notice->size() : 0);
    if (batch > 0 && batch + size > limit) break;
    batch += size;
    bytes_ -= next.frame->size();
    if (!next.frame->stream.empty()) {
      auto stream = streams_.find(next.frame->stream);
      stream->second.bytes -= next.frame->size();
      stream->second.frames.pop_front();
      if (stream->second.frames.empty()) streams_.erase(stream);
    }
    if (next.notice) out.push_back(std::move(next.notice));
    out.push_back(std::move(next.frame));
    frames_.pop_front();
  }
}

void FrameQueue::clear() {
  frames_.clear();
  streams_.clear();
  bytes_ = 0;
}

std::size_t Server::event_clients() const {
  std::lock_guard lock(impl_->hub.sessions_mutex);
  return impl_->hub.sessions.size();
}

bool accepts_encoding(std::string_view header, std::string_view coding) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semicolon = entry.find(';');
    const std::string name = lower(trim(entry.substr(0, semicolon)));
    if (name != coding && name != "*") continue;
    if (semicolon == std::string_view::npos) return true;
    // "q=0" (or 0.0, 0.00...) refuses the coding; any other weight accepts it.
    std::string_view parameters = trim(entry.substr(semicolon + 1));
    if (!parameters.starts_with("q=") && !parameters.starts_with("Q=")) return true;
    std::string_view weight = trim(parameters.substr(2));
    return weight.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

Result<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail("Failed to read a page file: no memory for the decoder");
  std::string out;
  std::size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return fail("Failed to read a page file: the stored data is damaged");
  }
}

std::string_view cache_policy(std::string_view path) {
  return path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache";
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

bool is_token(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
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
