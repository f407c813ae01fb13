#include "raw_http_server.h"

#include <atomic>
#include <thread>
#include <utility>  // before Asio: its awaitable uses std::exchange
#include <boost/asio.hpp>

namespace ghtest {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct RawHttpServer::Impl {
  std::string answer;
  net::io_context io;
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping = false;
  std::thread serving;

  // Reads the whole request (headers, then the body they announce) so that closing never resets the
  // connection under the client, then writes the answer and closes.
  void answer_one(tcp::socket& socket) {
    boost::system::error_code ec;
    net::streambuf request;
    const std::size_t header_end = net::read_until(socket, request, "\r\n\r\n", ec);
    if (ec) return;
    std::string headers(net::buffers_begin(request.data()), net::buffers_begin(request.data()) + header_end);
    std::size_t length = 0;
    for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = headers.find("content-length:"); at != std::string::npos) {
      length = std::stoul(headers.substr(at + 15));
    }
    const std::size_t have = request.size() - header_end;
    if (length > have) net::read(socket, request, net::transfer_exactly(length - have), ec);
    net::write(socket, net::buffer(answer), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  void serve() {
    while (true) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping) return;
      if (!ec) answer_one(socket);
    }
  }
};

RawHttpServer::RawHttpServer(std::string answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->serving = std::thread([impl = impl_.get()] { impl->serve(); });
}

RawHttpServer::~RawHttpServer() {
  // Wakes the accepting thread with a connection of our own.
  impl_->stopping = true;
  net::io_context io;
  tcp::socket wake(io);
  boost::system::error_code ignored;
  wake.connect({net::ip::make_address("127.0.0.1"), port_}, ignored);
  impl_->serving.join();
}

}  // namespace ghtest
