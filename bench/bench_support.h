// Small pieces the benchmark programs share.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fmt/format.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/allocator.h"

namespace bench_support {

// The programs' allocator settings, set before any benchmark runs: the figures are those of what the programs run.
inline const bool kProgramAllocatorSettings = (allocator::use_program_settings(), true);

// A generated folder, removed with its contents when this holder ends (for a static one, when the
// program ends). Not copyable: a copy would remove the folder while the original still uses it.
struct RemovedAtExit {
  explicit RemovedAtExit(std::filesystem::path folder) : path(std::move(folder)) {}
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }

  std::filesystem::path path;
};

// A new empty folder "<prefix>XXXXXX" (mkdtemp) in the system's temporary folder, held for removal.
// The program ends when the folder cannot be made.
inline RemovedAtExit make_temp_dir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return RemovedAtExit(std::filesystem::path(pattern));
}

// The floor of a command call: a bare C keep-alive HTTP server on one thread that reads each request (header and
// Content-Length body) and answers it at once with a fixed JSON body, or with a fixed whole response (so that it
// sends as many bytes as the server it is compared with).
class KeepAliveFloor {
 public:
  struct WholeResponse {
    std::string bytes;  // status line, header lines, blank line and body
  };

  explicit KeepAliveFloor(std::string answer_body)
      : KeepAliveFloor(WholeResponse{fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                 "Content-Length: {}\r\n\r\n{}",
                                                 answer_body.size(), answer_body)}) {}

  explicit KeepAliveFloor(WholeResponse response) : response_(std::move(response.bytes)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      std::perror("floor server");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveFloor() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string in;
    std::vector<char> chunk(1 << 20);
    while (true) {
      std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t body = 0;
        for (std::size_t i = 0; i < end; ++i) {
          if (strncasecmp(in.data() + i, "\r\ncontent-length:", 17) == 0) body = std::strtoul(in.data() + i + 17, nullptr, 10);
        }
        if (in.size() >= end + 4 + body) {
          in.erase(0, end + 4 + body);
          if (::write(fd, response_.data(), response_.size()) != static_cast<ssize_t>(response_.size())) break;
          continue;
        }
      }
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got <= 0) break;
      in.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string response_;
  std::thread thread_;
};

// The program's path and its floor timed in pairs, the next pair the other way round, so that both see the same
// machine. The iteration's time is the program's; the floor's mean ("floor_ms") and the ratio of the two sums
// ("ratio") stand beside it once the benchmark ends.
class AlternatingPair {
 public:
  explicit AlternatingPair(benchmark::State& state) : state_(state) {}
  ~AlternatingPair() {
    state_.counters["floor_ms"] = benchmark::Counter(floor_total_ * 1e3 / static_cast<double>(state_.iterations()));
    state_.counters["ratio"] = benchmark::Counter(floor_total_ > 0 ? ours_total_ / floor_total_ : 0);
  }
  // The program's seconds so far, for ratios to parts of the floor.
  double ours_total() const { return ours_total_; }
  template <class Ours, class Floor>
  void run(Ours&& ours, Floor&& floor) {
    double ours_seconds = 0;
    if (ours_first_) {
      ours_seconds = seconds(ours);
      floor_total_ += seconds(floor);
    } else {
      floor_total_ += seconds(floor);
      ours_seconds = seconds(ours);
    }
    ours_total_ += ours_seconds;
    state_.SetIterationTime(ours_seconds);
    ours_first_ = !ours_first_;
  }

 private:
  template <class Work>
  static double seconds(Work& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  benchmark::State& state_;
  double ours_total_ = 0, floor_total_ = 0;
  bool ours_first_ = true;
};

}  // namespace bench_support
