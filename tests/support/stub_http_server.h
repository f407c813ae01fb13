// A loopback stand-in for a remote HTTP service (the product web API, GitHub's token endpoint): it answers each
// request from its routes, one thread per connection so that concurrent callers really overlap, and records every
// request it received.
//
//   testkit::StubHttpServer api;
//   api.route("POST", "/auth", {.status = 200, .body = R"({"accessToken":"a",...})"});
//   testkit::ScopedEnv env("KORVANTH_API_URL", api.url());
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testkit {

struct HttpExchange {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering
  std::string location;                // a Location header (a redirect) when not empty
};

class StubHttpServer {
 public:
  // Answers a request; the default answers from the routes.
  using Handler = std::function<HttpReply(const HttpExchange&)>;

  StubHttpServer();
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  // The answer to `method` on `path` (the target without its query); requests without a route get 404.
  void route(const std::string& method, const std::string& path, HttpReply reply);
  // Answers every request through `handler` instead of the routes.
  void handle(Handler handler);

  std::vector<HttpExchange> requests() const;
  // How many requests arrived for `path`.
  std::size_t count(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace testkit
