/*
 * Sends HTTP requests through a libcurl that is loaded at run time, either gathering the answer in
 * memory (send) or passing it on piece by piece (stream). Both get a Transfer from start, which
 * sets the common options and, where needed, a check that runs before a request goes out; they
 * then add their own callbacks and block in easy_perform. Callbacks record why they stopped a
 * transfer, because libcurl itself reports just a general code. The request, the Transfer and the
 * callback state have to stay in place until easy_perform returns, since libcurl holds plain
 * pointers to them.
 */
#include "core/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/shared_module.h"

namespace http_client {
namespace {

// libcurl is loaded on the first request instead of being linked: it brings two dozen libraries with it
// (Kerberos, LDAP, GnuTLS, ...) whose loading would lengthen every start of the program, and most runs make no
// request early, if at all. The functions used are looked up once; the library stays loaded until the end.
struct Curl {
  // decltype takes the type from curl's header without using the function, so these fields add no
  // link dependency on the library.
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The versioned run-time name of the library; the name without a number usually comes with
// development packages only.
constexpr const char* kLibcurl = "libcurl.so.4";

// Looks up the functions, then runs the global set-up. Any failure becomes a text that libcurl()
// keeps for later callers.
Result<Curl> load_curl() {
  auto loaded = shared_module::load_library(kLibcurl);
  if (!loaded) return fail(fmt::format("cannot load libcurl: {}", loaded.error()));
  void* library = *loaded;
  Curl curl{};
  std::string missing;
  // Casts the symbol to the type of the field it fills, so name and field must belong together. It
  // keeps the first missing name for the message and goes on; the table is given out only if
  // nothing was missing.
  auto find = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    if (function == nullptr && missing.empty()) missing = name;
  };
  find(curl.global_init, "curl_global_init");
  find(curl.easy_init, "curl_easy_init");
  find(curl.easy_cleanup, "curl_easy_cleanup");
  find(curl.easy_setopt, "curl_easy_setopt");
  find(curl.easy_perform, "curl_easy_perform");
  find(curl.easy_getinfo, "curl_easy_getinfo");
  find(curl.easy_strerror, "curl_easy_strerror");
  find(curl.slist_append, "curl_slist_append");
  find(curl.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) return fail(fmt::format("cannot load libcurl: {} has no function {}", kLibcurl, missing));
  // Once, before any handle exists: the global set-up is not safe to race with a first curl_easy_init.
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(fmt::format("cannot start libcurl: {}", curl.easy_strerror(code)));
  }
  return curl;
}

// The loaded library, or why it cannot be used; loaded by the first caller, on any thread, and not tried again.
Result<const Curl*> libcurl() {
  // A static local is initialized once, with other threads waiting for it, so load_curl runs a
  // single time. The pointer returned below leads into this static and stays valid while the
  // program runs.
  static const Result<Curl> loaded = load_curl();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

// What send gathers. `too_large` tells a body over the limit from other write failures, which
// libcurl reports with the same code.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

// libcurl may call this many times for one body. With a limit of 10 and 8 bytes held, a piece of 2
// fits and a piece of 3 ends the transfer; that piece is dropped whole and the 8 bytes stay.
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

// One transfer's handle, header list and error text, with the options every request shares: address, method,
// headers, body, limits, protocols and redirects.
struct Transfer {
  // Refers to the table inside libcurl()'s static, which outlives the transfer.
  const Curl& curl;
  Easy handle;
  HeaderList headers;
  // libcurl writes into this array through a pointer, so a Transfer must not move once configured;
  // start therefore makes it on the heap.
  char error[CURL_ERROR_SIZE] = {};

  // The deleters are the looked-up functions, as the linker does not know them. easy_init can
  // return null, which start checks before it configures anything.
  explicit Transfer(const Curl& api)
      : curl(api), handle(api.easy_init(), api.easy_cleanup), headers(nullptr, api.slist_free_all) {}

  void configure(const Request& request) {
    CURL* h = handle.get();
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      // curl_slist_append returns the head of the list, the same pointer as before once the list
      // has an entry. release gives up ownership first; otherwise reset would free the very list
      // it is about to hold.
      headers.reset(curl.slist_append(headers.release(), line.c_str()));
    }
    curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Changes just the method word in the request line. Whether a body is sent depends on the
    // POSTFIELDS options below.
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // A sixth redirect ends the transfer with an error.
    curl.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl reads a zero here as its own default connect limit, and a zero in the total limit
    // below as no limit.
    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    if (headers) curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (!request.body.empty()) {
      // libcurl does not copy this body, so `request` must outlive the transfer. The size is
      // passed separately, so a body containing zero bytes is sent whole. Unless the headers name
      // a Content-Type, libcurl adds the one for form data.
      curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  // The refusals come first, since an abort in check_request would otherwise read as a general
  // callback failure. Next comes the detailed text in `error`, and libcurl's fixed text for the
  // code if that is empty.
  std::string transport_error(CURLcode code) const {
    if (refused_plain_http) return std::string(kPlainHttpRefused);
    if (refused_redirect) return std::string(kRedirectWithBodyRefused);
    return error[0] ? error : curl.easy_strerror(code);
  }

  // Set by start from the request, and read by check_request once a connection exists.
  bool plain_http_only_to_loopback = false;
  bool refused_plain_http = false;
  // The address (scheme://host:port) a request with a body was sent to; empty for a request without one.
  std::string body_origin;
  // Set when check_request stops a request with a body because its address differs from
  // `body_origin`.
  bool refused_redirect = false;
};

// Meant for the numeric address of a connection, not for a host name: the prefix test would also
// accept a name that begins with "127.". The last form is the IPv4 loopback address as an IPv6
// socket shows it.
bool is_loopback_ip(std::string_view ip) { return ip.starts_with("127.") || ip == "::1" || ip == "::ffff:127.0.0.1"; }

// "scheme://host:port" of an absolute http or https address, lower-cased, with the scheme's port when it names
// none; empty when it cannot be read.
std::string origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information is not part of the origin, so two addresses that differ just in it compare as
  // equal.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  // Only a colon behind the closing bracket starts a port. "[::1]" has its last colon inside the
  // brackets and gets the scheme's port, while "[::1]:8080" keeps its own.
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!has_port) host += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + host;
}

// Runs before every request of a transfer, once connected (also after each redirect): plain http goes on only
// over a connection to this machine, when asked, and a body only to the address it was sent to first.
int check_request(void* user, char* primary_ip, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.plain_http_only_to_loopback) {
    const char* scheme = nullptr;
    transfer.curl.easy_getinfo(transfer.handle.get(), CURLINFO_SCHEME, &scheme);
    // The letter case of the scheme differs between libcurl versions. As configure allows just
    // http and https, five letters ending in "s" mean https.
    const bool https = scheme != nullptr && std::string_view(scheme).size() == 5 &&
                       (scheme[4] == 's' || scheme[4] == 'S');
    // Judges the address actually connected to, so a name passes if it led to this machine.
    // Without an address plain http is refused.
    if (!https && (primary_ip == nullptr || !is_loopback_ip(primary_ip))) {
      transfer.refused_plain_http = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (!transfer.body_origin.empty()) {
    const char* url = nullptr;
    transfer.curl.easy_getinfo(transfer.handle.get(), CURLINFO_EFFECTIVE_URL, &url);
    // A redirect to another path on the same origin passes. One from http to https on the same
    // host does not, as port 80 becomes 443 and the scheme differs.
    if (url == nullptr || origin_of(url) != transfer.body_origin) {
      transfer.refused_redirect = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

// A transfer ready to run: libcurl loaded and a handle made, with the request's options set.
Result<std::unique_ptr<Transfer>> start(const Request& request) {
  auto curl = libcurl();
  if (!curl) return fail(curl.error());
  // On the heap so that the error buffer and the callback's pointer stay valid when the result is
  // handed on.
  auto transfer = std::make_unique<Transfer>(**curl);
  if (!transfer->handle) return fail("Failed to start an HTTP request");
  transfer->configure(request);
  transfer->plain_http_only_to_loopback = request.plain_http_only_to_loopback;
  if (!request.body.empty()) transfer->body_origin = origin_of(request.url);
  // The check is installed only for requests that need it, so others still work with a libcurl
  // that lacks this option. Where it is needed and cannot be set, the request is not sent.
  if ((request.plain_http_only_to_loopback || !request.body.empty()) &&
      (transfer->curl.easy_setopt(transfer->handle.get(), CURLOPT_PREREQFUNCTION, check_request) != CURLE_OK ||
       transfer->curl.easy_setopt(transfer->handle.get(), CURLOPT_PREREQDATA, transfer.get()) != CURLE_OK)) {
    return fail("This libcurl cannot check where a request goes (it needs version 7.80 or newer)");
  }
  return transfer;
}

// State shared by stream's callbacks. It points to the caller's functions and does not own them;
// both live until stream returns.
struct Streaming {
  const Transfer* transfer = nullptr;
  std::stop_token stop;
  const std::function<bool(const Head&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  // Keeps the head from being reported twice, whether deliver or stream itself reports it.
  bool head_sent = false;
  // Set by deliver alone; a stop seen by watch_stop is recognized from the token.
  bool stopped = false;
};

// Marks the head as sent before calling out, so a refusal does not lead to a second report.
// Returns the caller's wish to go on.
bool send_head(Streaming& s) {
  s.head_sent = true;
  const Curl& curl = s.transfer->curl;
  CURL* handle = s.transfer->handle.get();
  Head head;
  curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
  // libcurl reports -1 when the answer names no length; content_length is then left as it was.
  curl_off_t length = -1;
  if (curl.easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  return (*s.on_head)(head);
}

std::size_t deliver(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Streaming*>(user);
  const std::size_t bytes = size * count;
  // The order matters: a requested stop comes before any callback, and the head goes out before
  // the first piece. A false from either callback ends the transfer.
  if (s.stop.stop_requested() || (!s.head_sent && !send_head(s)) ||
      !(*s.on_body)(std::string_view(data, bytes))) {
    s.stopped = true;
    // A special value and not 0, because 0 would count as success for an empty piece.
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// libcurl calls this regularly even while no data arrives, so a stalled transfer can be stopped
// too. A nonzero answer aborts it.
int watch_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& s = *static_cast<Streaming*>(user);
  return s.stop.stop_requested() ? 1 : 0;
}

}  // namespace

// Judges the text alone, without a name lookup. An https address needs just something after the
// scheme; a plain http one must name this machine.
bool is_https_or_loopback_http(std::string_view url) {
  auto starts_with_lower = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (starts_with_lower("https://")) return url.size() > 8;
  if (!starts_with_lower("http://")) return false;
  const std::string_view rest = url.substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Both characters can make the host read differently from what stands first: in
  // "localhost@other" the host is "other".
  if (authority.find('@') != std::string_view::npos || authority.find('\\') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    // After the closing bracket the authority must end or go on with a port.
    if (close == std::string_view::npos || (close + 1 < host.size() && host[close + 1] != ':')) return false;
    // The brackets stay on, to match the "[::1]" compared below.
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string lowered(host);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "localhost" || lowered == "[::1]") return true;
  // 127.x.y.z: four decimal parts, the first 127.
  if (!lowered.starts_with("127.")) return false;
  int parts = 0;
  for (std::string_view left = lowered; !left.empty(); ++parts) {
    const std::string_view part = left.substr(0, left.find('.'));
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // Removes the part and its dot; the last part has no dot, so the length is capped by what is
    // left.
    left.remove_prefix(std::min(left.size(), part.size() + 1));
    // After "127.0.0.1." nothing is left, just as without the final dot, so the trailing dot has
    // to be tested on the whole host.
    if (left.empty() && lowered.back() == '.') return false;
  }
  return parts == 4;
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "a b/é" gives
// "a%20b%2F%C3%A9". Since "/" is escaped as well, pass single parts of an address, not a whole
// one.
std::string escape(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // As a signed char, a byte from 0x80 up could be negative and index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      escaped.push_back(c);
    } else {
      escaped += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return escaped;
}

// An HTTP error status is not a failure here: a 404 returns as a normal response with its body.
// Only a transfer that broke or grew too large fails.
Result<Response> send(const Request& request) {
  auto started = start(request);
  if (!started) return fail(started.error());
  Transfer& transfer = **started;
  const Curl& curl = transfer.curl;
  CURL* handle = transfer.handle.get();
  Sink sink{.limit = request.max_response_bytes};
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl.easy_perform(handle);
  Response response;
  // Read even after a failure, because the status tells whether an answer had begun before the
  // transfer broke.
  curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  if (sink.too_large || code != CURLE_OK) {
    // The size limit is tested first, as libcurl would describe it merely as a failed write.
    std::string why = sink.too_large ? "The response is too large" : transfer.transport_error(code);
    // A status of 0 means that no answer arrived at all.
    if (!request.keep_broken_body || response.status == 0) return fail(std::move(why));
    // The caller asked to keep a broken body, so the part received is returned together with the
    // reason it is incomplete.
    response.body_error = std::move(why);
  }
  response.body = std::move(sink.body);
  return response;
}

// The callbacks run on the calling thread, inside easy_perform. Like send it treats an HTTP error
// status as an answer, so on_head has to judge the status.
Result<void> stream(const Request& request, std::stop_token stop, const std::function<bool(const Head&)>& on_head,
                    const std::function<bool(std::string_view piece)>& on_body) {
  auto started = start(request);
  if (!started) return fail(started.error());
  Transfer& transfer = **started;
  const Curl& curl = transfer.curl;
  CURL* handle = transfer.handle.get();
  Streaming s{.transfer = &transfer, .stop = std::move(stop), .on_head = &on_head, .on_body = &on_body};
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, deliver);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &s);
  // libcurl leaves its progress callback unused by default; without this line watch_stop would not
  // run.
  curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_stop);
  curl.easy_setopt(handle, CURLOPT_XFERINFODATA, &s);
  const CURLcode code = curl.easy_perform(handle);
  if (code != CURLE_OK) {
    // deliver sets `stopped`, while an abort by watch_stop shows only in the token, so both are
    // tested. A network failure after a requested stop also reads as stopped.
    if (s.stopped || s.stop.stop_requested()) return fail("The transfer was stopped");
    return fail(transfer.transport_error(code));
  }
  // An answer without a body does not reach deliver, so its head is reported here.
  if (!s.head_sent && !send_head(s)) return fail("The transfer was stopped");
  return {};
}

namespace {

// Searched from the front by status_text, so the order serves the reader and a new code can go
// anywhere.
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

// 404 gives "404 Not Found"; a code that is not in the table, such as 306, gives "306 <unknown
// status code>".
std::string status_text(long status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace http_client
