#include "core/http_client.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace http_client {
namespace {

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->limit) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, bytes);
  return bytes;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The options every request shares: address, method, headers, body, limits, protocols and redirects.
void configure(CURL* handle, const Request& request, HeaderList& headers, char* error) {
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (!request.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
}

std::string transport_error(CURLcode code, const char* error) { return error[0] ? error : curl_easy_strerror(code); }

struct Streaming {
  CURL* handle = nullptr;
  std::stop_token stop;
  const std::function<bool(const Head&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  bool head_sent = false;
  bool stopped = false;
};

bool send_head(Streaming& s) {
  s.head_sent = true;
  Head head;
  curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &head.status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(s.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  return (*s.on_head)(head);
}

std::size_t deliver(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Streaming*>(user);
  const std::size_t bytes = size * count;
  if (s.stop.stop_requested() || (!s.head_sent && !send_head(s)) ||
      !(*s.on_body)(std::string_view(data, bytes))) {
    s.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

int watch_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& s = *static_cast<Streaming*>(user);
  return s.stop.stop_requested() ? 1 : 0;
}

}  // namespace

Result<Response> send(const Request& request) {
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("Failed to start an HTTP request");
  HeaderList headers(nullptr, curl_slist_free_all);
  Sink sink{.limit = request.max_response_bytes};
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  configure(handle, request, headers, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(handle);
  if (sink.too_large) return fail("The response is too large");
  if (code != CURLE_OK) return fail(transport_error(code, error));
  Response response;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

Result<void> stream(const Request& request, std::stop_token stop, const std::function<bool(const Head&)>& on_head,
                    const std::function<bool(std::string_view piece)>& on_body) {
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("Failed to start an HTTP request");
  HeaderList headers(nullptr, curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  configure(handle, request, headers, error);
  Streaming s{.handle = handle, .stop = std::move(stop), .on_head = &on_head, .on_body = &on_body};
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, deliver);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_stop);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &s);
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    if (s.stopped || s.stop.stop_requested()) return fail("The transfer was stopped");
    return fail(transport_error(code, error));
  }
  if (!s.head_sent && !send_head(s)) return fail("The transfer was stopped");
  return {};
}

std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, reason ? reason : "<unknown status code>");
}

}  // namespace http_client
