// An HTTP server (on loopback unless told another address of this machine) that answers every request with one
// canned response and records request lines.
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
  explicit CannedHttpServer(const std::string& address = "127.0.0.1")
      : address_(address), acceptor_(io_, {boost::asio::ip::make_address(address), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedHttpServer() { stop(); }

  // `headers`: more header lines, each ending in "\r\n" ("Location: ...\r\n").
  void respond(int status, std::string body, std::string headers = "") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  std::string url() const { return "http://" + address_ + ":" + std::to_string(port_); }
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
    wake.connect({boost::asio::ip::make_address(address_), port_}, ignored);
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
      // A connection closed before a whole request head arrived sent no request (a client that refuses to go on
      // once connected, a probe): it is not counted.
      if (error) continue;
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
        reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nConnection: close\r\n" + headers_;
        if (status_ != 204) reply += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
        reply += "\r\n" + (status_ != 204 ? body_ : "");
      }
      boost::asio::write(socket, boost::asio::buffer(reply), error);
    }
  }

  std::string address_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  int status_ = 204;
  std::string body_;
  std::string headers_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
};

}  // namespace testkit
