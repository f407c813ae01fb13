/*
 * Runs one poll loop over a loopback listener, its accepted clients and a pipe, giving tests a
 * peer that takes connections and stays silent. The constructor prepares the descriptors and then
 * starts the thread in serve(), which alone holds the list of clients. Other threads reach that
 * loop through a byte on the pipe, which ends its blocking poll, and learn its state from atomic
 * counters, so no mutex is involved.
 */
#include "support/stalled_remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testkit {

namespace {

// The condition is tested before the deadline, so a limit of zero still checks it once, and a last
// check follows the final sleep.
bool wait_until(std::chrono::milliseconds limit, const auto& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

StalledRemote::StalledRemote() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in `address` is still 0, so the system picks a free one at bind; getsockname then
  // reads it back for url().
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("stalled remote: cannot listen on the loopback address");
  }
  port_ = ntohs(address.sin_port);
  server_ = std::thread([this] { serve(); });
}

StalledRemote::~StalledRemote() {
  const char byte = 'q';
  (void)!::write(wake_[1], &byte, 1);
  // The thread must end before the descriptors close, because serve() polls them until it reads
  // the 'q'.
  server_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string StalledRemote::url() const { return "git://127.0.0.1:" + std::to_string(port_) + "/repo.git"; }

bool StalledRemote::wait_for_connection(std::chrono::milliseconds limit) const {
  return wait_until(limit, [this] { return connected_ > 0; });
}

bool StalledRemote::wait_until_clients_gone(std::chrono::milliseconds limit) const {
  return wait_until(limit, [this] { return connected_ > 0 && open_ == 0; });
}

void StalledRemote::hang_up() {
  // Set before the byte is written, so that the round woken by it already sees the flag.
  hanging_up_ = true;
  const char byte = 'h';
  (void)!::write(wake_[1], &byte, 1);
}

void StalledRemote::serve() {
  std::vector<int> clients;
  char buffer[4096];
  for (;;) {
    // Rebuilt each round: the pipe is entry 0, the listener entry 1, and clients[i] sits at entry
    // i + 2.
    std::vector<pollfd> watched = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (int client : clients) watched.push_back({client, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents & POLLIN) {
      char byte = 0;
      (void)!::read(wake_[0], &byte, 1);
      if (byte == 'q') break;
    }
    if (watched[1].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        clients.push_back(client);
        ++connected_;
        ++open_;
      }
    }
    // Whatever git sends is read and dropped; a client that hangs up is closed here.
    std::vector<int> kept;
    for (size_t i = 2; i < watched.size(); ++i) {
      const int client = watched[i].fd;
      bool gone = hanging_up_.load();
      // Reading only after poll reported something keeps one quiet client from blocking the loop;
      // end of stream (0) and an error (-1) both count as gone.
      if (!gone && (watched[i].revents & (POLLIN | POLLHUP | POLLERR))) gone = ::read(client, buffer, sizeof buffer) <= 0;
      if (gone) {
        ::close(client);
        --open_;
      } else {
        kept.push_back(client);
      }
    }
    // With two clients watched and a third just accepted, watched has 4 entries and clients 3, so
    // this starts at index 2, the new one.
    for (size_t i = watched.size() - 2; i < clients.size(); ++i) {
      // Accepted in this round: not yet watched.
      if (hanging_up_) {
        ::close(clients[i]);
        --open_;
      } else {
        kept.push_back(clients[i]);
      }
    }
    clients = std::move(kept);
  }
  for (int client : clients) ::close(client);
}

}  // namespace testkit
