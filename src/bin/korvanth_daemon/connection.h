// One client connection from accept to close: lines in, replies and notifications out.
// The connection's own thread reads and serves one request at a time; a writer thread drains the
// connection's line queue, and once the client has authenticated a forwarder thread moves agent events
// from the broadcast ring into that queue, so replies and notifications reach the client in queue order.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "bin/korvanth_daemon/config.h"
#include "bin/korvanth_daemon/events.h"
#include "bin/korvanth_daemon/state.h"

namespace korvanth_daemon {

// Longest request line accepted; a client that sends a longer one is disconnected.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
// Longest line accepted before the client has authenticated: an "auth" request is short.
inline constexpr std::size_t kMaxUnauthenticatedLineBytes = 4096;
// A client that has not authenticated by then is disconnected.
inline constexpr std::chrono::seconds kAuthDeadline{10};
// Most connections waiting to authenticate at once, and most refused ones waiting for their first line at once.
inline constexpr std::size_t kMaxUnauthenticatedConnections = 32;
// How long a waiting connection must have sent nothing before it may be closed to make room: one that has just
// connected or just sent a line may have its next line on the way.
inline constexpr std::chrono::seconds kWaitingGrace{1};
// The error a refused connection's first request is answered with.
inline constexpr std::string_view kBusyError =
    "busy: too many connections are waiting to authenticate; try again in 1 s";
// Bound of one connection's outgoing queue; while it is full the connection's requests are not read, and an
// event that finds it full disconnects the client.
inline constexpr std::size_t kMaxQueuedReplyBytes = std::size_t{8} << 20;
// The notification a client gets, {"method": "disconnect", "params": {"reason"}}, before the daemon closes its
// connection because it fell behind the events; the client reconnects and reads the state afresh.
inline constexpr std::string_view kDisconnectMethod = "disconnect";

// The connections that have not authenticated yet, at most a fixed number at once: when one more arrives, the
// one that has gone longest without sending a line is shut down if it has been silent for kWaitingGrace, so idle
// or hostile connections can never keep a real client out for long; otherwise the new one is refused (its first
// request answered kBusyError), so that no connection is closed with its request on the way. A connection leaves
// the room before its socket is closed, so the room never touches a descriptor that was closed and reused.
class WaitingRoom {
 public:
  explicit WaitingRoom(std::size_t capacity) : capacity_(capacity) {}

  // Admits the connection on `fd` (shutting the longest-silent one down to make room) and answers its ticket;
  // none when the room is full of connections silent for less than kWaitingGrace.
  std::optional<std::uint64_t> enter(int fd);
  // The connection sent a line.
  void touch(std::uint64_t ticket);
  // The connection authenticated or is closing.
  void leave(std::uint64_t ticket);

 private:
  struct Waiting {
    int fd;
    std::chrono::steady_clock::time_point last_line;
  };
  const std::size_t capacity_;
  std::mutex mutex_;
  std::map<std::uint64_t, Waiting> waiting_;
  std::uint64_t next_ticket_ = 1;
};

// Serves the connection until its input ends or fails, it sends a line that is not one JSON object, or it
// breaks one of the limits above; closes the socket.
// `waiting`, when the daemon has a token, is the ticket the connection entered the waiting room with (on
// the accepting thread, so that the room sees connections in the order they arrived).
// Answers the first request of a connection refused by the waiting room with kBusyError (a request without an id
// gets no reply, as always), then closes it. Waits kAuthDeadline at most for that request.
void refuse_busy(boost::asio::ip::tcp::socket socket);

void handle_client(boost::asio::ip::tcp::socket socket, std::shared_ptr<const DaemonConfig> config,
                   std::shared_ptr<DaemonState> state, std::shared_ptr<EventQueue> queue,
                   std::shared_ptr<WaitingRoom> waiting_room, std::optional<std::uint64_t> waiting);

}  // namespace korvanth_daemon
