// A loopback stand-in for the cloud-run service: HTTP requests are answered from routes (as StubHttpServer does),
// and WebSocket upgrades play a script per connection: refuse the handshake with a status, or accept it, send
// messages and then end the way the script says. With a certificate it speaks only TLS (https and wss).
//
//   testkit::StubRunService service;
//   service.streams({{.messages = {text(R"({"taskId":"t","type":"run.status","status":"finished"})")}}});
//   testkit::ScopedEnv env("KORVANTH_CLOUD_RUN_URL", service.url());
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/stub_http_server.h"

namespace testkit {

struct StreamMessage {
  enum class Kind { Text, Binary, Ping };
  Kind kind = Kind::Text;
  std::string data;
};
inline StreamMessage text_message(std::string data) { return {StreamMessage::Kind::Text, std::move(data)}; }

struct StreamScript {
  int refuse_status = 0;  // not 0: the handshake is answered with this HTTP status
  std::vector<StreamMessage> messages;
  enum class End {
    Close,   // a close message
    Drop,    // the connection ends without a close message
    Listen,  // keeps reading (answering pings) until the client leaves or the service ends
    Silent,  // neither reads nor writes any more until the service ends: a peer that stopped answering
  };
  End end = End::Close;
};

struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

class StubRunService {
 public:
  explicit StubRunService(std::optional<TlsIdentity> tls = std::nullopt);
  ~StubRunService();
  StubRunService(const StubRunService&) = delete;
  StubRunService& operator=(const StubRunService&) = delete;

  // "http://127.0.0.1:<port>", or "https://..." with TLS.
  std::string url() const;

  void route(const std::string& method, const std::string& path, HttpReply reply);
  // The scripts of the next stream connections, in order; the last one is played again once they run out
  // (with none at all, every stream is accepted and closed at once).
  void streams(std::vector<StreamScript> scripts);

  // Every request received, the opening requests of streams included (in arrival order).
  std::vector<HttpExchange> requests() const;
  std::size_t count(std::string_view path) const;
  // How many streams were asked for (opening requests received), and how many of them are still open.
  std::size_t stream_requests() const;
  std::size_t open_streams() const;
  // How many connections arrived, TLS handshakes that failed included.
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
