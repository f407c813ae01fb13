// Beast's own names for the tests and benchmarks that speak raw HTTP or WebSocket to the bridge themselves.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/bridge_client.h"

namespace bridge_client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

}  // namespace bridge_client
