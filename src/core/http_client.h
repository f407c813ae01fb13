// http_client.h
// The one HTTP client of the program (libcurl): plain requests with the program's limits. Certificates are
// always verified; only http and https are spoken, also after a redirect, and a request's body goes to no other
// address than the one asked (see kRedirectWithBodyRefused). libcurl is loaded by the first request,
// never at start; a request without it fails with "cannot load libcurl: <the loader's reason>".
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace http_client {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds total_limit{120'000};
  std::size_t max_response_bytes = std::size_t{16} << 20;
  // An answer whose status arrived but whose body broke off (a closed connection, the size limit) is
  // answered with `body_error` set, instead of failing as if no answer had arrived.
  bool keep_broken_body = false;
  // Plain http only to this machine: every request of the transfer (the first, and each after a redirect) that
  // is not https must be connected to a loopback address, or the transfer fails with kPlainHttpRefused before
  // anything is sent.
  bool plain_http_only_to_loopback = false;
};

inline constexpr std::string_view kPlainHttpRefused = "Plain http is only used to this machine; use an https address";
// A request with a body is never sent again to another address (scheme, host and port) after a redirect: what it
// carries (a refresh token, a client secret) was meant for the address asked.
inline constexpr std::string_view kRedirectWithBodyRefused =
    "The server redirected the request to another address; its content was not sent there";

// Whether `url` is https, or http to this machine: the host (no user part) is 127.0.0.1 (any 127.x.y.z),
// localhost or [::1], read from the parsed address rather than its first characters.
bool is_https_or_loopback_http(std::string_view url);

struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;  // with keep_broken_body: why the body is incomplete
};

// `text` percent-encoded for a query or a path segment: every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~"
// as %XX.
std::string escape(std::string_view text);

// Any answer of the server, whatever its status; fails only when no answer arrived (the transport's error text)
// or the answer was larger than allowed.
Result<Response> send(const Request& request);

// The start of an answer whose body is streamed.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as the server declared it; none when it declared none
};

// Sends the request and hands the answer's body to `on_body` piece by piece, as the transport delivers it
// (the body is never held whole; `max_response_bytes` does not apply). `on_head` gets the status and the
// declared length once, before the first piece (for an empty body, when the answer is complete); the bodies of
// redirects that are followed are not delivered. A callback answering false stops the transfer, and so does a
// stop request on `stop` (looked at also while waiting for data). Fails with the transport's error text, also
// when a callback or `stop` ended the transfer; the caller knows which.
Result<void> stream(const Request& request, std::stop_token stop, const std::function<bool(const Head&)>& on_head,
                    const std::function<bool(std::string_view piece)>& on_body);

// How failed service calls show a status: the number, a space and its standard reason phrase ("404 Not Found"),
// or the number followed by " <unknown status code>" when it has none.
std::string status_text(long status);

// True for a status from 200 to 299.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace http_client
