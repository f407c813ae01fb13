// The command dispatcher behind the real bridge: name recognition, argument decoding and error texts, which
// thread runs which command, and events from a command to the page.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "api/commands.h"
#include "api/worker_pool.h"
#include "platform/shell_bridge.h"
#include "support/bridge_client.h"
#include "support/bridge_harness.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using commands::Call;
using commands::Value;

// The real dispatcher and bridge with test bodies registered on real command names.
class DispatchTest : public ::testing::Test {
 protected:
  // The registry has to be complete before it moves into the bridge. The check on `problems()`
  // turns a mistyped or doubled name in the fixture into a clear failure here, not a puzzling "not
  // found" in some test.
  void SetUp() override {
    app_ = {std::make_shared<AppState>(dir_.path(), storage::WorkspaceMap{}, types::AppSettings{}, types::AppKeys{}), std::make_shared<event_sink::WebviewEventSink>()};
    commands::Registry registry;
    register_bodies(registry);
    ASSERT_TRUE(registry.problems().empty());
    bridge_ = std::make_unique<testkit::BridgeHarness>(app_, std::move(registry));
  }

  // Members are destroyed in reverse order, so the counters, the mutex and the thread sets
  // declared after `bridge_` would go first. Command bodies use them through `this`, so the bridge
  // is taken down here while they still exist.
  void TearDown() override { bridge_.reset(); }

  void register_bodies(commands::Registry& registry) {
    // Echoes what it decoded.
    registry.add("list_threads", [](Call& call) -> Result<Value> {
      // Decoding follows the order of this list and gives the values back in the same order. An
      // optional argument that is absent or null arrives as an empty optional, which the body
      // writes out as null to make it visible.
      auto args = commands::decode(call.args, commands::required<std::string>("workspaceId"),
                                   commands::optional<std::string>("cursor"),
                                   commands::optional<std::uint32_t>("limit"));
      if (!args) return fail(args.error());
      auto& [workspace_id, cursor, limit] = *args;
      Value out{{"workspaceId", workspace_id}};
      out["cursor"] = cursor ? Value(*cursor) : Value(nullptr);
      out["limit"] = limit ? Value(*limit) : Value(nullptr);
      return out;
    });
    // The argument key is spelled `codex_bin`, and keys are matched literally. A call with
    // "codexBin" leaves it empty, and the argument test checks both spellings.
    registry.add("add_workspace", [](Call& call) -> Result<Value> {
      auto args = commands::decode(call.args, commands::required<std::string>("path"),
                                   commands::optional<std::string>("codex_bin"));
      if (!args) return fail(args.error());
      auto& [path, codex_bin] = *args;
      return Value{{"path", path}, {"codexBin", codex_bin ? Value(*codex_bin) : Value(nullptr)}};
    });
    // `commands::body` decodes the listed parameters and hands them to the function as typed
    // values. When decoding fails, the caller gets the error text instead of this echo.
    registry.add("update_app_settings", commands::body([](Call&, const types::AppSettings& settings) {
                   return json_read::to_json(settings);
                 }, commands::required<types::AppSettings>("settings")));
    // One parameter of each kind, echoed: a list of texts, any JSON value, free text.
    registry.add("remember_approval_rule", commands::body([](Call&, const std::vector<std::string>& command) {
                   return Value(command);
                 }, commands::required<std::vector<std::string>>("command")));
    registry.add("start_review", commands::body([](Call&, const json_read::json& target) {
                   return Value(target);
                 }, commands::required<json_read::json>("target")));
    // `free_text()` lifts the ban on NUL bytes for this one argument, since terminal input may
    // contain them.
    registry.add("terminal_write", commands::body([](Call&, const std::string& data) { return Value(data); },
                                                  commands::required<std::string>("data").free_text()));
    registry.add("push_git", [](Call&) -> Result<Value> { return Value("pushed"); });
    registry.add("commit_git", [](Call&) -> Result<Value> { return fail("Nothing to commit."); });
    // Throws instead of returning a failure, to exercise the dispatcher's own handling of
    // exceptions.
    registry.add("pull_git", [](Call&) -> Result<Value> { throw std::runtime_error("boom"); });
    // Threads: each records where it ran and how many of its kind ran at once.
    auto timed = [this](bool delivering) {
      return [this, delivering](Call&) -> Result<Value> {
        // Each kind has its own pair of counters, so a task running beside a delivering-thread
        // command does not raise the other's peak.
        auto& now = delivering ? delivering_now_ : tasks_now_;
        auto& peak = delivering ? delivering_peak_ : tasks_peak_;
        // The increment returns the new value, so the count includes this call and is read in one
        // atomic step.
        int running = ++now;
        // Raises the peak to `running` without a lock. A failed exchange reloads `seen`. For
        // example, with running 2 and a peak of 1, another thread may store 3 first; `seen` then
        // becomes 3 and the loop ends without lowering the peak.
        for (int seen = peak.load(); running > seen && !peak.compare_exchange_weak(seen, running);) {
        }
        {
          // Several tasks may get here at the same moment, and a std::set must not be changed by
          // two threads at once.
          std::lock_guard lock(threads_mutex_);
          (delivering ? delivering_threads_ : task_threads_).insert(std::this_thread::get_id());
        }
        // Staying counted for 300 ms gives calls made at about the same time the chance to
        // overlap. The decrement has to come after the sleep, or the peaks would show nothing.
        std::this_thread::sleep_for(300ms);
        --now;
        return Value(nullptr);
      };
    };
    registry.add("db_user_get", timed(true), commands::RunOn::DeliveringThread);
    registry.add("db_task_list_cloud", timed(true), commands::RunOn::DeliveringThread);
    // Without a RunOn argument a command runs as a task, away from the delivering thread.
    registry.add("sync_git", timed(false));
    registry.add("stage_git_all", timed(false));
    // Inline commands: each records the thread that ran it.
    registry.add("get_app_settings", [this](Call&) -> Result<Value> {
      std::lock_guard lock(threads_mutex_);
      inline_threads_.insert(std::this_thread::get_id());
      return Value{{"theme", "dark"}};
    }, commands::RunOn::Inline);
    registry.add("app_version", [](Call&) -> Result<Value> { return fail("no version"); }, commands::RunOn::Inline);
    // Emits 200 numbered events through the call's handle and one more through the fixture's. The
    // page has to see all of them as a single ordered stream, with the app-server event last.
    registry.add("sidecar_status", [this](Call& call) -> Result<Value> {
      for (int i = 0; i < 200; ++i) call.app.events->emit("test-event", Value{{"n", i}});
      app_.events->emit_app_server_event({"ws-1", json_read::json{{"method", "codex/connected"}}});
      return Value(nullptr);
    });
  }

  // An empty body stands for a call without arguments. For a command with required arguments it is
  // reported as a missing key, not as malformed JSON.
  bridge_client::HttpAnswer call(const std::string& command, const std::string& body = "") {
    return bridge_->call(command, body);
  }

  testkit::TempDir dir_;
  api::AppHandle app_;
  std::unique_ptr<testkit::BridgeHarness> bridge_;

  // Atomic because command bodies change them on several threads at once; the thread sets below
  // are guarded by the mutex instead.
  std::atomic<int> delivering_now_ = 0, delivering_peak_ = 0, tasks_now_ = 0, tasks_peak_ = 0;
  std::mutex threads_mutex_;
  std::set<std::thread::id> delivering_threads_, task_threads_, inline_threads_;
};

// A bad registration does not throw or stop the others. Each one adds a text to `problems()` in
// the order of the calls, so the first "push_git" is accepted and the three after it are reported.
TEST(CommandRegistry, RefusesUnknownNamesAndSecondBodies) {
  commands::Registry registry;
  auto body = [](Call&) -> Result<Value> { return Value(nullptr); };
  registry.add("push_git", body);
  registry.add("push_git", body);
  registry.add("Push git", body);
  registry.add("", body);
  EXPECT_EQ(registry.problems(), (std::vector<std::string>{"a second body was registered for push_git",
                                                           "a body was registered for Push git, which is not a command name",
                                                           "a body was registered for , which is not a command name"}));
}

TEST_F(DispatchTest, NamesAreRecognisedExactly) {
  struct Case {
    std::string name;
    int status;
    std::string answer;
  };
  // The near misses differ from "push_git" by a missing letter, by case at either end, or by an
  // extra letter, so neither a prefix nor a case-blind comparison would pass. "commit_git" is
  // known, and its answer is the body's own error text, passed on unchanged with status 400.
  for (const auto& c : std::vector<Case>{
           {"push_git", 200, "\"pushed\""},
           {"push_gi", 400, "Command push_gi not found"},
           {"Push_git", 400, "Command Push_git not found"},
           {"push_giT", 400, "Command push_giT not found"},
           {"push_gix", 400, "Command push_gix not found"},
           {std::string(35, 'a'), 400, "Command " + std::string(35, 'a') + " not found"},
           {"task_supervisor_user_verification", 400, "Command task_supervisor_user_verification not found"},
           {"get_git_remote", 400, "Command get_git_remote not found"},
           {"commit_git", 400, "Nothing to commit."},
       }) {
    auto answer = call(c.name, "{}");
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
  }
}

// Only the first error is reported, in the order the body lists its arguments. In {"limit":"ten"}
// both arguments are wrong, yet the answer names `workspaceId`, because that one is decoded first.
TEST_F(DispatchTest, ArgumentsAreDecodedInOrderWithExactErrorTexts) {
  struct Case {
    std::string command, body, answer;
    int status;
  };
  // Taken from a default-constructed value and not written out, so the expected text follows when
  // a setting is added or a default changes.
  const std::string settings_defaults = json_read::to_compact(types::AppSettings{});
  types::AppSettings dark;
  dark.theme = "dark";
  // The matching call sends "codexBin":null, which has to be read as no value.
  dark.codex_bin = std::nullopt;
  // The expected texts are exact, including the type that was found and the one that was wanted.
  // Unknown keys such as "extra" are ignored, and a limit of -1 is refused as a value, not as a
  // type, because it is an integer outside the range of u32.
  for (const auto& c : std::vector<Case>{
           {"list_threads", R"({"workspaceId":"w1"})", R"({"workspaceId":"w1","cursor":null,"limit":null})", 200},
           {"list_threads", R"({"workspaceId":"w1","cursor":null,"limit":5,"extra":[1]})",
            R"({"workspaceId":"w1","cursor":null,"limit":5})", 200},
           {"list_threads", "",
            "invalid args `workspaceId` for command `list_threads`: command list_threads missing required key "
            "workspaceId",
            400},
           {"list_threads", R"({"limit":"ten"})",
            "invalid args `workspaceId` for command `list_threads`: command list_threads missing required key "
            "workspaceId",
            400},
           {"list_threads", R"({"workspaceId":5})",
            "invalid args `workspaceId` for command `list_threads`: invalid type: integer `5`, expected a string", 400},
           {"list_threads", R"({"workspaceId":null})",
            "invalid args `workspaceId` for command `list_threads`: invalid type: null, expected a string", 400},
           {"list_threads", R"({"workspaceId":"w1","limit":-1})",
            "invalid args `limit` for command `list_threads`: invalid value: integer `-1`, expected u32", 400},
           {"add_workspace", R"({"path":"/r","codex_bin":"/opt/codex"})", R"({"path":"/r","codexBin":"/opt/codex"})",
            200},
           {"add_workspace", R"({"path":"/r","codexBin":"/opt/codex"})", R"({"path":"/r","codexBin":null})", 200},
           {"update_app_settings", R"({"settings":{}})", settings_defaults, 200},
           {"update_app_settings", R"({"settings":{"theme":"dark","codexBin":null}})", json_read::to_compact(dark),
            200},
           {"update_app_settings", R"({"settings":{"uiScale":"big"}})",
            "invalid args `settings` for command `update_app_settings`: invalid type: string \"big\", expected f64",
            400},
       }) {
    auto answer = call(c.command, c.body);
    EXPECT_EQ(answer.status, c.status) << c.command << " " << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.command << " " << c.body;
  }
}

// A NUL byte in a text ends a path, a name or a command line early at the operating system: refused in every
// kind of argument but free text. A named argument given twice is an error, and so is a key given twice in a
// record read from an argument, while a generic map keeps the later value, as when the record is read from a
// file.
TEST_F(DispatchTest, NulBytesAndRepeatedKeysAreRefused) {
  struct Case {
    std::string command, body, answer;
    int status;
  };
  const std::string nul = "a NUL byte is not allowed here";
  for (const auto& c : std::vector<Case>{
           {"list_threads", R"({"workspaceId":"w\u0000x"})",
            "invalid args `workspaceId` for command `list_threads`: " + nul, 400},
           {"list_threads", R"({"workspaceId":"w","cursor":"c\u0000"})",
            "invalid args `cursor` for command `list_threads`: " + nul, 400},
           {"remember_approval_rule", R"({"command":["rm","-rf\u0000"]})",
            "invalid args `command` for command `remember_approval_rule`: " + nul, 400},
           {"start_review", R"({"target":{"files":["a\u0000b"]}})",
            "invalid args `target` for command `start_review`: " + nul, 400},
           {"update_app_settings", R"({"settings":{"codexBin":"/bin/codex\u0000 --evil"}})",
            "invalid args `settings` for command `update_app_settings`: " + nul, 400},
           {"terminal_write", R"({"data":"\u0000"})", R"("\u0000")", 200},
           {"list_threads", R"({"workspaceId":"a","workspaceId":"b"})",
            "invalid args for command `list_threads`: duplicate field `workspaceId`", 400},
           {"update_app_settings", R"({"settings":{"theme":"dark","theme":"light"}})",
            "invalid args `settings` for command `update_app_settings`: duplicate field `theme`", 400},
           {"start_review", R"({"target":{"a":1,"a":2}})", R"({"a":2})", 200},
       }) {
    auto answer = call(c.command, c.body);
    EXPECT_EQ(answer.status, c.status) << c.command << " " << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.command << " " << c.body;
  }
  // The map key "k" is given twice. The later, empty value replaces the earlier one whole and is
  // not merged with it, so the command "a" is gone and the list comes back empty.
  auto later = call("update_app_settings",
                    R"({"settings":{"repoBranchSetup":{"k":{"onWorktreeCreate":[{"command":"a"}]},"k":{}}}})");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(json_read::json::parse(later.body)["repoBranchSetup"], json_read::json::parse(R"({"k":{"onWorktreeCreate":[]}})"));
}

TEST_F(DispatchTest, MalformedArgumentBodiesAreRefused) {
  // In turn: an object cut short, two valid JSON values that are not objects, and a complete
  // object followed by a second one. The last shows that the parser does not stop after the first
  // value.
  for (const auto& body : {"{", "[1]", "\"text\"", "{\"workspaceId\":\"w\"} {}"}) {
    auto answer = call("list_threads", body);
    EXPECT_EQ(answer.status, 400) << body;
    // Only the start of the text is fixed; the explanation after it may vary.
    EXPECT_TRUE(answer.body.starts_with("invalid args for command `list_threads`: ")) << body << ": " << answer.body;
  }
}

TEST_F(DispatchTest, ThrowingBodyAnswersAnErrorAndTheProgramGoesOn) {
  auto answer = call("pull_git");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "Command pull_git failed: boom");
  // A later command still succeeds, so the exception ended neither the bridge nor its ability to
  // run tasks.
  EXPECT_EQ(call("push_git").status, 200);
}

TEST_F(DispatchTest, DeliveringCommandsRunOneAtATimeOnTheDeliveringThreadAndTasksOverlapElsewhere) {
  std::vector<std::thread> callers;
  // Three delivering-thread calls and three task calls. Each caller needs its own thread because a
  // call blocks until its answer arrives; made one after another, nothing could overlap and the
  // peaks would prove nothing.
  for (const char* name : {"db_user_get", "db_task_list_cloud", "db_user_get", "sync_git", "stage_git_all", "sync_git"}) {
    callers.emplace_back([this, name] { EXPECT_EQ(call(name).status, 200) << name; });
  }
  // Every body has finished once its caller has its answer, so the peaks and thread sets are final
  // after the joins.
  for (auto& t : callers) t.join();
  EXPECT_EQ(delivering_peak_.load(), 1) << "delivering-thread commands overlapped";
  EXPECT_GE(tasks_peak_.load(), 2) << "task commands waited for each other";
  std::lock_guard lock(threads_mutex_);
  const auto delivering_id = bridge_->delivering_thread_id();
  // Comparing with a set of one id checks two things at once: all three calls shared a thread, and
  // it was the delivering thread.
  EXPECT_EQ(delivering_threads_, std::set<std::thread::id>{delivering_id});
  // Three ids for three task calls, although two of them ran the same command. A task that waited
  // for an earlier one's thread would leave fewer.
  EXPECT_EQ(task_threads_.size(), 3u) << "each task runs on a thread of its own";
  for (auto id : task_threads_) {
    EXPECT_NE(id, delivering_id);
    EXPECT_NE(id, bridge_->network_thread_id());
  }
  EXPECT_NE(delivering_id, bridge_->network_thread_id());
}

// Inline commands answer on the network thread, also while the delivering thread and the workers are busy.
TEST_F(DispatchTest, InlineCommandsAnswerOnTheNetworkThreadWhileOthersRun) {
  // One caller occupies the delivering thread and one a worker. The loop below waits until both
  // bodies are counted as running, so the inline calls are made while those are asleep.
  std::vector<std::thread> busy;
  for (const char* name : {"db_user_get", "sync_git"}) {
    busy.emplace_back([this, name] { EXPECT_EQ(call(name).status, 200) << name; });
  }
  while (delivering_now_.load() == 0 || tasks_now_.load() == 0) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 3; ++i) {
    auto answer = call("get_app_settings");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"theme":"dark"})");
    // A failing inline command has to answer on the same path, with status 400 and its own text.
    auto refused = call("app_version");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "no version");
  }
  for (auto& t : busy) t.join();
  std::lock_guard lock(threads_mutex_);
  // The set holds one id after three calls, so none of the inline calls moved to a busy or a spare
  // thread.
  EXPECT_EQ(inline_threads_, std::set<std::thread::id>{bridge_->network_thread_id()});
}

TEST_F(DispatchTest, EventsEmittedByACommandReachThePageInOrder) {
  bridge_client::EventClient page(bridge_->port(), {bridge_->events_target()});
  ASSERT_TRUE(page.connected) << page.error;
  // The client seeing its connection open does not mean the bridge has registered it yet. Waiting
  // for the count makes sure the events find a listener.
  ASSERT_TRUE(bridge_->wait_for_event_clients(1));
  // The call returns after the body has emitted everything, so the loop reads frames that were
  // sent earlier and checks that none were lost or reordered.
  ASSERT_EQ(call("sidecar_status").status, 200);
  for (int i = 0; i < 200; ++i) {
    auto frame = page.next();
    ASSERT_TRUE(frame.has_value()) << "event " << i;
    ASSERT_EQ(*frame, R"({"event":"test-event","payload":{"n":)" + std::to_string(i) + "}}");
  }
  // The app-server event was emitted last and has to arrive last. Its payload wraps the agent's
  // message together with the workspace it belongs to.
  auto frame = page.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame,
            R"({"event":"app-server-event","payload":{"workspace_id":"ws-1","message":{"method":"codex/connected"}}})");
}

}  // namespace

namespace {

// More long jobs than warm workers: each waits until all have started, so a pool that queued a job behind a
// running one would never finish. Afterwards the pool still takes work and ends cleanly.
TEST(WorkerPool, LongJobsBeyondTheWarmWorkersRunAtOnce) {
  // Three times the two warm workers asked for below, so most of the jobs need a thread beyond
  // them.
  constexpr int kJobs = 6;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  // These variables stand outside the inner block because the jobs refer to them. The pool is
  // destroyed first and ends its workers while they still exist.
  int finished = 0;
  {
    commands::WorkerPool pool(2);
    // The second round shows that the pool still takes a full load after it has grown and its jobs
    // have ended.
    for (int round = 0; round < 2; ++round) {
      // Written without the lock because no job can be reading it: in the first round none is
      // posted yet, and in the second the wait below has seen all six jobs finish.
      started = 0;
      for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.post([&] {
          std::unique_lock lock(mutex);
          ++started;
          changed.notify_all();
          // The time limit keeps a queueing pool from hanging the test. With two jobs running,
          // `started` would stay at 2 until they gave up after 10 seconds, and the test's own wait
          // would run out.
          changed.wait_for(lock, 10s, [&] { return started == kJobs; });
          ++finished;
          changed.notify_all();
        }));
      }
      std::unique_lock lock(mutex);
      // `finished` is not reset between rounds, so the target is 6 after the first and 12 after
      // the second.
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return finished == kJobs * (round + 1); }));
      EXPECT_EQ(started, kJobs) << "a job waited for another to end";
    }
  }  // the pool ends its workers here
  EXPECT_EQ(finished, 2 * kJobs);
}

}  // namespace
