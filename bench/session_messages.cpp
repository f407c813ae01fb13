// Saving and reading back a long thread. The page saves a thread 800 ms after it last changed: the whole
// item list the first time (and after a failed save), then only the items that changed
// (db_session_messages_update). Figures beside their floors:
//   - a full save of a thread not stored yet, in process and through the bridge, against raw SQLite inserting
//     the same rows on a kept connection (BM_FullReplace, BM_FullReplaceBridge / BM_FullReplaceRawSqliteFloor), and
//     the bridge's save and that floor timed in alternating pairs (BM_FullReplaceBridgeAgainstFloor);
//   - the save after one new item, in process and through the bridge (BM_SaveOneNewItem, ..._Bridge), against
//     raw SQLite inserting that one row and a bare keep-alive HTTP server reading the same request
//     (BM_SaveOneNewItemHttpFloor, the whole thread; BM_UpdateOneNewItemHttpFloor, the one item);
//   - the same save sent as the page sends it now, the one new item only (BM_UpdateOneNewItem, ..._Bridge), and
//     through the bridge into a thread that keeps growing, timed in alternating pairs with raw SQLite appending
//     the same row (BM_UpdateOneNewItemBridgeAgainstFloor);
//     (BM_SaveOneNewItemRawSqliteFloor, BM_SaveOneNewItemHttpFloor), the program's bridge posting the same
//     body to a save that does nothing (BM_SaveOneNewItemBridgeStubBody), and what one write and fdatasync of a
//     page costs on the data folder's disk (BM_FsyncFloor; a commit with the write-ahead log syncs once), and
//     raw SQLite inserting the one row on a connection of its own, opened and closed as every db_* command does
//     (BM_SaveOneNewItemOwnConnectionFloor: the close folds the log into the file and syncs again).
// Run with --benchmark_repetitions and --benchmark_enable_random_interleaving so each figure and its floor
// share the machine's state:
//   bench_session_messages --benchmark_repetitions=5 --benchmark_enable_random_interleaving
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "agents/sidecar.h"
#include "bench_support.h"
#include "core/json_read.h"
#include "db/schema.h"
#include "db/time.h"
#include "platform/shell_bridge.h"
#include "sessions/db_commands.h"
#include "api/commands.h"
#include "api/event_sink.h"
#include "api/state.h"
#include "support/bridge_client_beast.h"

namespace {

namespace fs = std::filesystem;
namespace beast = bridge_client::beast;
namespace http = bridge_client::http;
namespace net = bridge_client::net;
using tcp = bridge_client::tcp;

// A data directory that lives as long as the benchmark program.
const fs::path& data_dir() {
  static const bench_support::RemovedAtExit dir = bench_support::make_temp_dir("korvanth-bench-");
  return dir.path;
}

fs::path db_path() { return data_dir() / "korvanth.db"; }

// The page's form of a thread: `count` items of about 1 KB each, as user and assistant messages, in the
// page's key order (JSON.stringify keeps insertion order).
nlohmann::ordered_json thread_item(std::int64_t i) {
  static const std::string text(900, 'x');
  std::string id = "item-" + std::to_string(i);
  nlohmann::ordered_json thread_item = {
      {"id", id}, {"kind", "message"}, {"role", i % 2 == 0 ? "user" : "assistant"}, {"text", text}};
  return {{"sortIndex", i}, {"itemId", id}, {"kind", "message"}, {"payloadJson", thread_item}};
}

std::string thread_items(std::int64_t count) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (std::int64_t i = 0; i < count; ++i) items.push_back(thread_item(i));
  return items.dump();
}

// The argument text of a save as the page posts it: the item list travels as one JSON text.
std::string save_body(const std::string& session_id, const std::string& items) {
  nlohmann::ordered_json args = {{"sessionId", session_id}, {"itemsJson", items}};
  return args.dump();
}

void must(const Result<nlohmann::json>& result, benchmark::State& state) {
  if (!result) state.SkipWithError(result.error().c_str());
}

void clear_session(const std::string& session_id) {
  auto conn = db::Connection::open(db_path());
  if (conn) (void)conn->execute("DELETE FROM session_messages WHERE session_id = ?1", session_id);
}

void BM_FullReplace(benchmark::State& state) {
  std::string session_id = "full-" + std::to_string(state.range(0));
  std::string items = thread_items(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    clear_session(session_id);
    state.ResumeTiming();
    must(db_commands::db_session_messages_replace(db_path(), session_id, items), state);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The rows a save of `items` stores, for the raw floors: the envelope holds the payload's JSON text.
struct Row {
  std::string role, content, created_at, full_message;
};
// `first` is the sort index of the first item.
std::vector<Row> stored_rows(const std::string& items, std::int64_t first = 0) {
  std::vector<Row> rows;
  auto parsed = db_commands::parse_items_json(items);
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto fields = db_commands::parse_item_fields((*parsed)[i]);
    const std::string payload = json_read::compact((*parsed)[i]["payloadJson"]);
    rows.push_back({fields->role, db_commands::content_preview(payload),
                    db::time::utc_display_timestamp_plus_seconds(first + static_cast<std::int64_t>(i)),
                    R"({"itemId":")" + fields->item_id + R"(","kind":"message","payloadJson":)" + payload + "}"});
  }
  return rows;
}

// Raw SQLite on a kept connection: one transaction, one prepared insert, texts bound without a copy.
void raw_insert(sqlite3* db, const std::string& session_id, const std::vector<Row>& rows, std::size_t first) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO session_messages (session_id, role, content, created_at, full_message) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &insert, nullptr);
  for (std::size_t i = first; i < rows.size(); ++i) {
    const Row& row = rows[i];
    sqlite3_bind_text(insert, 1, session_id.data(), static_cast<int>(session_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, row.role.data(), static_cast<int>(row.role.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, row.content.data(), static_cast<int>(row.content.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, row.created_at.data(), static_cast<int>(row.created_at.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, row.full_message.data(), static_cast<int>(row.full_message.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

sqlite3* open_raw(const fs::path& path = db_path()) {
  (void)db::schema::init_file(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, db::kBusyTimeoutMs);
  return db;
}

void BM_FullReplaceRawSqliteFloor(benchmark::State& state) {
  std::string session_id = "raw-" + std::to_string(state.range(0));
  const std::vector<Row> rows = stored_rows(thread_items(state.range(0)));
  sqlite3* db = open_raw();
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, ("DELETE FROM session_messages WHERE session_id = '" + session_id + "'").c_str(), nullptr,
                 nullptr, nullptr);
    state.ResumeTiming();
    raw_insert(db, session_id, rows, 0);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One save of `count` items stored, then the save that adds the next item; the stored thread is set back
// between iterations, outside the timing.
void BM_SaveOneNewItem(benchmark::State& state) {
  std::string session_id = "one-" + std::to_string(state.range(0));
  std::string before = thread_items(state.range(0));
  std::string after = thread_items(state.range(0) + 1);
  must(db_commands::db_session_messages_replace(db_path(), session_id, before), state);
  for (auto _ : state) {
    must(db_commands::db_session_messages_replace(db_path(), session_id, after), state);
    state.PauseTiming();
    must(db_commands::db_session_messages_replace(db_path(), session_id, before), state);
    state.ResumeTiming();
  }
}

// The argument text of an update that adds the item after `count` stored ones.
std::string update_body(const std::string& session_id, std::int64_t count) {
  nlohmann::ordered_json args = {{"sessionId", session_id},
                                 {"itemsJson", nlohmann::ordered_json::array({thread_item(count)}).dump()},
                                 {"count", count + 1},
                                 {"storedCount", count}};
  return args.dump();
}

void BM_UpdateOneNewItem(benchmark::State& state) {
  std::string session_id = "update-" + std::to_string(state.range(0));
  const std::string before = thread_items(state.range(0));
  const auto args = nlohmann::json::parse(update_body(session_id, state.range(0)));
  const std::string added = args["itemsJson"];
  const auto count = static_cast<std::uint32_t>(state.range(0));
  must(db_commands::db_session_messages_replace(db_path(), session_id, before), state);
  for (auto _ : state) {
    must(db_commands::db_session_messages_update(db_path(), session_id, added, count + 1, count), state);
    state.PauseTiming();
    must(db_commands::db_session_messages_replace(db_path(), session_id, before), state);
    state.ResumeTiming();
  }
}

void BM_SaveOneNewItemRawSqliteFloor(benchmark::State& state) {
  std::string session_id = "raw-one-" + std::to_string(state.range(0));
  const std::vector<Row> rows = stored_rows(thread_items(state.range(0) + 1));
  sqlite3* db = open_raw();
  const std::size_t last = rows.size() - 1;
  raw_insert(db, session_id, std::vector<Row>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(last)), 0);
  const std::string remove = "DELETE FROM session_messages WHERE session_id = '" + session_id +
                             "' AND created_at = '" + rows[last].created_at + "'";
  for (auto _ : state) {
    raw_insert(db, session_id, rows, last);
    state.PauseTiming();
    sqlite3_exec(db, remove.c_str(), nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  sqlite3_close(db);
}

// The one row inserted as every db_* command writes: on a connection opened for the call and closed after it
// (closing the last connection folds the write-ahead log into the file, which syncs the disk again).
void BM_SaveOneNewItemOwnConnectionFloor(benchmark::State& state) {
  std::string session_id = "raw-own-" + std::to_string(state.range(0));
  const std::vector<Row> rows = stored_rows(thread_items(state.range(0) + 1));
  const std::size_t last = rows.size() - 1;
  sqlite3* kept = open_raw();
  raw_insert(kept, session_id, std::vector<Row>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(last)), 0);
  sqlite3_close(kept);
  const std::string remove = "DELETE FROM session_messages WHERE session_id = '" + session_id +
                             "' AND created_at = '" + rows[last].created_at + "'";
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path().c_str(), &db);
    sqlite3_busy_timeout(db, db::kBusyTimeoutMs);
    raw_insert(db, session_id, rows, last);
    sqlite3_close(db);
    state.PauseTiming();
    sqlite3_open(db_path().c_str(), &db);
    sqlite3_exec(db, remove.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    state.ResumeTiming();
  }
}

void BM_FsyncFloor(benchmark::State& state) {
  const fs::path file = data_dir() / "fsync-floor";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  const std::string page(4096, 'x');
  for (auto _ : state) {
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
    }
  }
  ::close(fd);
}

// The program's dispatcher and bridge with the real session commands, on the benchmark's data folder.
struct Backend {
  api::AppHandle app{std::make_shared<AppState>(data_dir(), storage::WorkspaceMap{}, types::AppSettings{},
                                                types::AppKeys{}),
                     std::make_shared<event_sink::WebviewEventSink>()};
  std::string token = *shell_bridge::new_token();
  commands::DeliveryQueue delivering;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  std::thread delivering_thread;
  std::unique_ptr<shell_bridge::Server> server;

  // With `stub_save`, the save command's body does nothing: what the bridge and dispatcher cost for its body.
  explicit Backend(bool stub_save = false) {
    commands::Registry registry;
    if (stub_save) {
      registry.add_reading_text("db_session_messages_replace",
                                [](commands::Call&) -> Result<commands::Value> { return commands::Value(nullptr); },
                                commands::RunOn::DeliveringThread);
    } else {
      db_commands::register_commands(registry);
    }
    dispatcher = std::make_unique<commands::Dispatcher>(std::move(registry), app, delivering);
    delivering_thread = std::thread([this] { delivering.run(); });
    shell_bridge::Options options;  // production settings
    options.port = 0;
    options.token = token;
    options.on_invoke = [this](std::string command, std::string body, shell_bridge::Reply reply) {
      dispatcher->invoke(std::move(command), std::move(body), std::move(reply));
    };
    server = std::move(*shell_bridge::Server::start(std::move(options)));
  }
  // Returns once the delivering thread has finished what was posted to it before.
  void drain() {
    std::promise<void> drained;
    delivering.post([&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
  ~Backend() {
    server.reset();
    dispatcher->wait_idle();
    delivering.stop();
    delivering_thread.join();
  }
};

// A keep-alive connection posting commands as the page does.
class Poster {
 public:
  Poster(std::uint16_t port, std::string token) : stream_(io_), port_(port), token_(std::move(token)) {
    stream_.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  // The request of `command` with `body` as it goes on the wire, made once for a benchmark that sends it often: the
  // page's own work of writing its request is not the program's.
  std::string request_bytes(const std::string& command, const std::string& body) const {
    std::string bytes = fmt::format(
        "POST /invoke/{} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n",
        command, bridge_client::host_of(port_), token_, body.size());
    bytes += body;
    return bytes;
  }
  // Sends a request made by request_bytes and reads the answer; true for 200.
  bool post_bytes(const std::string& bytes) {
    net::write(stream_.socket(), net::buffer(bytes));
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    return res.result() == http::status::ok;
  }
  bool post(const std::string& command, const std::string& body) {
    http::request<http::string_body> req{http::verb::post, "/invoke/" + command, 11};
    req.set(http::field::host, bridge_client::host_of(port_));
    if (!token_.empty()) req.set(http::field::authorization, "Bearer " + token_);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    return res.result() == http::status::ok;
  }

 private:
  net::io_context io_;
  beast::tcp_stream stream_;
  std::uint16_t port_;
  std::string token_;
  beast::flat_buffer buffer_;
};

// Times `command` with `body` through the bridge against a stored thread of state.range(0) items, put back
// untimed after each run.
void time_one_new_item_bridge(benchmark::State& state, const std::string& session_id, const char* command,
                              const std::string& body) {
  Backend backend;
  Poster poster(backend.server->port(), backend.token);
  const std::string before = save_body(session_id, thread_items(state.range(0)));
  if (!poster.post("db_session_messages_replace", before)) state.SkipWithError("save failed");
  for (auto _ : state) {
    if (!poster.post(command, body)) state.SkipWithError("write failed");
    state.PauseTiming();
    if (!poster.post("db_session_messages_replace", before)) state.SkipWithError("save failed");
    // The delivering thread frees the large body after it has answered: that belongs to the untimed put-back.
    backend.drain();
    state.ResumeTiming();
  }
}

void BM_SaveOneNewItemBridge(benchmark::State& state) {
  const std::string session_id = "bridge-one-" + std::to_string(state.range(0));
  time_one_new_item_bridge(state, session_id, "db_session_messages_replace",
                           save_body(session_id, thread_items(state.range(0) + 1)));
}

void BM_UpdateOneNewItemBridge(benchmark::State& state) {
  const std::string session_id = "bridge-update-" + std::to_string(state.range(0));
  time_one_new_item_bridge(state, session_id, "db_session_messages_update", update_body(session_id, state.range(0)));
}

// A full save of a thread not stored yet through the bridge, as the page posts it, against
// BM_FullReplaceRawSqliteFloor.
void BM_FullReplaceBridge(benchmark::State& state) {
  const std::string session_id = "bridge-full-" + std::to_string(state.range(0));
  Backend backend;
  Poster poster(backend.server->port(), backend.token);
  const std::string body = save_body(session_id, thread_items(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    clear_session(session_id);
    backend.drain();
    state.ResumeTiming();
    if (!poster.post("db_session_messages_replace", body)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A full save of a thread not stored yet through the bridge, as the page posts it, and raw SQLite inserting the same
// rows on a kept connection (BM_FullReplaceRawSqliteFloor's work), timed in pairs, the next pair the other way round,
// so that both see the same machine.
void BM_FullReplaceBridgeAgainstFloor(benchmark::State& state) {
  const std::string session_id = "pair-bridge-" + std::to_string(state.range(0));
  const std::string floor_session_id = "pair-raw-" + std::to_string(state.range(0));
  Backend backend;
  Poster poster(backend.server->port(), backend.token);
  const std::string items = thread_items(state.range(0));
  const std::string request = poster.request_bytes("db_session_messages_replace", save_body(session_id, items));
  const std::vector<Row> rows = stored_rows(items);
  sqlite3* db = open_raw();
  const std::string clear_floor = "DELETE FROM session_messages WHERE session_id = '" + floor_session_id + "'";
  bench_support::AlternatingPair pair(state);
  for (auto _ : state) {
    clear_session(session_id);
    sqlite3_exec(db, clear_floor.c_str(), nullptr, nullptr, nullptr);
    backend.drain();
    pair.run([&] { if (!poster.post_bytes(request)) state.SkipWithError("save failed"); },
             [&] { raw_insert(db, floor_session_id, rows, 0); });
  }
  sqlite3_close(db);
}

// A thread of state.range(0) items growing by one item a save, as while an agent streams: the bridge's update
// that adds the next item, and raw SQLite inserting that item's row on a kept connection into a thread of its
// own in a database file of its own (so that neither's commits make the other's connection read afresh), timed
// in pairs, the next pair the other way round.
void BM_UpdateOneNewItemBridgeAgainstFloor(benchmark::State& state) {
  static int run = 0;
  const std::string session_id = "pair-update-" + std::to_string(++run);
  const std::int64_t stored = state.range(0);
  Backend backend;
  Poster poster(backend.server->port(), backend.token);
  const std::string items = thread_items(stored);
  if (!poster.post("db_session_messages_replace", save_body(session_id, items))) state.SkipWithError("save failed");
  sqlite3* db = open_raw(data_dir() / ("floor-" + session_id + ".db"));
  raw_insert(db, session_id, stored_rows(items), 0);
  backend.drain();
  bench_support::AlternatingPair pair(state);
  std::int64_t count = stored;
  for (auto _ : state) {
    const std::string request =
        poster.request_bytes("db_session_messages_update", update_body(session_id, count));
    const std::vector<Row> row =
        stored_rows(nlohmann::ordered_json::array({thread_item(count)}).dump(), count);
    pair.run([&] { if (!poster.post_bytes(request)) state.SkipWithError("update failed"); },
             [&] { raw_insert(db, session_id, row, 0); });
    ++count;
  }
  sqlite3_close(db);
}

void BM_UpdateOneNewItemHttpFloor(benchmark::State& state) {
  bench_support::KeepAliveFloor floor("null");
  Poster poster(floor.port(), "");
  const std::string added = update_body("floor", state.range(0));
  for (auto _ : state) {
    if (!poster.post("db_session_messages_update", added)) state.SkipWithError("post failed");
  }
}

// The same post through the program's bridge to a save body that does nothing.
void BM_SaveOneNewItemBridgeStubBody(benchmark::State& state) {
  Backend backend(true);
  Poster poster(backend.server->port(), backend.token);
  const std::string after = save_body("stub", thread_items(state.range(0) + 1));
  for (auto _ : state) {
    if (!poster.post("db_session_messages_replace", after)) state.SkipWithError("post failed");
  }
}

void BM_SaveOneNewItemHttpFloor(benchmark::State& state) {
  bench_support::KeepAliveFloor floor("null");
  Poster poster(floor.port(), "");
  const std::string after = save_body("floor", thread_items(state.range(0) + 1));
  for (auto _ : state) {
    if (!poster.post("db_session_messages_replace", after)) state.SkipWithError("post failed");
  }
}

void BM_ReadThread(benchmark::State& state) {
  std::string session_id = "read-" + std::to_string(state.range(0));
  must(db_commands::db_session_messages_replace(db_path(), session_id, thread_items(state.range(0))), state);
  for (auto _ : state) {
    auto entries = db_commands::db_session_messages(db_path(), session_id);
    must(entries, state);
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_FullReplace)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullReplaceBridge)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullReplaceBridgeAgainstFloor)->Arg(5000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FullReplaceRawSqliteFloor)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveOneNewItem)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveOneNewItemRawSqliteFloor)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveOneNewItemOwnConnectionFloor)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FsyncFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveOneNewItemBridge)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveOneNewItemBridgeStubBody)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveOneNewItemHttpFloor)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateOneNewItem)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateOneNewItemBridge)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateOneNewItemBridgeAgainstFloor)->Arg(5000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UpdateOneNewItemHttpFloor)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadThread)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
