// The command dispatcher: the one way the web page reaches the backend. Each feature registers its own command
// names with their bodies and their way of running, through one registration function per module
// (docs/commands.md); the dispatcher recognises a name exactly, decodes the arguments of that command through the
// strict JSON layer, and runs the command either on the delivering thread (short local commands), on the network
// thread (reads of memory only) or on a thread of its own.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/decode_args.h"
#include "core/json_read.h"
#include "api/app_handle.h"
#include "platform/shell_bridge.h"
#include "core/result.h"

namespace commands {

using Value = json_read::ordered_json;

enum class RunOn {
  DeliveringThread,  // run to the end on the delivering thread, one at a time
  Task,              // started on a thread of its own; calls overlap freely
  Inline,            // answered at once on the network thread: reads memory only, never waits on a lock held long
};

struct CommandName {
  std::string_view name;
  RunOn run_on;
};

// A command name is lower-case ASCII letters and "_", at most this long.
inline constexpr std::size_t kLongestName = 64;

// The arguments of one call: a JSON object read by name, in parameter order. The object is the argument tree
// of the JSON layer (json_read::parse_tree), so a record read from it refuses a key given twice exactly as the
// same record read from a file does.
class Args {
 public:
  Args(std::string command, json_read::ordered_json object)
      : command_(std::move(command)), object_(std::move(object)) {}
  Args(std::string command, const json_read::json& object) : Args(std::move(command), json_read::ordered_json(object)) {}

  // A parameter that must be given; null is a value of the wrong shape unless T itself is optional.
  template <class T>
  Result<T> required(std::string_view key) const {
    const auto* member = json_read::find_member(object_, key);
    if (member == nullptr) {
      return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    auto value = json_read::read_value<T>(*member);
    if (!value) return fail(invalid(key, value.error()));
    return value;
  }

  // A parameter that may be left out; missing and null both give none.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const auto* member = json_read::find_member(object_, key);
    if (member == nullptr || member->is_null()) return std::optional<T>();
    auto value = json_read::read_value<T>(*member);
    if (!value) return fail(invalid(key, value.error()));
    return std::optional<T>(std::move(*value));
  }

  // "invalid args `key` for command `name`: detail"
  std::string invalid(std::string_view key, std::string_view detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
  }

  const std::string& command() const { return command_; }

 private:
  std::string command_;
  json_read::ordered_json object_;
};

using decode_args::decode;
using decode_args::optional;
using decode_args::Param;
using decode_args::required;

// One delivered call as a body sees it.
struct Call {
  api::AppHandle app;
  std::string window;  // label of the calling window
  Args args;
  // The argument text exactly as sent. Bodies added with add_reading_text read it themselves; their `args`
  // is then empty.
  std::string_view text;
};

// A command body: its value (null for none) or its error text.
using Body = std::function<Result<Value>(Call& call)>;

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// The answer form of a command's value: null for none, a record of the JSON layer its JSON form, anything else
// what nlohmann makes of it.
template <class T>
Value to_value(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_constructible_v<Value, V>) {
    return Value(std::forward<T>(value));
  } else {
    using json_read::to_json;  // or the record's own to_json, found by its namespace
    return to_json(value);
  }
}

// The one way to give a command its body: decode `params` in order and hand the values to
// `run(call, values...)`, or to `run(state, values...)` for a command that needs only the application state.
// `run` answers a Result (Result<void> answers null) or a plain value.
//   registry.add("get_git_status", commands::body(get_git_status, required<std::string>("workspaceId")));
template <class Run, class... P>
Body body(Run run, Param<P>... params) {
  return [run, params...](Call& call) -> Result<Value> {
    auto args = decode(call.args, params...);
    if (!args) return fail(std::move(args.error()));
    auto invoke = [&](auto&... values) {
      if constexpr (std::is_invocable_v<Run&, Call&, decltype(values)...>) {
        return run(call, values...);
      } else {
        return run(*call.app.state, values...);
      }
    };
    using Answer = decltype(std::apply(invoke, *args));
    if constexpr (std::is_void_v<Answer>) {
      std::apply(invoke, *args);
      return Value(nullptr);
    } else if constexpr (IsResult<Answer>::value) {
      auto result = std::apply(invoke, *args);
      if (!result) return fail(std::move(result.error()));
      if constexpr (std::is_void_v<typename Answer::value_type>) {
        return Value(nullptr);
      } else {
        return to_value(std::move(*result));
      }
    } else {
      return to_value(std::apply(invoke, *args));
    }
  };
}

// The commands of the program by name: each module adds its own names with their bodies through its registration
// function. The names the page may call are exactly the names registered here.
class Registry {
 public:
  // Adds the command `name` with its body, run as `run_on` says (a thread of its own unless told otherwise). A name
  // that is not a command name (see kLongestName), or a second body for one name, is a programming error: it is
  // reported by problems() and start-up refuses to run with it.
  void add(std::string_view name, Body body, RunOn run_on = RunOn::Task);
  // The same for a command whose argument may be too large for a JSON tree (image bytes): the argument text is
  // not parsed before the body runs, and the body decodes `call.text` itself.
  void add_reading_text(std::string_view name, Body body, RunOn run_on = RunOn::Task);

  const Body* find(std::string_view name) const;
  bool reads_text(std::string_view name) const;
  // Every registered command with its way of running, by name.
  std::vector<CommandName> commands() const;
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  struct Command {
    Body body;
    RunOn run_on = RunOn::Task;
    bool reads_text = false;
  };
  Command* insert(std::string_view name, Body body, RunOn run_on);

  std::map<std::string, Command, std::less<>> commands_;
  std::vector<std::string> problems_;
};

// Work for the delivering thread, run in order on whichever thread calls run().
class DeliveryQueue {
 public:
  void post(std::function<void()> job);
  // Runs posted jobs until stop(); jobs still queued then are dropped.
  void run();
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
};

class Dispatcher {
 public:
  Dispatcher(Registry registry, api::AppHandle app, DeliveryQueue& delivering);
  ~Dispatcher();  // waits for command threads still running
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The bridge's invoke handler: recognises the name on the calling thread, then hands the call to the
  // delivering thread or to a thread of its own; only a command that runs inline runs here.
  void invoke(std::string command, std::string body, shell_bridge::Reply reply);

  // Blocks until no command thread is running.
  void wait_idle();
  // The same with a limit; false when commands are still running after it.
  bool wait_idle_for(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::string_view name;
    RunOn run_on;
    const Body* body;
    bool reads_text;  // the body decodes the argument text itself
  };
  const Entry* lookup(std::string_view name) const;
  void run(const Entry& entry, const std::string& body, shell_bridge::Reply& reply);

  Registry registry_;
  api::AppHandle app_;
  DeliveryQueue& delivering_;
  std::vector<Entry> by_length_[kLongestName + 1];

  std::mutex running_mutex_;
  std::condition_variable running_changed_;
  std::size_t running_ = 0;
};

// A value whose JSON text is written already (json_read::to_compact of a large record, which skips building the
// value): its answer is that text. Only answer_text reads it.
Value encoded(std::string json_text);

// The answer form of a value: compact JSON text.
std::string answer_text(const Value& value);

// The named arguments in a call's text: an empty text is the empty object; anything else must be one JSON
// object with no field given twice. Errors name the command.
Result<json_read::ordered_json> argument_object(std::string_view command, std::string_view body);

}  // namespace commands
