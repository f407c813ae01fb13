#include "core/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>
#include <utility>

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

std::string escape(std::string_view text) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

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
  Response response;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  if (sink.too_large || code != CURLE_OK) {
    std::string why = sink.too_large ? "The response is too large" : transport_error(code, error);
    // A status of 0 means that no answer arrived at all.
    if (!request.keep_broken_body || response.status == 0) return fail(std::move(why));
    response.body_error = std::move(why);
  }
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

namespace {

constexpr std::pair<long, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string status_text(long status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace http_client
