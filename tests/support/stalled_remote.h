// A git remote that never answers: a loopback TCP listener that accepts every connection, reads what git
// sends and sends nothing back. A `git://` URL pointing at it makes a fetch, pull or push wait as it would
// on a remote whose network has gone quiet.
//
//   testkit::StalledRemote remote;
//   repo.git({"remote", "add", "origin", remote.url()});
//   ... git pull waits ...
//   EXPECT_TRUE(remote.wait_until_clients_gone(5s));   // git was ended
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class StalledRemote {
 public:
  // Listens on 127.0.0.1 at a port of its own; throws when it cannot.
  StalledRemote();
  ~StalledRemote();
  StalledRemote(const StalledRemote&) = delete;
  StalledRemote& operator=(const StalledRemote&) = delete;

  // git://127.0.0.1:<port>/repo.git
  std::string url() const;
  // Waits up to `limit` until some client has connected (ever).
  bool wait_for_connection(std::chrono::milliseconds limit) const;
  // Waits up to `limit` until at least one client has connected and every client has hung up.
  bool wait_until_clients_gone(std::chrono::milliseconds limit) const;
  // Hangs up on every client now and on every later one: git then fails at once.
  void hang_up();

 private:
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connected_ = 0;  // ever
  std::atomic<int> open_ = 0;       // now
  std::atomic<bool> hanging_up_ = false;
  std::thread server_;
};

}  // namespace testkit
