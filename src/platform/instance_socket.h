// instance_socket.h
// The running program's doorbell for URLs of its own scheme: `korvanth --open-url URL` hands the URL to the
// instance that already runs, over a Unix socket only the same user can reach (the folder is 0700, the socket
// 0600, and the peer's user id is checked). One URL per connection, one line each way.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace instance_socket {

// Longest URL accepted; anything longer is refused without being read further.
inline constexpr std::size_t kMaxUrlBytes = 8192;

// $XDG_RUNTIME_DIR/korvanth/instance.sock when XDG_RUNTIME_DIR is set, else <data_dir>/instance.sock.
std::filesystem::path default_path(const std::filesystem::path& data_dir);

// Called on the listener's thread for each URL received (already checked to be of the program's scheme).
using UrlHandler = std::function<void(std::string url)>;

class Listener {
 public:
  // Takes over `path` (replacing a stale socket nobody answers on) and serves it on a thread of its own.
  // Fails with "Another Korvanth instance is already running." when a live instance answers there.
  static Result<std::unique_ptr<Listener>> start(std::filesystem::path path, UrlHandler on_url);
  ~Listener();  // stops the thread and removes the socket file
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The error text of send_url when nothing listens at the socket.
inline constexpr std::string_view kNotRunning = "Korvanth is not running.";

// Hands `url` to the instance listening at `path`. Fails with kNotRunning when nothing listens there, or with
// the instance's refusal text.
Result<void> send_url(const std::filesystem::path& path, std::string_view url);

// True for a URL of the program's own scheme ("korvanth:"), without control characters, within kMaxUrlBytes.
bool is_app_url(std::string_view url);

}  // namespace instance_socket
