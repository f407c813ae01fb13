// The loopback listener of a browser sign-in (OAuth authorization code with a loopback redirect): it listens on
// 127.0.0.1 on a port the system picks, waits for the one browser request that carries the flow's `state`,
// answers it with a page that sends the user back to the program, hands the address the browser opened to the
// program, and closes. A request without that state (another page, a guessed port, a stray favicon request) gets
// an error page and leaves the listener waiting.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"

namespace oauth_listener {

// Called once, on the listener's own thread, with the complete address of the accepted redirect
// ("http://127.0.0.1:<port>" + the path and query the browser sent; never the request's Host header).
using OnRedirect = std::function<void(std::string address)>;

// How long a flow waits for its redirect: a sign-in abandoned in the browser ends by itself.
inline constexpr std::chrono::minutes kFlowDeadline{5};

// Starts a listener for the flow whose redirect carries `state` (its first "state" query member, decoded, equal
// to it) and answers its port; fails with the system's error text when the socket cannot be opened. The listener
// runs on a thread of its own until its redirect arrives or `limit` has passed, then closes its port.
Result<std::uint16_t> start(std::string state, OnRedirect on_redirect,
                            std::chrono::milliseconds limit = kFlowDeadline);

}  // namespace oauth_listener
