// A loopback server that answers every request with the same raw bytes and closes the connection: for answers
// that no well-behaved service sends, such as a body cut short before its announced length.
//
//   RawHttpServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ti");
//   testkit::ScopedEnv api("KORVANTH_API_URL", cut.url());
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace ghtest {

class RawHttpServer {
 public:
  explicit RawHttpServer(std::string answer);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace ghtest
