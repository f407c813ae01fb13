// One client connection from accept to close: lines in, replies and notifications out.
// The connection's own thread reads and serves one request at a time; a writer thread drains the
// connection's line queue, and once the client has authenticated a forwarder thread moves agent events
// from the broadcast ring into that queue, so replies and notifications reach the client in queue order.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "bin/korvanth_daemon/config.h"
#include "bin/korvanth_daemon/events.h"
#include "bin/korvanth_daemon/state.h"

namespace korvanth_daemon {

// Longest request line accepted; a client that sends a longer one is disconnected.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
// A client that has not authenticated by then is disconnected.
inline constexpr std::chrono::seconds kAuthDeadline{10};

// Serves the connection until its input ends, fails or breaks one of the limits above; closes the socket.
void handle_client(boost::asio::ip::tcp::socket socket, std::shared_ptr<const DaemonConfig> config,
                   std::shared_ptr<DaemonState> state, std::shared_ptr<EventQueue> queue);

}  // namespace korvanth_daemon
