// korvanth-daemon: serves workspaces, settings, files and agent threads to remote clients over TCP.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "bin/korvanth_daemon/config.h"
#include "bin/korvanth_daemon/connection.h"
#include "bin/korvanth_daemon/events.h"
#include "bin/korvanth_daemon/state.h"
#include "agents/codex_home.h"
#include "git/program_runs.h"
#include "platform/allocator.h"
#include "platform/data_folder_lock.h"
#include "platform/process.h"
#include "core/storage.h"
#include "core/text.h"

namespace {

using namespace korvanth_daemon;
namespace asio = boost::asio;

constexpr int kArgumentError = 2;
constexpr int kFatalError = 101;

// "127.0.0.1:4732", "[::1]:4732".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

[[noreturn]] void fatal(const std::string& message) {
  std::fputs(fmt::format("korvanth-daemon: {}\n", message).c_str(), stderr);
  std::exit(kFatalError);
}

}  // namespace

int main(int argc, char** argv) {
  process::ignore_sigpipe();
  allocator::use_program_settings();

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  wipe_token_arguments(argc, argv);
  auto parsed = parse_config(args, [](const char* name) { return codex_home::env_text(name); });
  // Read once: the agent servers and the commands they run need not inherit the token.
  ::unsetenv("KORVANTH_DAEMON_TOKEN");
  ::unsetenv("DRAXLIN_DAEMON_TOKEN");
  if (!parsed) {
    std::fputs(fmt::format("{}\n\n{}\n", parsed.error(), usage()).c_str(), stderr);
    return kArgumentError;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  auto config = std::make_shared<const DaemonConfig>(std::get<DaemonConfig>(std::move(*parsed)));

  // SIGINT and SIGTERM are taken by one thread (every thread started from here on has them blocked), which
  // ends the agent servers before the daemon exits.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The main task keeps the queue for the daemon's whole life, so publishing always finds it.
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  // Held for the daemon's life: the desktop program may share this folder's stores, and two programs on them
  // would each rewrite them from their own copy.
  (void)storage::ensure_private_dir(config->data_dir);
  auto folder_lock = data_folder_lock::Lock::take(
      config->data_dir, fmt::format("korvanth-daemon (pid {}) listening on {}", ::getpid(), endpoint_text(config->listen)));
  if (!folder_lock) fatal(folder_lock.error());
  auto state = DaemonState::load(config->data_dir, queue);
  std::thread([stop_signals, state] {
    int received = 0;
    while (sigwait(&stop_signals, &received) != 0) {
    }
    state->shut_down_agents();
    git::end_all_runs();
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(config->listen.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(config->listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fatal(fmt::format("failed to bind {}: {}", endpoint_text(config->listen), ec.message()));

  std::fputs(fmt::format("korvanth-daemon listening on {} (data dir: {})\n", endpoint_text(config->listen),
                         text::path_text(config->data_dir))
                 .c_str(),
             stderr);

  auto waiting_room = std::make_shared<WaitingRoom>(kMaxUnauthenticatedConnections);
  // Refused connections being answered; beyond the room's size more are closed at once.
  auto refusing = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      // Out of descriptors, say: wait a moment rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::optional<std::uint64_t> waiting;
    if (config->token) {
      waiting = waiting_room->enter(socket.native_handle());
      if (!waiting) {
        if (refusing->fetch_add(1) >= kMaxUnauthenticatedConnections) {
          --*refusing;
          continue;  // the socket closes as it goes
        }
        try {
          std::thread([socket = std::move(socket), refusing]() mutable {
            refuse_busy(std::move(socket));
            --*refusing;
          }).detach();
        } catch (const std::system_error&) {
          --*refusing;
        }
        continue;
      }
    }
    try {
      std::thread(handle_client, std::move(socket), config, state, queue, waiting_room, waiting).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: the socket closes as it goes, and the loop goes on.
      if (waiting) waiting_room->leave(*waiting);
    }
  }
}
