// A loopback stand-in for the public model host: serves model files by path, with or without a declared
// length, in pieces with pauses, with an error status, or stalling after the head until it is stopped.
#pragma once
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dictation_test {

// Answers HTTP requests on a loopback port with scripted replies. One thread accepts connections
// and gives each a thread of its own, which reads a single request head, looks its path up in the
// routes and writes the reply that route describes. Routes, hit counts, handler threads and the
// stop flag are shared under one mutex. Stopping sets the flag first, then wakes waiting handlers
// and the blocked accept, and joins the threads last.
struct Route {
  int status = 200;
  std::string body;
  bool declare_length = true;  // false: no Content-Length, the body ends when the connection closes
  std::size_t declare_extra = 0;  // declares this many bytes more than it sends, then closes
  std::size_t piece = 64 * 1024;
  std::chrono::milliseconds pause{0};  // between pieces
  bool stall_after_head = false;       // sends the head and then nothing until the server stops
};

class ModelServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread first runs.
  ModelServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept(); });
  }
  ~ModelServer() { stop(); }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  void serve(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  void stop() {
    // A second call finds the thread already joined and returns, so the destructor may follow an
    // explicit stop().
    if (!accepting_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    boost::system::error_code ignored;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket wake(io);
    // accept() blocks without a timeout; this connection makes it return and see the flag.
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    accepting_.join();
    acceptor_.close(ignored);
    // Handlers take the mutex themselves, so they are moved out and joined without it.
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers.swap(handlers_);
    }
    for (auto& handler : handlers) handler.join();
  }

 private:
  void accept() {
    while (true) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code error;
      acceptor_.accept(*socket, error);
      // The flag is checked and the handler added under one lock, so stop() misses no thread when
      // it swaps the list.
      std::lock_guard lock(mutex_);
      if (error || stopping_) return;
      handlers_.emplace_back([this, socket] { handle(*socket); });
    }
  }

  void handle(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code error;
    std::string request;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(request), "\r\n\r\n", error);
    if (error) return;
    const auto first_space = request.find(' ');
    // The text between the first two spaces: "GET /t.bin HTTP/1.1" gives "/t.bin".
    const std::string path = request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
    Route route;
    {
      std::lock_guard lock(mutex_);
      ++hits_[path];
      auto it = routes_.find(path);
      // A copy, so the body is sent without the lock while serve() may replace the route.
      route = it == routes_.end() ? Route{.status = 404, .body = "no such file"} : it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nConnection: close\r\n";
    if (route.declare_length) {
      head += "Content-Length: " + std::to_string(route.body.size() + route.declare_extra) + "\r\n";
    }
    head += "\r\n";
    boost::asio::write(socket, boost::asio::buffer(head), error);
    if (error) return;
    if (route.stall_after_head) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return stopping_; });
      return;
    }
    for (std::size_t at = 0; at < route.body.size(); at += route.piece) {
      // A body of 150 KiB in pieces of 64 KiB goes out as 64, 64 and 22 with two pauses; stopping
      // cuts a pause short.
      if (at > 0 && route.pause.count() > 0) {
        std::unique_lock lock(mutex_);
        if (released_.wait_for(lock, route.pause, [&] { return stopping_; })) return;
      }
      boost::asio::write(socket, boost::asio::buffer(route.body.data() + at, std::min(route.piece, route.body.size() - at)),
                         error);
      if (error) return;
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> handlers_;
};

}  // namespace dictation_test
