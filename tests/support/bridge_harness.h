// The program's command path for tests: a dispatcher over a given registry, its delivering thread, and the
// loopback bridge in front of it, with the application's event sink attached to the bridge's event socket.
//
//   testkit::BridgeHarness bridge(app, lib::build_registry());
//   auto answer = bridge.call("terminal_close", R"({"workspaceId":"w","terminalId":"t"})");
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "api/commands.h"
#include "api/app_handle.h"
#include "platform/shell_bridge.h"
#include "support/bridge_client.h"

namespace testkit {

class BridgeHarness {
 public:
  // Starts everything; throws when the bridge cannot start.
  BridgeHarness(api::AppHandle app, commands::Registry registry);
  // Detaches the sink, stops the bridge, waits for running commands and ends the delivering thread.
  ~BridgeHarness();
  BridgeHarness(const BridgeHarness&) = delete;
  BridgeHarness& operator=(const BridgeHarness&) = delete;

  // POST /invoke/<command> with the token.
  bridge_client::HttpAnswer call(const std::string& command, const std::string& body = "") const;
  // The event socket's target with the token, for bridge_client::EventClient.
  std::string events_target() const { return "/events?token=" + token_; }
  // Waits up to a second for `count` pages on the event socket.
  bool wait_for_event_clients(std::size_t count) const;

  std::uint16_t port() const { return server_->port(); }
  const std::string& token() const { return token_; }
  shell_bridge::Server& server() const { return *server_; }
  commands::Dispatcher& dispatcher() const { return *dispatcher_; }
  std::thread::id delivering_thread_id() const { return delivering_id_.load(); }
  // The thread that handed the last call to the dispatcher.
  std::thread::id network_thread_id() const { return network_id_.load(); }

 private:
  api::AppHandle app_;
  std::string token_;
  commands::DeliveryQueue delivering_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::thread delivering_thread_;
  std::atomic<std::thread::id> delivering_id_;
  std::atomic<std::thread::id> network_id_;
  std::unique_ptr<shell_bridge::Server> server_;
};

}  // namespace testkit
