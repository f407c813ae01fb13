// The loopback listener of a browser sign-in (OAuth authorization code with a loopback redirect): it listens on
// 127.0.0.1 on a port the system picks, waits for the one browser request that carries the flow's `state`,
// answers it with a page that sends the user back to the program, hands the address the browser opened to the
// program, and closes. A request without that state (another page, a guessed port, a stray favicon request) gets
// an error page and leaves the listener waiting.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"

namespace oauth_listener {

// Called once, on the listener's own thread, with the complete address of the accepted redirect
// ("http://" + the Host the browser sent + path and query).
using OnRedirect = std::function<void(std::string address)>;

// Starts a listener for the flow whose redirect carries `state` (its first "state" query member, decoded, equal
// to it) and answers its port; fails with the system's error text when the socket cannot be opened. The listener
// runs on a thread of its own until its redirect arrives.
Result<std::uint16_t> start(std::string state, OnRedirect on_redirect);

}  // namespace oauth_listener
