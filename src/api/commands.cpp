#include "api/commands.h"
#include "api/worker_pool.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace commands {

// The call's arguments: an empty body is the empty object; anything else must be one JSON object.
Result<json_read::ordered_json> argument_object(std::string_view command, std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json_read::ordered_json::object();
  auto parsed = json_read::parse_tree(body);
  if (!parsed) return fail(fmt::format("invalid args for command `{}`: {}", command, parsed.error()));
  if (!parsed->is_object()) {
    return fail(fmt::format("invalid args for command `{}`: expected an object of named arguments", command));
  }
  // The named arguments are a record's fields: one of them given twice is an error.
  if (auto twice = json_read::repeated_key(*parsed)) {
    return fail(fmt::format("invalid args for command `{}`: duplicate field `{}`", command, *twice));
  }
  return std::move(*parsed);
}

namespace {

// The subtype that marks a binary value as JSON text written already; no command answers binary values otherwise.
constexpr std::uint64_t kEncodedJson = 0x4a53;

}  // namespace

Value encoded(std::string json_text) {
  return Value::binary(Value::binary_t::container_type(json_text.begin(), json_text.end()), kEncodedJson);
}

std::string answer_text(const Value& value) {
  if (value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kEncodedJson) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  return json_read::compact(value);
}

// ---- Registry ----

namespace {

bool is_command_name(std::string_view name) {
  return !name.empty() && name.size() <= kLongestName &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
}

}  // namespace

Registry::Command* Registry::insert(std::string_view name, Body body, RunOn run_on) {
  if (!is_command_name(name)) {
    problems_.push_back(fmt::format("a body was registered for {}, which is not a command name", name));
    return nullptr;
  }
  auto [it, inserted] = commands_.emplace(std::string(name), Command{std::move(body), run_on});
  if (!inserted) {
    problems_.push_back(fmt::format("a second body was registered for {}", name));
    return nullptr;
  }
  return &it->second;
}

void Registry::add(std::string_view name, Body body, RunOn run_on) { insert(name, std::move(body), run_on); }

void Registry::add_reading_text(std::string_view name, Body body, RunOn run_on) {
  if (auto* command = insert(name, std::move(body), run_on)) command->reads_text = true;
}

const Body* Registry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second.body;
}

bool Registry::reads_text(std::string_view name) const {
  auto it = commands_.find(name);
  return it != commands_.end() && it->second.reads_text;
}

std::vector<CommandName> Registry::commands() const {
  std::vector<CommandName> all;
  all.reserve(commands_.size());
  for (const auto& [name, command] : commands_) all.push_back({name, command.run_on});
  return all;
}

// ---- DeliveryQueue ----

void DeliveryQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void DeliveryQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
    if (stopped_) {
      jobs_.clear();
      return;
    }
    run_first_job(lock, jobs_);
  }
}

void DeliveryQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  ready_.notify_all();
}

// ---- Dispatcher ----

namespace {

// The workers of every dispatcher: warm threads shared by the program's command calls.
WorkerPool& command_workers() {
  static WorkerPool workers(8);
  return workers;
}

}  // namespace


Dispatcher::Dispatcher(Registry registry, api::AppHandle app, DeliveryQueue& delivering)
    : registry_(std::move(registry)), app_(std::move(app)), delivering_(delivering) {
  // The names point into the registry, which the dispatcher owns.
  for (const auto& command : registry_.commands()) {
    by_length_[command.name.size()].push_back(
        {command.name, command.run_on, registry_.find(command.name), registry_.reads_text(command.name)});
  }
}

Dispatcher::~Dispatcher() { wait_idle(); }

// One length test, then exact comparisons against the few names of that length.
const Dispatcher::Entry* Dispatcher::lookup(std::string_view name) const {
  if (name.empty() || name.size() > kLongestName) return nullptr;
  for (const Entry& entry : by_length_[name.size()]) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

namespace {

// Hands freed memory back to the system once the commands have been quiet for a moment. The parse of a body of
// many megabytes leaves the allocator's free lists that large, which it would otherwise keep for the rest of the
// run; trimming after each such command cost milliseconds every time while a thread was saved again and again.
class IdleTrim {
 public:
  void wanted() {
    {
      std::lock_guard lock(mutex_);
      last_large_ = Clock::now();
      pending_ = true;
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    changed_.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kQuiet = std::chrono::seconds(1);

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!changed_.wait(lock, stop, [this] { return pending_; })) return;
      // Wait until no large body has come for kQuiet.
      while (Clock::now() - last_large_ < kQuiet) {
        changed_.wait_until(lock, stop, last_large_ + kQuiet, [] { return false; });
        if (stop.stop_requested()) return;
      }
      pending_ = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  Clock::time_point last_large_{};
  bool pending_ = false;
  std::jthread thread_;  // started on first use; last member, so it stops before the rest goes
};

// A request body or an answer this large asks for the idle trim once it is freed: its parse (or the value it was
// written from) left that much on the allocator's free lists.
constexpr std::size_t kLargeText = std::size_t{1} << 20;

void want_idle_trim() {
  static IdleTrim trim;
  trim.wanted();
}

// Frees a request body; a large one asks for the idle trim.
void return_large_body(std::string body) {
  if (body.capacity() < kLargeText) return;
  body = std::string();
  want_idle_trim();
}

}  // namespace

void Dispatcher::invoke(std::string command, std::string body, shell_bridge::Reply reply) {
  const Entry* entry = lookup(command);
  if (entry == nullptr) return reply.error(fmt::format("Command {} not found", command));
  if (entry->run_on == RunOn::Inline) return run(*entry, body, reply);
  if (entry->run_on == RunOn::DeliveringThread) {
    delivering_.post([this, entry, body = std::move(body), reply]() mutable {
      run(*entry, body, reply);
      reply = shell_bridge::Reply(nullptr);
      return_large_body(std::move(body));
    });
    return;
  }
  {
    std::lock_guard lock(running_mutex_);
    ++running_;
  }
  auto finished = [this] {
    // Notified under the lock: a waiter may destroy the dispatcher as soon as it sees zero.
    std::lock_guard lock(running_mutex_);
    --running_;
    running_changed_.notify_all();
  };
  const bool started = command_workers().post([this, entry, body = std::move(body), reply, finished]() mutable {
    run(*entry, body, reply);
    reply = shell_bridge::Reply(nullptr);
    return_large_body(std::move(body));
    finished();
  });
  if (!started) {
    finished();
    reply.error(fmt::format("Failed to start command {}: no thread could be started", command));
  }
}

void Dispatcher::run(const Entry& entry, const std::string& body, shell_bridge::Reply& reply) {
  std::string command(entry.name);
  json_read::ordered_json object = json_read::ordered_json::object();
  if (!entry.reads_text) {
    auto parsed = argument_object(command, body);
    if (!parsed) return reply.error(std::move(parsed.error()));
    object = std::move(*parsed);
  }
  Call call{app_, "main", Args(command, std::move(object)), body};
  try {
    auto result = (*entry.body)(call);
    if (!result) return reply.error(std::move(result.error()));
    std::string answer = answer_text(*result);
    // A large answer (a long thread read back) was built from a value of many small blocks, freed on return.
    if (answer.size() >= kLargeText) want_idle_trim();
    reply.ok(std::move(answer));
  } catch (const std::exception& e) {
    // Bodies answer errors as values; a throwing library call that slipped through must not end the program.
    reply.error(fmt::format("Command {} failed: {}", command, e.what()));
  }
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(running_mutex_);
  running_changed_.wait(lock, [this] { return running_ == 0; });
}

bool Dispatcher::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(running_mutex_);
  return running_changed_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace commands
