// A free TCP port on the loopback address, for servers that tests start on a port of their own.
#pragma once
#include <cstdint>

namespace testkit {

// A loopback port that was free a moment ago (bound to port 0 and released); throws when none is given.
std::uint16_t free_loopback_port();

}  // namespace testkit
