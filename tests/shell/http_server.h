// A loopback HTTP server that answers every request with one canned response and records request lines.
#pragma once
#include <boost/asio.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class CannedHttpServer {
 public:
  CannedHttpServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedHttpServer() { stop(); }

  void respond(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Wakes the accepting thread with a connection of our own, then closes the port.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket wake(io);
    boost::system::error_code ignored;
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
    acceptor_.close(ignored);
  }

 private:
  void serve() {
    while (true) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) return;
      std::string request;
      const std::size_t head_end = boost::asio::read_until(socket, boost::asio::dynamic_buffer(request), "\r\n\r\n", error);
      // The body, by its Content-Length, for tests that look at what was posted.
      const std::string lowered_head = lower(request.substr(0, head_end));
      if (const auto at = lowered_head.find("content-length:"); !error && at != std::string::npos) {
        const std::size_t length = std::stoul(lowered_head.substr(at + 15));
        if (request.size() < head_end + length) {
          boost::asio::read(socket, boost::asio::dynamic_buffer(request), boost::asio::transfer_exactly(head_end + length - request.size()), error);
        }
      }
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
        bodies_.push_back(request.substr(std::min(head_end, request.size())));
        reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nConnection: close\r\n";
        if (status_ != 204) reply += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
        reply += "\r\n" + (status_ != 204 ? body_ : "");
      }
      boost::asio::write(socket, boost::asio::buffer(reply), error);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  int status_ = 204;
  std::string body_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
};

}  // namespace testkit
