// Both programs under the loads a hostile local user can put on them, run as whole processes (the programs
// next to this benchmark's folder, or those named by KORVANTH_PROGRAM and KORVANTH_DAEMON_PROGRAM):
//   - daemon: 40 clients that never authenticate, each sending 15 MB without a line feed;
//   - daemon: 1,100 idle connections (the daemon with the usual limit of 1,024 descriptors);
//   - daemon: an authenticated client that sends requests for 3 s without reading a reply;
//   - bridge: eight 63 MB bodies without a token;
//   - bridge: 1,100 idle sockets (the program with the usual limit of 1,024 descriptors);
//   - bridge: callers at and above its connection limit (256), against a bare socket server (the floor).
// Each reports the program's peak memory (VmHWM) under the load and, as its floor, the peak before the load
// began; the connections the program still holds; and whether (and how fast) a real client was served
// meanwhile. Time is not the figure here: each load runs once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/process.h"
#include "support/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "bench-token-0123456789abcdef";

fs::path program(const char* variable, const char* name) {
  if (const char* named = std::getenv(variable); named && *named) return named;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / name;
}

// A value of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when unreadable.
std::size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

double mib(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }

// Open sockets of the process: the connections it holds (and its listener).
std::size_t sockets_of(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec).string().starts_with("socket:")) ++count;
  }
  return count;
}

// User and system time the process has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Sends `bytes` `times` over, until done or the peer stops taking them.
void send_repeatedly(int fd, std::string_view bytes, std::size_t times) {
  for (std::size_t i = 0; i < times; ++i) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
}

// The text received on `fd` until it holds `needle`, the peer closes, or `limit` passes.
std::string receive_until(int fd, std::string_view needle, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  while (out.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);  // a socket or the program's output pipe
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

// True when the peer has closed `fd` (or reset it).
bool closed_by_peer(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The soft limit of open descriptors, set for programs started meanwhile and put back afterwards.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Room for this benchmark's own 1,100 sockets.
void raise_own_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// One started program; killed and reaped at the end.
struct Started {
  std::shared_ptr<process::Child> child;
  std::uint16_t port = 0;
  std::string token;
  bench_support::RemovedAtExit home = bench_support::make_temp_dir("korvanth-attack-");

  ~Started() {
    if (!child) return;
    child->kill(SIGKILL);
    child->wait();
  }
  pid_t pid() const { return child->pid(); }
};

void start_daemon(Started& started, rlim_t descriptors) {
  started.port = free_port();
  process::Options options;
  options.program = program("KORVANTH_DAEMON_PROGRAM", "korvanth-daemon").string();
  options.args = {"--listen", fmt::format("127.0.0.1:{}", started.port), "--data-dir",
                  (started.home.path / "data").string()};
  options.env_add = {{"KORVANTH_DAEMON_TOKEN", std::string(kToken)}, {"HOME", started.home.path.string()}};
  {
    DescriptorLimit limit(descriptors);
    auto child = process::Child::spawn(options);
    if (!child) throw std::runtime_error("cannot start the daemon: " + child.error());
    started.child = *child;
  }
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (const int fd = testkit::connect_to_loopback(started.port); fd >= 0) {
      ::close(fd);
      return;
    }
  }
  throw std::runtime_error("the daemon did not start");
}

void start_bridge(Started& started, rlim_t descriptors) {
  process::Options options;
  options.program = program("KORVANTH_PROGRAM", "korvanth").string();
  options.args = {"--headless", "--port", "0"};
  options.env_add = {{"HOME", started.home.path.string()},
                     {"XDG_DATA_HOME", (started.home.path / "data").string()},
                     {"SHELL", "/bin/sh"}};
  options.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "KORVANTH_PORT"};
  {
    DescriptorLimit limit(descriptors);
    auto child = process::Child::spawn(options);
    if (!child) throw std::runtime_error("cannot start korvanth: " + child.error());
    started.child = *child;
  }
  // "http://127.0.0.1:PORT/#token=<hex>"
  const std::string url = receive_until(started.child->stdout_fd(), "\n", 60s);
  const auto colon = url.find(':', 7);
  const auto slash = url.find('/', colon);
  const auto token = url.find("#token=");
  if (colon == std::string::npos || slash == std::string::npos || token == std::string::npos) {
    throw std::runtime_error("korvanth printed no address: " + url);
  }
  started.port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
  started.token = url.substr(token + 7, 64);
}

// Milliseconds until an authenticated daemon client has its "ping" answered; none when it never is.
std::optional<double> daemon_client_served(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto started = Clock::now();
  const int fd = testkit::connect_to_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string lines = fmt::format(R"({{"id":1,"method":"auth","params":"{}"}})"
                                        "\n"
                                        R"({{"id":2,"method":"ping"}})"
                                        "\n",
                                        kToken);
  send_repeatedly(fd, lines, 1);
  const std::string answer = receive_until(fd, R"("id":2,"result")", limit);
  ::close(fd);
  if (answer.find(R"("id":2,"result")") == std::string::npos) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// Milliseconds until a command call with the token is answered 200; none when it never is.
std::optional<double> page_call_served(const Started& bridge, std::chrono::milliseconds limit) {
  const auto started = Clock::now();
  const int fd = testkit::connect_to_loopback(bridge.port);
  if (fd < 0) return std::nullopt;
  send_repeatedly(fd,
                  fmt::format("POST /invoke/app_version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                              "Content-Length: 2\r\nConnection: close\r\n\r\n{{}}",
                              bridge.port, bridge.token),
                  1);
  const std::string answer = receive_until(fd, "\r\n\r\n", limit);
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200")) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

void report_served(benchmark::State& state, const std::optional<double>& served) {
  state.counters["served"] = served ? 1 : 0;
  state.counters["served_ms"] = served.value_or(-1);
}

void BM_DaemonUnauthenticatedFlood(benchmark::State& state) {
  for (auto _ : state) {
    Started daemon;
    start_daemon(daemon, 1024);
    state.counters["floor_peak_MiB"] = mib(status_kib(daemon.pid(), "VmHWM"));
    const std::string chunk(1 << 16, 'x');  // 15 MB per client: 240 chunks
    std::vector<int> sockets;
    std::vector<std::thread> flooders;
    for (int i = 0; i < 40; ++i) {
      const int fd = testkit::connect_to_loopback(daemon.port);
      sockets.push_back(fd);
      if (fd >= 0) flooders.emplace_back([fd, &chunk] { send_repeatedly(fd, chunk, 240); });
    }
    std::this_thread::sleep_for(200ms);
    report_served(state, daemon_client_served(daemon.port, 10s));
    for (auto& flooder : flooders) flooder.join();
    std::size_t closed = 0;
    std::this_thread::sleep_for(200ms);
    for (int fd : sockets) closed += fd >= 0 && closed_by_peer(fd) ? 1 : 0;
    state.counters["peak_MiB"] = mib(status_kib(daemon.pid(), "VmHWM"));
    state.counters["flooders_closed"] = static_cast<double>(closed);
    state.counters["sockets_held"] = static_cast<double>(sockets_of(daemon.pid()));
    for (int fd : sockets) ::close(fd);
  }
}

void BM_DaemonIdleConnections(benchmark::State& state) {
  for (auto _ : state) {
    Started daemon;
    start_daemon(daemon, 1024);
    raise_own_descriptor_limit();
    state.counters["floor_peak_MiB"] = mib(status_kib(daemon.pid(), "VmHWM"));
    std::vector<int> sockets;
    for (int i = 0; i < 1100; ++i) sockets.push_back(testkit::connect_to_loopback(daemon.port));
    std::this_thread::sleep_for(500ms);
    report_served(state, daemon_client_served(daemon.port, 10s));
    state.counters["sockets_held"] = static_cast<double>(sockets_of(daemon.pid()));
    state.counters["peak_MiB"] = mib(status_kib(daemon.pid(), "VmHWM"));
    for (int fd : sockets) {
      if (fd >= 0) ::close(fd);
    }
  }
}

void BM_DaemonPipeliningWithoutReading(benchmark::State& state) {
  for (auto _ : state) {
    Started daemon;
    start_daemon(daemon, 1024);
    state.counters["floor_peak_MiB"] = mib(status_kib(daemon.pid(), "VmHWM"));
    const int fd = testkit::connect_to_loopback(daemon.port);
    send_repeatedly(fd, fmt::format(R"({{"id":1,"method":"auth","params":"{}"}})" "\n", kToken), 1);
    receive_until(fd, "\n", 5s);
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += R"({"id":7,"method":"get_app_settings"})" "\n";
    std::size_t sent_total = 0;
    std::string_view rest;
    for (auto until = Clock::now() + 3s; Clock::now() < until && sent_total < (std::size_t{1} << 30);) {
      if (rest.empty()) rest = batch;
      const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      sent_total += static_cast<std::size_t>(sent);
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    state.counters["requests_taken"] = static_cast<double>(sent_total / (batch.size() / 1000));
    state.counters["peak_MiB"] = mib(status_kib(daemon.pid(), "VmHWM"));
    report_served(state, daemon_client_served(daemon.port, 10s));
    ::close(fd);
  }
}

void BM_BridgeBodiesWithoutToken(benchmark::State& state) {
  for (auto _ : state) {
    Started bridge;
    start_bridge(bridge, 1024);
    state.counters["floor_peak_MiB"] = mib(status_kib(bridge.pid(), "VmHWM"));
    const std::size_t body = 63u << 20;
    const std::string head = fmt::format(
        "POST /invoke/get_app_settings HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n", bridge.port, body);
    const std::string chunk(1 << 16, 'x');
    std::vector<std::thread> senders;
    std::atomic<int> refused = 0;
    for (int i = 0; i < 8; ++i) {
      senders.emplace_back([&] {
        const int fd = testkit::connect_to_loopback(bridge.port);
        if (fd < 0) return;
        send_repeatedly(fd, head, 1);
        send_repeatedly(fd, chunk, body / chunk.size());
        if (receive_until(fd, "\r\n", 5s).starts_with("HTTP/1.1 401")) ++refused;
        ::close(fd);
      });
    }
    for (auto& sender : senders) sender.join();
    state.counters["refused_401"] = refused.load();
    state.counters["peak_MiB"] = mib(status_kib(bridge.pid(), "VmHWM"));
    report_served(state, page_call_served(bridge, 10s));
  }
}

void BM_BridgeIdleSockets(benchmark::State& state) {
  for (auto _ : state) {
    Started bridge;
    start_bridge(bridge, 1024);
    raise_own_descriptor_limit();
    state.counters["floor_peak_MiB"] = mib(status_kib(bridge.pid(), "VmHWM"));
    std::vector<int> sockets;
    for (int i = 0; i < 1100; ++i) sockets.push_back(testkit::connect_to_loopback(bridge.port));
    std::this_thread::sleep_for(500ms);
    const double cpu_before = cpu_seconds(bridge.pid());
    const auto measured_from = Clock::now();
    std::this_thread::sleep_for(2s);
    const double busy = (cpu_seconds(bridge.pid()) - cpu_before) /
                        std::chrono::duration<double>(Clock::now() - measured_from).count();
    state.counters["cpu_percent"] = 100.0 * busy;
    state.counters["sockets_held"] = static_cast<double>(sockets_of(bridge.pid()));
    report_served(state, page_call_served(bridge, 10s));
    state.counters["peak_MiB"] = mib(status_kib(bridge.pid(), "VmHWM"));
    for (int fd : sockets) {
      if (fd >= 0) ::close(fd);
    }
  }
}

// ---- Callers at and above the connection limit ----

// The floor: a bare socket server on one thread (epoll), with no connection limit, that answers every whole
// request on a kept-alive connection with a fixed 200, as the program answers app_version.
class FloorServer {
 public:
  FloorServer() : listener_(testkit::listen_on_loopback("floor server")) {
    ::listen(listener_.fd, SOMAXCONN);
    thread_ = std::thread([this] { serve(); });
  }
  ~FloorServer() {
    stop_ = true;
    thread_.join();
    for (const auto& [fd, pending] : pending_) ::close(fd);
    ::close(listener_.fd);
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  void serve() {
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listen_event{EPOLLIN, {.fd = listener_.fd}};
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener_.fd, &listen_event);
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n\"0.1.0\"";
    std::array<epoll_event, 256> events{};
    while (!stop_) {
      const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listener_.fd) {
          const int client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) continue;
          epoll_event client_event{EPOLLIN, {.fd = client}};
          ::epoll_ctl(poller, EPOLL_CTL_ADD, client, &client_event);
          pending_[client];
          continue;
        }
        char chunk[16384];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          pending_.erase(fd);
          continue;
        }
        std::string& in = pending_[fd];
        in.append(chunk, static_cast<std::size_t>(got));
        // Whole requests: a header and the body its Content-Length gives.
        for (;;) {
          const auto end = in.find("\r\n\r\n");
          if (end == std::string::npos) break;
          const auto length_at = in.find("Content-Length: ");
          const std::size_t length =
              length_at != std::string::npos && length_at < end ? std::strtoull(in.c_str() + length_at + 16, nullptr, 10) : 0;
          if (in.size() < end + 4 + length) break;
          in.erase(0, end + 4 + length);
          send_repeatedly(fd, kAnswer, 1);
        }
      }
    }
    ::close(poller);
  }

  testkit::LoopbackListener listener_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::map<int, std::string> pending_;
};

// What the callers saw: each call's time to its whole answer, and the calls sent that got none.
struct LoadResult {
  std::vector<double> served_ms;   // 200
  std::vector<double> refused_ms;  // 503 with Retry-After
  std::size_t unanswered = 0;
  std::size_t other = 0;

  double p99_ms() const {
    std::vector<double> all = served_ms;
    all.insert(all.end(), refused_ms.begin(), refused_ms.end());
    if (all.empty()) return -1;
    std::ranges::sort(all);
    return all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
};

// One call on `fd`: its status (0 when the connection ended or nothing whole came within 30 s) and whether the
// server keeps the connection.
struct CallAnswer {
  int status = 0;
  bool keep = false;
  bool retry_after = false;
};

CallAnswer call_once(int fd, std::string_view request) {
  CallAnswer answer;
  send_repeatedly(fd, request, 1);
  std::string in = receive_until(fd, "\r\n\r\n", 30s);
  const auto end = in.find("\r\n\r\n");
  if (end == std::string::npos || !in.starts_with("HTTP/1.1 ")) return answer;
  const std::string head = in.substr(0, end);
  const auto length_at = head.find("Content-Length: ");
  const std::size_t length = length_at == std::string::npos ? 0 : std::strtoull(head.c_str() + length_at + 16, nullptr, 10);
  while (in.size() < end + 4 + length) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 30000) <= 0) return answer;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return answer;
    in.append(chunk, static_cast<std::size_t>(got));
  }
  answer.status = std::atoi(in.c_str() + 9);
  answer.keep = head.find("Connection: close") == std::string::npos;
  answer.retry_after = head.find("Retry-After: ") != std::string::npos;
  return answer;
}

// `callers` threads call app_version for `length` over kept-alive connections (a new one when the server closes
// theirs; after a 503, once its Retry-After has passed), while `idle` connections that made one call each stay open
// and silent.
LoadResult run_callers(std::uint16_t port, const std::string& token, int callers, int idle, Clock::duration length) {
  const std::string request = fmt::format(
      "POST /invoke/app_version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: 2\r\n\r\n{{}}",
      port, token);
  LoadResult total;
  std::mutex mutex;
  std::vector<int> idle_sockets;
  for (int i = 0; i < idle; ++i) {
    const int fd = testkit::connect_to_loopback(port);
    if (fd >= 0 && call_once(fd, request).keep) idle_sockets.push_back(fd);
    else if (fd >= 0) ::close(fd);
  }
  const auto until = Clock::now() + length;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&] {
        LoadResult own;
        int fd = -1;
        while (Clock::now() < until) {
          if (fd < 0) fd = testkit::connect_to_loopback(port);
          if (fd < 0) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          const auto began = Clock::now();
          const CallAnswer answer = call_once(fd, request);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
          if (answer.status == 200) own.served_ms.push_back(ms);
          else if (answer.status == 503 && answer.retry_after) own.refused_ms.push_back(ms);
          else if (answer.status == 0) ++own.unanswered;
          else ++own.other;
          if (!answer.keep || answer.status != 200) {
            ::close(fd);
            fd = -1;
          }
          if (answer.status == 503) std::this_thread::sleep_for(1s);
        }
        if (fd >= 0) ::close(fd);
        std::lock_guard lock(mutex);
        total.served_ms.insert(total.served_ms.end(), own.served_ms.begin(), own.served_ms.end());
        total.refused_ms.insert(total.refused_ms.end(), own.refused_ms.begin(), own.refused_ms.end());
        total.unanswered += own.unanswered;
        total.other += own.other;
      });
    }
  }
  // The idle connections are still served.
  for (int fd : idle_sockets) {
    if (call_once(fd, request).status != 200) ++total.unanswered;
    ::close(fd);
  }
  return total;
}

// Five runs, the program and the floor alternated in each, with the same callers.
void connection_limit_load(benchmark::State& state, int callers, int idle) {
  raise_own_descriptor_limit();
  double load[3] = {};
  ::getloadavg(load, 3);
  state.counters["load_1min"] = load[0];
  for (auto _ : state) {
    std::vector<double> p99, floor_p99;
    std::size_t unanswered = 0, calls = 0, refused = 0, other = 0;
    for (int run = 0; run < 5; ++run) {
      Started bridge;
      start_bridge(bridge, 1024);
      const LoadResult measured = run_callers(bridge.port, bridge.token, callers, idle, 3s);
      FloorServer floor;
      const LoadResult floor_measured = run_callers(floor.port(), "floor", callers, idle, 3s);
      p99.push_back(measured.p99_ms());
      floor_p99.push_back(floor_measured.p99_ms());
      unanswered += measured.unanswered;
      refused += measured.refused_ms.size();
      other += measured.other;
      const std::size_t run_calls =
          measured.served_ms.size() + measured.refused_ms.size() + measured.unanswered + measured.other;
      calls += run_calls;
      fmt::print(stderr, "run {}: {} calls, {} answered 200, {} answered 503, {} unanswered, {} other; p99 {:.1f} ms, floor p99 {:.1f} ms ({} calls)\n",
                 run + 1, run_calls, measured.served_ms.size(), measured.refused_ms.size(), measured.unanswered,
                 measured.other, p99.back(), floor_p99.back(), floor_measured.served_ms.size());
    }
    std::ranges::sort(p99);
    std::ranges::sort(floor_p99);
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["unanswered"] = static_cast<double>(unanswered);
    state.counters["refused_503"] = static_cast<double>(refused);
    state.counters["other_status"] = static_cast<double>(other);
    state.counters["p99_ms_median"] = p99[2];
    state.counters["floor_p99_ms_median"] = floor_p99[2];
  }
}

// As many callers as the limit has places (one left for a page).
void BM_BridgeCallersAtTheLimit(benchmark::State& state) { connection_limit_load(state, 255, 0); }

// 1,000 callers and 200 idle kept-alive connections: far more than the limit.
void BM_BridgeCallersAboveTheLimit(benchmark::State& state) { connection_limit_load(state, 1000, 200); }

}  // namespace

BENCHMARK(BM_DaemonUnauthenticatedFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DaemonIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DaemonPipeliningWithoutReading)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeBodiesWithoutToken)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeIdleSockets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeCallersAtTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeCallersAboveTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
