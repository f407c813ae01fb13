// The loopback bridge under load: the round trip of a small command from a page, and the rate at which events
// from the event sink reach one and ten connected pages.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "agents/sidecar.h"
#include "bench_support.h"
#include "shell/api/commands.h"
#include "shell/lib.h"
#include "platform/shell_bridge.h"
#include "shell/bridge_client.h"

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
  lib::AppHandle app{std::make_shared<AppState>(dir.path, storage::WorkspaceMap{}, types::AppSettings{},
                                                types::AppKeys{}),
                     std::make_shared<sidecar::KorvanthSidecar>(), std::make_shared<event_sink::WebviewEventSink>()};
  std::string token = *shell_bridge::new_token();
  commands::DeliveryQueue delivering;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  std::thread delivering_thread;
  std::unique_ptr<shell_bridge::Server> server;

  explicit Backend(std::size_t max_queued_events = 8192) {
    commands::Registry registry;
    auto small = [](commands::Call& call) -> Result<commands::Value> {
      auto id = call.args.required<std::string>("workspaceId");
      if (!id) return fail(id.error());
      return commands::Value{{"workspaceId", *id}, {"ok", true}};
    };
    registry.add("get_git_remote", small);  // started on a thread of its own
    registry.add("db_user_get", small);     // run on the delivering thread
    dispatcher = std::make_unique<commands::Dispatcher>(std::move(registry), app, delivering);
    delivering_thread = std::thread([this] { delivering.run(); });
    shell_bridge::Options options;
    options.port = 0;
    options.token = token;
    options.max_queued_events = max_queued_events;
    options.max_queued_bytes = std::size_t{1} << 30;
    options.on_invoke = [this](std::string command, std::string body, shell_bridge::Reply reply) {
      dispatcher->invoke(std::move(command), std::move(body), std::move(reply));
    };
    server = std::move(*shell_bridge::Server::start(std::move(options)));
    app.events->attach([this](std::string_view e, std::string_view p) { server->publish(e, p); });
  }

  ~Backend() {
    app.events->attach(nullptr);
    server.reset();
    dispatcher->wait_idle();
    delivering.stop();
    delivering_thread.join();
  }
};

void BM_CommandRoundTrip(benchmark::State& state, const char* command) {
  Backend backend;
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), backend.server->port()));
  stream.socket().set_option(tcp::no_delay(true));
  http::request<http::string_body> req{http::verb::post, std::string("/invoke/") + command, 11};
  req.set(http::field::host, bridge_client::host_of(backend.server->port()));
  req.set(http::field::authorization, "Bearer " + backend.token);
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"workspaceId":"9f1c2d3e-0000-4000-8000-000000000001"})";
  req.prepare_payload();
  beast::flat_buffer buffer;
  for (auto _ : state) {
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    if (res.result() != http::status::ok) state.SkipWithError("command failed");
    benchmark::DoNotOptimize(res.body());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_CommandRoundTrip, task_command, "get_git_remote")->UseRealTime();
BENCHMARK_CAPTURE(BM_CommandRoundTrip, delivering_thread_command, "db_user_get")->UseRealTime();

// Agent-message-sized events through the event sink, each to every page, until every page has read them all.
void BM_EventsToPages(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  constexpr int kEvents = 20000;
  Backend backend(std::size_t{1} << 20);
  std::vector<std::unique_ptr<bridge_client::EventClient>> clients;
  for (int i = 0; i < pages; ++i) {
    clients.push_back(std::make_unique<bridge_client::EventClient>(
        backend.server->port(), bridge_client::EventClient::Options{"/events?token=" + backend.token}));
  }
  while (backend.server->event_clients() < static_cast<std::size_t>(pages)) std::this_thread::yield();
  json_read::json message = {{"method", "item/agentMessage/delta"},
                             {"params", {{"threadId", "thr_1"}, {"itemId", "item_1"}, {"delta", "some streamed text"}}}};
  for (auto _ : state) {
    std::atomic<int> done = 0;
    std::vector<std::thread> readers;
    for (auto& client : clients) {
      readers.emplace_back([&client, &done] {
        for (int i = 0; i < kEvents; ++i) {
          if (!client->next(std::chrono::seconds(30))) return;
        }
        ++done;
      });
    }
    for (int i = 0; i < kEvents; ++i) backend.app.events->emit_app_server_event({"ws-1", message});
    for (auto& t : readers) t.join();
    if (done.load() != pages) state.SkipWithError("a page missed events");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["deliveries_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEvents * pages, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsToPages)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
