/*
 * Puts a dispatcher behind a real loopback bridge inside the test process. A call goes over HTTP
 * to on_invoke on the server's side, which hands it to the dispatcher, while delivering_ runs on a
 * thread of its own; events take the other way, from the app's sink to the server.
 */
#include "support/bridge_harness.h"

#include <chrono>
#include <stdexcept>

namespace testkit {

BridgeHarness::BridgeHarness(api::AppHandle app, commands::Registry registry)
    : app_(std::move(app)), token_(*shell_bridge::new_token()) {
  dispatcher_ = std::make_unique<commands::Dispatcher>(std::move(registry), app_, delivering_);
  // The thread writes to this local through a reference, so the constructor must not go on before
  // it is set. The id is stored first, which makes delivering_thread_id() valid once construction
  // ends.
  std::atomic<bool> started = false;
  delivering_thread_ = std::thread([this, &started] {
    delivering_id_ = std::this_thread::get_id();
    started = true;
    delivering_.run();
  });
  while (!started) std::this_thread::yield();

  shell_bridge::Options options;
  options.port = 0;
  options.token = token_;
  options.on_invoke = [this](std::string command, std::string body, shell_bridge::Reply reply) {
    network_id_ = std::this_thread::get_id();
    dispatcher_->invoke(std::move(command), std::move(body), std::move(reply));
  };
  auto server = shell_bridge::Server::start(std::move(options));
  // The destructor does not run when a constructor throws, and destroying a std::thread that is
  // still joinable ends the program, so the thread is joined here first.
  if (!server) {
    delivering_.stop();
    delivering_thread_.join();
    throw std::runtime_error("cannot start the bridge: " + server.error());
  }
  server_ = std::move(*server);
  app_.events->attach([this](std::string_view e, const event_sink::WritePayload& w) { server_->publish(e, w); });
}

BridgeHarness::~BridgeHarness() {
  // The attached function uses server_, so it is detached before the server is destroyed.
  app_.events->attach(nullptr);
  server_.reset();
  dispatcher_->wait_idle();
  delivering_.stop();
  delivering_thread_.join();
}

bridge_client::HttpAnswer BridgeHarness::call(const std::string& command, const std::string& body) const {
  return bridge_client::invoke(server_->port(), token_, command, body);
}

bool BridgeHarness::wait_for_event_clients(std::size_t count) const {
  // 100 waits of 10 ms make the one second; the count is read again afterwards for a client that
  // came during the last wait.
  for (int i = 0; i < 100 && server_->event_clients() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server_->event_clients() >= count;
}

}  // namespace testkit
