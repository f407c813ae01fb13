// A free TCP port on the loopback address, for servers that tests start on a port of their own.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

// A loopback port that was free a moment ago (bound to port 0 and released); throws when none is given.
std::uint16_t free_loopback_port();

// A socket listening on the loopback address at a port the system chose, and that port.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Opens one (close-on-exec, backlog 16); throws with `who` and the system's reason when it cannot.
LoopbackListener listen_on_loopback(std::string_view who);

// A blocking, close-on-exec connection to `port` on the loopback address; -1 when it is refused.
int connect_to_loopback(std::uint16_t port);

// An IPv4 address of this machine that is not loopback, standing for another host a test can listen on; none when
// the machine has none.
std::optional<std::string> other_ipv4_address();

}  // namespace testkit
