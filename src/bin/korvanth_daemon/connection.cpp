#include "bin/korvanth_daemon/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "bin/korvanth_daemon/protocol.h"
#include "core/json_read.h"
#include "core/text.h"

namespace korvanth_daemon {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::chrono::milliseconds kForwardBatchPause{1};
constexpr std::size_t kForwardBatchWithoutPause = kEventQueueCapacity / 8;
// How long the disconnect notice may take to reach a client that has stopped reading before the connection
// ends anyway.
constexpr std::chrono::seconds kDisconnectNoticeLimit{30};

// Equal tokens, compared through their digests so that neither the place of the first difference nor the
// length of the configured token shows in the time taken.
bool same_token(std::string_view given, std::string_view expected) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// Sends all of `bytes`; false when the client is gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void write_lines(std::stop_token stop, int fd, LineQueue& out) {
  std::deque<LineQueue::Line> lines;
  std::string batch;
  while (out.take_all(stop, lines)) {
    batch.clear();
    for (const auto& line : lines) {
      batch += *line;
      batch += '\n';
    }
    lines.clear();
    if (!send_all(fd, batch)) break;
    out.written(batch.size());
  }
  out.close();
}

// The notice a client gets before it is disconnected for falling behind the events.
std::string overflow_notice(std::string_view why) {
  return write_line(json{{"method", std::string(kDisconnectMethod)},
                         {"params", {{"reason", fmt::format("{}; reconnect to resynchronise", why)}}}});
}

// Moves events into the connection's queue. A client that cannot keep up (its queue is full, or the ring has
// dropped events it had not taken yet) is never skipped silently: it is told why and disconnected, so that it
// reconnects and reads the state afresh, and everything it received before the notice is gap-free.
void forward_events(std::stop_token stop, EventQueue::Subscription subscription, LineQueue& out, int fd) {
  std::vector<EventLine> events;
  std::uint64_t missed = 0;
  auto disconnect = [&](std::string why) {
    // The notice follows what the writer has taken already; lines still waiting are dropped with the rest.
    if (!out.replace_waiting(std::make_shared<const std::string>(overflow_notice(why)))) return;
    out.wait_written(kDisconnectNoticeLimit);
    // The connection's reader sees its input end and closes the connection.
    ::shutdown(fd, SHUT_RDWR);
  };
  while (subscription.receive(stop, events, missed)) {
    if (missed > 0) {
      return disconnect(fmt::format("the daemon's event queue overflowed: this client missed {} events", missed));
    }
    for (auto& line : events) {
      if (out.push(std::move(line), LineQueue::WhenFull::Refuse)) continue;
      if (out.closed()) return;
      return disconnect(fmt::format("this client's queue overflowed: it read too slowly to take {} more bytes",
                                    kMaxQueuedReplyBytes));
    }
    // Take the events of a burst in batches rather than one wake-up per event and per connection: with
    // many clients the wake-ups, not the copying, would bound how fast an agent's output is fanned out.
    // A forwarder that found a large batch is behind already and does not pause.
    if (events.size() < kForwardBatchWithoutPause) std::this_thread::sleep_for(kForwardBatchPause);
  }
}

// Reads the socket line by line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Status { Line, End, TooLong, TimedOut };

  // The next line without its line feed (and a carriage return before it). A last line without a line
  // feed counts. `deadline`, when given, bounds the wait for the whole line; a line longer than `max_bytes`
  // is TooLong.
  Status next(std::string& line, std::optional<Clock::time_point> deadline, std::size_t max_bytes) {
    for (;;) {
      const auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos && newline - start_ > max_bytes) return Status::TooLong;
      if (newline != std::string::npos) {
        line.assign(buffer_, start_, newline - start_);
        start_ = scanned_ = newline + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Status::Line;
      }
      // Only a partial line is left: move it to the front before reading more.
      buffer_.erase(0, start_);
      start_ = 0;
      scanned_ = buffer_.size();
      if (buffer_.size() > max_bytes) return Status::TooLong;
      if (ended_) {
        if (buffer_.empty()) return Status::End;
        line.swap(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return Status::Line;
      }
      if (deadline && !wait_readable(*deadline)) return Status::TimedOut;
      char chunk[kReadChunk];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Status::End;
      if (got == 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  bool wait_readable(Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // let recv report the failure
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // buffer_ holds no line feed between start_ and here
  bool ended_ = false;
};

}  // namespace

std::optional<std::uint64_t> WaitingRoom::enter(int fd) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  if (waiting_.size() >= capacity_) {
    auto idlest = std::min_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
      return a.second.last_line < b.second.last_line;
    });
    if (now - idlest->second.last_line < kWaitingGrace) return std::nullopt;
    // Its own thread sees the end of its input, leaves the room and closes the socket.
    ::shutdown(idlest->second.fd, SHUT_RDWR);
    waiting_.erase(idlest);
  }
  const std::uint64_t ticket = next_ticket_++;
  waiting_.emplace(ticket, Waiting{fd, now});
  return ticket;
}

void refuse_busy(boost::asio::ip::tcp::socket socket) {
  const int fd = socket.native_handle();
  LineReader reader(fd);
  std::string line;
  if (reader.next(line, Clock::now() + kAuthDeadline, kMaxUnauthenticatedLineBytes) == LineReader::Status::Line) {
    auto value = json_read::parse_tree(text::trim(line));
    if (value && value->is_object()) {
      if (auto reply = build_response(read_request(*value).id, fail(std::string(kBusyError)))) {
        send_all(fd, *reply + "\n");
      }
    }
  }
  // The reply goes out before the close: the sending side ends first, and the client's next bytes are dropped.
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  for (auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) < 0 && errno != EINTR) break;
    if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

void WaitingRoom::touch(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (auto it = waiting_.find(ticket); it != waiting_.end()) it->second.last_line = Clock::now();
}

void WaitingRoom::leave(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  waiting_.erase(ticket);
}

void handle_client(boost::asio::ip::tcp::socket socket, std::shared_ptr<const DaemonConfig> config,
                   std::shared_ptr<DaemonState> state, std::shared_ptr<EventQueue> queue,
                   std::shared_ptr<WaitingRoom> waiting_room, std::optional<std::uint64_t> waiting) {
  const int fd = socket.native_handle();
  LineQueue out(kMaxQueuedReplyBytes);
  std::jthread writer([fd, &out](std::stop_token stop) { write_lines(stop, fd, out); });
  std::jthread forwarder;
  auto start_forwarding = [&] {
    forwarder = std::jthread([subscription = queue->subscribe(), &out, fd](std::stop_token stop) {
      forward_events(stop, subscription, out, fd);
    });
  };
  auto reply = [&](std::optional<std::string> line) {
    if (line) out.push(std::make_shared<const std::string>(std::move(*line)));
  };

  bool authenticated = !config->token;
  if (authenticated) start_forwarding();
  const auto auth_deadline = Clock::now() + kAuthDeadline;

  LineReader reader(fd);
  std::string line;
  for (;;) {
    const auto status = authenticated ? reader.next(line, std::nullopt, kMaxLineBytes)
                                      : reader.next(line, auth_deadline, kMaxUnauthenticatedLineBytes);
    if (status != LineReader::Status::Line) break;
    if (!text::is_valid_utf8(line)) break;
    if (waiting) waiting_room->touch(*waiting);
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    // Anything but one JSON object per line is no client of this protocol: an HTTP request (a web page posting
    // to the port, whose body could hold request lines) or another program. The connection ends at that line.
    auto value = json_read::parse_tree(trimmed);
    if (!value || !value->is_object()) break;
    const Request request = read_request(*value);

    if (!authenticated) {
      if (request.method != "auth") {
        reply(build_response(request.id, fail("unauthorized")));
        continue;
      }
      const std::string token = parse_auth_token(request.params).value_or("");
      if (!same_token(token, *config->token)) {
        // One guess per connection: the reply goes out, then the connection closes.
        reply(build_response(request.id, fail("invalid token")));
        out.wait_written(std::chrono::seconds(1));
        break;
      }
      authenticated = true;
      waiting_room->leave(*waiting);
      waiting.reset();
      reply(build_response(request.id, json{{"ok", true}}));
      start_forwarding();
      continue;
    }

    reply(build_response(request.id, state->handle_rpc_request(request.method, request.params)));
  }

  if (waiting) waiting_room->leave(*waiting);
  // Lines still queued are not written.
  forwarder.request_stop();
  writer.request_stop();
  out.close();
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  if (forwarder.joinable()) forwarder.join();
  writer.join();
  socket.close(ignored);
}

}  // namespace korvanth_daemon
