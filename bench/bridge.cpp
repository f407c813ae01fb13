// The loopback bridge under load: the round trip of a small command from a page, and the rate at which a burst of
// events from the event sink reaches one and ten connected pages, each beside its floor (a bare Beast WebSocket
// server with the same client). Run with --benchmark_repetitions and --benchmark_enable_random_interleaving so
// that each figure and its floor share the machine's state.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "agents/sidecar.h"
#include "bench_support.h"
#include "api/commands.h"
#include "shell/lib.h"
#include "shell/settings.h"
#include "platform/shell_bridge.h"
#include "support/bridge_client_beast.h"

namespace {

namespace beast = bridge_client::beast;
namespace http = bridge_client::http;
namespace websocket = bridge_client::websocket;
namespace net = bridge_client::net;
using tcp = bridge_client::tcp;

// The program's dispatcher and bridge with two small commands: one per run mode.
struct Backend {
  // A data folder for the state, removed after everything below; the commands here touch no file in it.
  bench_support::RemovedAtExit dir = bench_support::make_temp_dir("korvanth-bench-");
  api::AppHandle app{std::make_shared<AppState>(dir.path, storage::WorkspaceMap{}, types::AppSettings{},
                                                types::AppKeys{}),
                     std::make_shared<event_sink::WebviewEventSink>()};
  std::string token = *shell_bridge::new_token();
  commands::DeliveryQueue delivering;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  std::thread delivering_thread;
  std::unique_ptr<shell_bridge::Server> server;

  Backend() {
    commands::Registry registry;
    auto small = [](commands::Call& call) -> Result<commands::Value> {
      auto id = call.args.required<std::string>("workspaceId");
      if (!id) return fail(id.error());
      return commands::Value{{"workspaceId", *id}, {"ok", true}};
    };
    registry.add("get_git_remote", small);  // run on a worker
    registry.add("db_user_get", small, commands::RunOn::DeliveringThread);
    settings::register_commands(registry);  // get_app_settings: the real in-memory command
    dispatcher = std::make_unique<commands::Dispatcher>(std::move(registry), app, delivering);
    delivering_thread = std::thread([this] { delivering.run(); });
    shell_bridge::Options options;
    options.port = 0;
    options.token = token;
    // Production settings: the default queue bound.
    options.on_invoke = [this](std::string command, std::string body, shell_bridge::Reply reply) {
      dispatcher->invoke(std::move(command), std::move(body), std::move(reply));
    };
    server = std::move(*shell_bridge::Server::start(std::move(options)));
    app.events->attach([this](std::string_view e, const event_sink::WritePayload& w) { server->publish(e, w); });
  }

  ~Backend() {
    app.events->attach(nullptr);
    server.reset();
    dispatcher->wait_idle();
    delivering.stop();
    delivering_thread.join();
  }
};

// Calls one command over one keep-alive connection, as the page does.
void call_in_a_loop(benchmark::State& state, std::uint16_t port, const std::string& command,
                    const std::string& token) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  stream.socket().set_option(tcp::no_delay(true));
  http::request<http::string_body> req{http::verb::post, "/invoke/" + command, 11};
  req.set(http::field::host, bridge_client::host_of(port));
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"workspaceId":"9f1c2d3e-0000-4000-8000-000000000001"})";
  req.prepare_payload();
  beast::flat_buffer buffer;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    if (res.result() != http::status::ok) state.SkipWithError("command failed");
    benchmark::DoNotOptimize(res.body());
  }
  state.SetItemsProcessed(state.iterations());
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_CommandRoundTrip(benchmark::State& state, const char* command) {
  Backend backend;
  call_in_a_loop(state, backend.server->port(), command, backend.token);
}
BENCHMARK_CAPTURE(BM_CommandRoundTrip, get_app_settings, "get_app_settings")->UseRealTime();
BENCHMARK_CAPTURE(BM_CommandRoundTrip, worker_command, "get_git_remote")->UseRealTime();
BENCHMARK_CAPTURE(BM_CommandRoundTrip, delivering_thread_command, "db_user_get")->UseRealTime();

// The floor: the same client against the bare C server answering get_app_settings' whole response, header lines
// included, so that both send the same bytes.
void BM_CommandRoundTripKeepAliveFloor(benchmark::State& state) {
  std::string response;
  {
    Backend backend;
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), backend.server->port()));
    http::request<http::string_body> req{http::verb::post, "/invoke/get_app_settings", 11};
    req.set(http::field::host, bridge_client::host_of(backend.server->port()));
    req.set(http::field::authorization, "Bearer " + backend.token);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    std::ostringstream whole;
    whole << res;
    response = whole.str();
  }
  bench_support::KeepAliveFloor floor(bench_support::KeepAliveFloor::WholeResponse{response});
  call_in_a_loop(state, floor.port(), "get_app_settings", "");
  state.counters["response_bytes"] = static_cast<double>(response.size());
}
BENCHMARK(BM_CommandRoundTripKeepAliveFloor)->UseRealTime();

constexpr int kBurstEvents = 200000;

// An agent's streamed text delta, the most frequent event.
events::AppServerEvent agent_delta() {
  json_read::json message = {{"method", "item/agentMessage/delta"},
                             {"params", {{"threadId", "thr_1"}, {"itemId", "item_1"}, {"delta", "some streamed text"}}}};
  return {"ws-1", message};
}

// Reads `events` frames on every client, one thread each; answers how many clients read them all.
template <class Clients>
std::vector<std::thread> start_readers(Clients& clients, int events, std::atomic<int>& done) {
  std::vector<std::thread> readers;
  for (auto& client : clients) {
    readers.emplace_back([&client, &done, events] {
      for (int i = 0; i < events; ++i) {
        if (!client->next(std::chrono::seconds(30))) return;
      }
      ++done;
    });
  }
  return readers;
}

void report_deliveries(benchmark::State& state, int pages) {
  state.SetItemsProcessed(state.iterations() * kBurstEvents);
  state.counters["per_page_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBurstEvents, benchmark::Counter::kIsRate);
  state.counters["deliveries_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBurstEvents * pages, benchmark::Counter::kIsRate);
}

// A burst of agent-message-sized events through the program's event sink and bridge, with the production queue
// bound, each to every page, until every page has read them all. A page dropped on the way fails the run.
void BM_EventsToPages(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  Backend backend;
  std::vector<std::unique_ptr<bridge_client::EventClient>> clients;
  for (int i = 0; i < pages; ++i) {
    clients.push_back(std::make_unique<bridge_client::EventClient>(
        backend.server->port(), bridge_client::EventClient::Options{"/events?token=" + backend.token}));
  }
  while (backend.server->event_clients() < static_cast<std::size_t>(pages)) std::this_thread::yield();
  const auto event = agent_delta();
  for (auto _ : state) {
    std::atomic<int> done = 0;
    auto readers = start_readers(clients, kBurstEvents, done);
    for (int i = 0; i < kBurstEvents; ++i) backend.app.events->emit_app_server_event(event);
    for (auto& t : readers) t.join();
    if (done.load() != pages) state.SkipWithError("a page was dropped or missed events");
  }
  report_deliveries(state, pages);
}
BENCHMARK(BM_EventsToPages)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: a bare Beast WebSocket server writing the same frames, one synchronous write each, from one thread
// per page, to the same client.
void BM_EventsToPagesRawWebSocketFloor(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  std::thread accepting([&] {
    for (int i = 0; i < pages; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(acceptor.accept());
      ws->next_layer().set_option(tcp::no_delay(true));
      ws->accept();
      ws->text(true);
      sockets.push_back(std::move(ws));
    }
  });
  std::vector<std::unique_ptr<bridge_client::EventClient>> clients;
  for (int i = 0; i < pages; ++i) {
    clients.push_back(std::make_unique<bridge_client::EventClient>(port, bridge_client::EventClient::Options{"/events"}));
  }
  accepting.join();
  const std::string frame =
      fmt::format(R"({{"event":"{}","payload":{}}})", events::kAppServerEventName,
                  events::payload_text(agent_delta()));
  for (auto _ : state) {
    std::atomic<int> done = 0;
    auto readers = start_readers(clients, kBurstEvents, done);
    std::vector<std::thread> writers;
    for (auto& ws : sockets) {
      writers.emplace_back([&ws, &frame] {
        beast::error_code ec;
        for (int i = 0; i < kBurstEvents && !ec; ++i) ws->write(net::buffer(frame), ec);
      });
    }
    for (auto& t : writers) t.join();
    for (auto& t : readers) t.join();
    if (done.load() != pages) state.SkipWithError("a page missed events");
  }
  report_deliveries(state, pages);
}
BENCHMARK(BM_EventsToPagesRawWebSocketFloor)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
