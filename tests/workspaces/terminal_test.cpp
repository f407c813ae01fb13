/*
 * Runs real shells on pseudo-terminals and checks their size, their output, how they end and how
 * much of their output is kept. A typical test opens a terminal, writes a command line to it and
 * polls a recording sink until a marker shows up, because output arrives asynchronously. Sessions
 * sit in the state's runtime, in a map guarded by a mutex and keyed "workspace:terminal", which
 * tests also read for process ids. Markers are typed with two quotes inside, as in SEQ''END: the
 * shell prints SEQEND, while the echoed command line does not contain that word.
 */
#include "workspaces/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "services_fixture.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kWorkspace = "ws-1";

struct TerminalFixture : ::testing::Test {
  TerminalFixture() : shell("SHELL", "/bin/sh") { fixture.add_main(kWorkspace, fixture.data.path()); }
  ~TerminalFixture() override {
    // Close whatever a test left open, so no shell outlives it.
    std::vector<std::string> keys;
    {
      // The keys are copied first because closing a terminal removes it from this map, which must
      // not happen during the iteration. The lock ends with the block, before the first close.
      std::lock_guard lock(terminal::runtime(state()).mutex);
      for (const auto& [key, session] : terminal::runtime(state()).terminals) keys.push_back(key);
    }
    for (const auto& key : keys) {
      // Splits at the first colon, so "ws-2:a" becomes "ws-2" and "a". This relies on workspace
      // ids without a colon.
      const auto colon = key.find(':');
      (void)terminal::terminal_close(state(), key.substr(0, colon), key.substr(colon + 1));
    }
  }

  AppState& state() { return *fixture.state; }

  Result<nlohmann::ordered_json> open(const std::string& terminal_id, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    return terminal::terminal_open(state(), sink, kWorkspace, terminal_id, cols, rows);
  }

  // Looks in kWorkspace only; a terminal of another workspace has to be fetched from the map by
  // its full key. An unregistered terminal gives -1, which is not a usable process id.
  pid_t shell_pid(const std::string& terminal_id) {
    std::lock_guard lock(terminal::runtime(state()).mutex);
    auto it = terminal::runtime(state()).terminals.find(std::string(kWorkspace) + ":" + terminal_id);
    return it == terminal::runtime(state()).terminals.end() ? -1 : it->second->pty->pid();
  }

  // Everything terminal `terminal_id` printed, once it holds `needle` (or after `limit`).
  std::string output_until(const std::string& terminal_id, const std::string& needle,
                           std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string all;
    while (std::chrono::steady_clock::now() < deadline) {
      // The text is rebuilt on each pass because the needle may be split between two events. On a
      // timeout the caller gets whatever arrived, so it has to look for the needle itself. Events
      // are matched by terminal id alone, without the workspace.
      all.clear();
      for (const auto& out : recording->terminal_outputs()) {
        if (out.terminal_id == terminal_id) all += out.data;
      }
      if (all.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    return all;
  }

  services_test::StateFixture fixture;
  testkit::ScopedEnv shell;
  // Both members point to the same object: the tests read the recorded events through this one and
  // hand the other to terminal_open.
  std::shared_ptr<testkit::RecordingSink> recording = std::make_shared<testkit::RecordingSink>();
  events::SharedEventSink sink = recording;
};

// Signal 0 delivers nothing and only checks whether the process exists. A zombie still exists, so
// this is true only once the shell has been reaped, not merely when it has exited.
bool is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(TerminalShell, ArgumentsFollowTheShellName) {
  struct Case {
    std::string program;
    std::string arg;
  };
  // The file name decides, not the folder: sh, bash and zsh get -il, with bash.exe counted as
  // bash. "bashful" shows that a matching beginning is not enough, and other names, even an empty
  // one, get -i.
  for (const auto& [program, arg] : std::initializer_list<Case>{
           {"/bin/bash", "-il"},
           {"/bin/zsh", "-il"},
           {"/usr/bin/sh", "-il"},
           {"bash.exe", "-il"},
           {"/opt/homebrew/bin/fish", "-i"},
           {"/bin/bashful", "-i"},
           {"", "-i"},
       }) {
    pty::Options options;
    options.program = program;
    terminal::configure_shell_command(options);
    EXPECT_EQ(options.args, std::vector<std::string>{arg}) << program;
  }
}

TEST(TerminalShell, PathComesFromShellVariable) {
  {
    // The fallback applies only when SHELL is unset. A variable that is set but empty is returned
    // as it is.
    testkit::ScopedEnv unset("SHELL", std::nullopt);
    EXPECT_EQ(terminal::shell_path(), "/bin/zsh");
  }
  testkit::ScopedEnv empty("SHELL", "");
  EXPECT_EQ(terminal::shell_path(), "");
}

TEST_F(TerminalFixture, ShellSeesRequestedSizeAndTerminalEnvironment) {
  // Values the terminal must replace: if the shell merely inherited the environment, it would
  // print dumb and none.
  testkit::ScopedEnv term("TERM", "dumb");
  testkit::ScopedEnv colorterm("COLORTERM", "none");
  auto opened = open("t1", 100, 30);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (nlohmann::ordered_json{{"id", "t1"}}));

  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "t1", "stty size\n"));
  // stty prints rows first, so 100 columns by 30 rows reads "30 100".
  EXPECT_NE(output_until("t1", "30 100").find("30 100"), std::string::npos);
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "t1", "echo \"T=$TERM C=$COLORTERM\"\n"));
  // The echoed command line shows $TERM unexpanded, so this text can only come from the shell's
  // own output.
  EXPECT_NE(output_until("t1", "T=xterm-256color C=truecolor").find("T=xterm-256color C=truecolor"),
            std::string::npos);

  const auto events = recording->terminal_outputs();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().workspace_id, kWorkspace);
  EXPECT_EQ(events.front().terminal_id, "t1");
}

TEST_F(TerminalFixture, SizesBelowTwoAreRaisedToTwo) {
  ASSERT_TRUE(open("small", 0, 0));
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "small", "stty size; echo SIZE''END\n"));
  // The size is printed before the marker, so once the marker is there the size must be in the
  // text as well.
  EXPECT_NE(output_until("small", "SIZEEND").find("2 2"), std::string::npos);

  ASSERT_TRUE(terminal::terminal_resize(state(), kWorkspace, "small", 120, 40));
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "small", "stty size\n"));
  EXPECT_NE(output_until("small", "40 120").find("40 120"), std::string::npos);

  ASSERT_TRUE(terminal::terminal_resize(state(), kWorkspace, "small", 1, 1));
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "small", "stty size; echo RESIZED''END\n"));
  const std::string out = output_until("small", "RESIZEDEND");
  // The output still holds the "2 2" from the opening size, so the search starts after "40 120"
  // and finds only what was printed since then. That shows that resizing raises small sizes too.
  EXPECT_NE(out.find("2 2", out.find("40 120")), std::string::npos) << out;
}

TEST_F(TerminalFixture, LargeOutputArrivesInOrderInBoundedChunks) {
  ASSERT_TRUE(open("big"));
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "big", "seq 1 5000; echo SEQ''END\n"));
  const std::string out = output_until("big", "SEQEND");

  std::string expected;
  // The terminal turns each newline from seq into CR LF, so the numbers are expected with both.
  for (int i = 1; i <= 5000; ++i) expected += std::to_string(i) + "\r\n";
  // Guards the test itself: the numbers with their line ends come to 28,893 bytes, enough to make
  // the order of the output worth checking.
  ASSERT_GT(expected.size(), 20000u);
  EXPECT_NE(out.find(expected), std::string::npos) << "sequence missing or out of order";
  for (const auto& event : recording->terminal_outputs()) {
    EXPECT_LE(event.data.size(), terminal::kReadChunkBytes);
  }
}

// Holds every terminal output back until opened, as a page that stopped reading would.
class GatedSink final : public events::EventSink {
 public:
  explicit GatedSink(std::shared_ptr<testkit::RecordingSink> inner) : inner_(std::move(inner)) {}
  void emit_app_server_event(events::AppServerEvent event) override { inner_->emit_app_server_event(std::move(event)); }
  void emit_terminal_output(const events::TerminalOutput& output) override {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before the wait begins as well as spurious wake-ups.
    opened_.wait(lock, [&] { return open_; });
    // Released before forwarding, so the inner sink is not called under this lock and open() never
    // waits for it.
    lock.unlock();
    inner_->emit_terminal_output(output);
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::shared_ptr<testkit::RecordingSink> inner_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST_F(TerminalFixture, ASinkThatFallsBehindHoldsTheShellBackAndLosesNothing) {
  auto gated = std::make_shared<GatedSink>(recording);
  // Opens the gate when the test body ends, even through a failed ASSERT. It runs before the
  // fixture's destructor, which closes the terminal and would otherwise meet an output still
  // waiting at the gate. Opening twice does no harm.
  struct OpenAtEnd {
    std::shared_ptr<GatedSink> sink;
    ~OpenAtEnd() { sink->open(); }
  } open_at_end{gated};
  ASSERT_TRUE(terminal::terminal_open(state(), gated, kWorkspace, "slow", 80, 24));
  // touch runs only after the pipeline has ended, so this file appears once the shell has handed
  // over its last byte.
  const auto done = fixture.data.path() / "printed";
  // 8 MiB is more than the output waiting to be published may hold, so the shell cannot finish printing.
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "slow",
                                       "stty -echo; head -c 8388608 /dev/zero | tr '\\0' a; touch '" + done.string() +
                                           "'; echo; echo SLOW''END\n"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(done)) << "the shell printed everything while nothing was published";

  gated->open();
  const std::string out = output_until("slow", "SLOWEND", 60s);
  ASSERT_NE(out.find("SLOWEND"), std::string::npos);
  // One unbroken run of every byte printed (the command line's echo holds a few letters too).
  const auto start = out.find(std::string(1024, 'a'));
  ASSERT_NE(start, std::string::npos);
  // 8,388,608 is 8 MiB. A lost byte makes the run shorter, and a foreign byte inside it ends it
  // early. If nothing followed the run, the search would give npos and the comparison would fail
  // too.
  EXPECT_EQ(out.find_first_not_of('a', start) - start, 8388608u);
  EXPECT_TRUE(std::filesystem::exists(done));
}

TEST_F(TerminalFixture, MultiByteCharactersSplitBetweenReadsArriveWhole) {
  ASSERT_TRUE(open("utf8"));
  // 150,000 bytes of "€" (E2 82 AC): a full 64 KiB chunk ends inside a character unless the shell's writes
  // happen to line up. The octal escapes keep the character out of the echoed command line.
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "utf8",
                                       "printf '\\342\\202\\254%.0s' $(seq 1 50000); echo; echo UTF''END\n"));
  const std::string out = output_until("utf8", "UTFEND");

  // Each character takes three bytes and 65,536 is 3 × 21,845 + 1, so a full chunk that starts on
  // a character ends one byte into another.
  std::string expected;
  for (int i = 0; i < 50000; ++i) expected += "\xE2\x82\xAC";
  EXPECT_NE(out.find(expected), std::string::npos) << "the run of characters did not arrive intact";
  EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos) << "a character was replaced by U+FFFD";
  for (const auto& event : recording->terminal_outputs()) {
    // Bytes carried over from a split character count towards the limit like the others.
    EXPECT_LE(event.data.size(), terminal::kReadChunkBytes);
  }
}

TEST_F(TerminalFixture, OpeningAnOpenKeyKeepsTheFirstShellAndItsSize) {
  ASSERT_TRUE(open("same", 100, 30));
  const pid_t first = shell_pid("same");
  // The second open succeeds with the same id, but its 50 by 10 is ignored: the shell still
  // reports the first size below.
  auto again = open("same", 50, 10);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (nlohmann::ordered_json{{"id", "same"}}));
  EXPECT_EQ(shell_pid("same"), first);
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "same", "stty size\n"));
  EXPECT_NE(output_until("same", "30 100").find("30 100"), std::string::npos);
}

TEST_F(TerminalFixture, ConcurrentOpensOfOneKeyLeaveOneShell) {
  std::vector<std::future<Result<nlohmann::ordered_json>>> opens;
  // launch::async forces real threads, so the opens can overlap. A future from std::async waits
  // for its thread when destroyed, so none of them outlives the fixture even if an ASSERT returns
  // early.
  for (int i = 0; i < 4; ++i) opens.push_back(std::async(std::launch::async, [&] { return open("race"); }));
  for (auto& each : opens) {
    auto result = each.get();
    // An open that loses the race must still report success with the same id, as an open of an
    // existing terminal does.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (nlohmann::ordered_json{{"id", "race"}}));
  }
  std::lock_guard lock(terminal::runtime(state()).mutex);
  EXPECT_EQ(terminal::runtime(state()).terminals.size(), 1u);
}

TEST_F(TerminalFixture, CloseEndsTheShellAndForgetsTheTerminal) {
  ASSERT_TRUE(open("c"));
  const pid_t pid = shell_pid("c");
  ASSERT_GT(pid, 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(terminal::terminal_close(state(), kWorkspace, "c"));
  // An ordinary shell must end promptly on closing. The process is then checked without any
  // waiting, so it must already be reaped when terminal_close returns.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_TRUE(is_gone(pid));

  EXPECT_EQ(terminal::terminal_write(state(), kWorkspace, "c", "x").error(), "Terminal session not found");
  EXPECT_EQ(terminal::terminal_resize(state(), kWorkspace, "c", 80, 24).error(), "Terminal session not found");
  EXPECT_EQ(terminal::terminal_close(state(), kWorkspace, "c").error(), "Terminal session not found");

  ASSERT_TRUE(open("c"));
  // The key is free again after closing, so opening it starts another process and does not bring
  // the old session back.
  EXPECT_NE(shell_pid("c"), pid);
}

TEST_F(TerminalFixture, CloseKillsAShellThatIgnoresHangUp) {
  ASSERT_TRUE(open("stubborn"));
  const pid_t pid = shell_pid("stubborn");
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "stubborn", "trap '' HUP; echo TRAP''SET\n"));
  // Waits until the trap is in place. Closing earlier could end the shell by the hang-up alone,
  // and the test would prove nothing about one that ignores it.
  ASSERT_NE(output_until("stubborn", "TRAPSET").find("TRAPSET"), std::string::npos);
  ASSERT_TRUE(terminal::terminal_close(state(), kWorkspace, "stubborn"));
  EXPECT_TRUE(is_gone(pid));
}

TEST_F(TerminalFixture, WriteWaitingOnABusyShellDoesNotBlockClose) {
  ASSERT_TRUE(open("busy"));
  const pid_t pid = shell_pid("busy");
  // In raw mode the terminal keeps every byte instead of dropping what overflows a line, and nobody reads
  // this input: the write fills the terminal's buffers and waits.
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "busy", "stty raw -echo; echo RAW''ON; sleep 30\n"));
  // The marker shows that raw mode is on before the large write starts; until then the terminal
  // still handles its input line by line.
  ASSERT_NE(output_until("busy", "RAWON").find("RAWON"), std::string::npos);
  auto writing = std::async(std::launch::async, [&] {
    return terminal::terminal_write(state(), kWorkspace, "busy", std::string(1 << 20, 'x'));
  });
  // Still waiting after 300 ms, so the write of 1,048,576 bytes is really stuck when the close
  // below is called.
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout);

  ASSERT_TRUE(open("other"));  // other terminals are not held up by the waiting write
  ASSERT_TRUE(terminal::terminal_close(state(), kWorkspace, "busy"));
  // Closing has to release the waiting write, which then reports an error and not a success for
  // bytes that no one read.
  ASSERT_EQ(writing.wait_for(2s), std::future_status::ready);
  auto written = writing.get();
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Failed to write to pty: ")) << written.error();
  EXPECT_TRUE(is_gone(pid));
}

TEST_F(TerminalFixture, AShellThatExitsIsReapedAndStaysRegisteredUntilClosed) {
  ASSERT_TRUE(open("exits"));
  const pid_t pid = shell_pid("exits");
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "exits", "exit\n"));
  // Nobody but the output reader looks at the shell: it reaps it when the output ends.
  for (int i = 0; i < 200 && !is_gone(pid); ++i) std::this_thread::sleep_for(10ms);
  // The loop above allows up to two seconds, 200 passes of 10 ms, because reaping happens on
  // another thread.
  EXPECT_TRUE(is_gone(pid)) << "the exited shell was left a zombie";
  // The entry outlives its shell: opening the key again succeeds and keeps the old process id, and
  // it takes a close to remove the entry.
  auto again = open("exits");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(shell_pid("exits"), pid);  // no new shell
  EXPECT_TRUE(terminal::terminal_close(state(), kWorkspace, "exits"));
}

TEST_F(TerminalFixture, ClosingAWorkspacesTerminalsOrAllOfThemEndsTheirShells) {
  fixture.add_main("ws-2", fixture.data.path());
  ASSERT_TRUE(open("a"));
  ASSERT_TRUE(open("b"));
  // Uses the terminal id "a" a second time on purpose; the keys "ws-1:a" and "ws-2:a" must stay
  // separate when one workspace is closed.
  ASSERT_TRUE(terminal::terminal_open(state(), sink, "ws-2", "a", 80, 24));
  const pid_t first = shell_pid("a");
  const pid_t second = shell_pid("b");
  pid_t other = -1;
  {
    std::lock_guard lock(terminal::runtime(state()).mutex);
    // shell_pid searches kWorkspace only, so this one is looked up by its full key. The block
    // drops the lock before the closing calls below.
    other = terminal::runtime(state()).terminals.at("ws-2:a")->pty->pid();
  }

  terminal::close_workspace_terminals(state(), {kWorkspace});
  EXPECT_TRUE(is_gone(first));
  EXPECT_TRUE(is_gone(second));
  EXPECT_FALSE(is_gone(other));
  EXPECT_EQ(terminal::terminal_write(state(), kWorkspace, "a", "x").error(), "Terminal session not found");
  // The remaining shell must still take input, not merely exist.
  EXPECT_TRUE(terminal::terminal_write(state(), "ws-2", "a", "true\n"));

  terminal::close_all_terminals(state());
  EXPECT_TRUE(is_gone(other));
  std::lock_guard lock(terminal::runtime(state()).mutex);
  EXPECT_TRUE(terminal::runtime(state()).terminals.empty());
}

TEST(TerminalKeptOutput, KeepsTheNewestWindowOfWholeCharacters) {
  terminal::KeptOutput kept;
  EXPECT_EQ(kept.text(), "");
  // 50 chunks of 10,000 numbered characters: only the newest 200,000 stay, cut exactly to the window.
  for (int i = 0; i < 50; ++i) kept.add(std::string(9'995, 'a' + i % 26) + std::to_string(10'000 + i));
  std::string text = kept.text();
  ASSERT_EQ(text.size(), terminal::kKeptOutputUnits);
  EXPECT_TRUE(text.ends_with("10049"));
  EXPECT_TRUE(text.starts_with(std::string(9'995, 'a' + 30 % 26) + "10030"));

  // Characters are counted as the page counts them (an emoji is two units) and never cut in half.
  const std::string euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
  std::string wide;
  for (int i = 0; i < 70'000; ++i) wide += emoji + euro;  // 210,000 units: the window's edge halves an emoji
  kept.add(wide);
  text = kept.text();
  EXPECT_TRUE(text.starts_with(euro + emoji)) << "the emoji cut by the window's edge must go whole";
  // A pair is three units, and 200,000 is 3 × 66,666 + 2. The two units left over are the euro of
  // the pair before and half of its emoji; the half is dropped, which leaves one euro in front of
  // 66,666 whole pairs of seven bytes.
  EXPECT_EQ(text.size(), euro.size() + (euro.size() + emoji.size()) * 66'666);
  EXPECT_TRUE(text.ends_with(emoji + euro));
}

TEST(TerminalKeptOutput, AClearScreenStartsTheWindowAnew) {
  struct Case {
    std::string chunk;
    bool clears;
  };
  // Erasing with parameter 2 or 3, moving the cursor home and a full reset count as clearing. A
  // bare J, parameter 5, colours, other cursor moves, unfinished sequences and text without the
  // escape byte do not. The reset is written as two literals because "\x1bc" would be read as one
  // hex escape.
  for (const auto& [chunk, clears] : std::initializer_list<Case>{
           {"\x1b[2J", true},
           {"before\x1b[3Jafter", true},
           {"\x1b[H", true},
           {"\x1b[1;1H", true},
           {"\x1b[;2J", true},
           {"\x1b" "c", true},
           {"\x1b[J", false},
           {"\x1b[5J", false},
           {"\x1b[0m\x1b[1A", false},
           {"\x1b[2", false},
           {"\x1b", false},
           {"plain [2J", false},
       }) {
    // substr(1) leaves the first byte, mostly the escape itself, out of the failure message.
    EXPECT_EQ(terminal::clears_screen(chunk), clears) << chunk.substr(1);
    terminal::KeptOutput kept;
    kept.add("old screen");
    kept.add(chunk);
    kept.add("next");
    // A clear drops what was kept before the chunk, but the chunk stays whole: "before" in front
    // of the clearing sequence is kept along with "after".
    EXPECT_EQ(kept.text(), (clears ? "" : "old screen") + chunk + "next") << chunk.substr(1);
  }
}

TEST_F(TerminalFixture, EachTerminalKeepsItsNewestOutputUntilClosed) {
  ASSERT_TRUE(open("one"));
  ASSERT_TRUE(open("two"));
  // That is 60,001 numbers of eight bytes each with their line ends, more than twice the window.
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "one", "seq 100000 160000; echo ONE''END\n"));
  ASSERT_TRUE(terminal::terminal_write(state(), kWorkspace, "two", "echo TWO''END\n"));
  ASSERT_NE(output_until("one", "ONEEND").find("ONEEND"), std::string::npos);
  ASSERT_NE(output_until("two", "TWOEND").find("TWOEND"), std::string::npos);

  // What was published, newest last, bounded to the window: the 480,000 bytes of numbers lose their start.
  // (Read until the prompt after the marker has settled, so the two are compared at rest.)
  Result<std::string> one = fail("not read");
  std::string published;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The kept text is read before the recorded events, so output arriving in between makes the
    // two differ for a moment. The loop then tries again, for about two seconds in all.
    one = terminal::terminal_read_output(state(), kWorkspace, "one");
    ASSERT_TRUE(one) << one.error();
    published.clear();
    for (const auto& out : recording->terminal_outputs()) {
      if (out.terminal_id == "one") published += out.data;
    }
    if (published.ends_with(*one)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(published.ends_with(*one)) << "the kept text is not the newest published output";
  EXPECT_LE(one->size(), terminal::kKeptOutputUnits);
  // The window must also be nearly full; a short or empty text would pass the suffix check above
  // just as well. The output is expected to be plain ASCII, where bytes and units are the same.
  EXPECT_GT(one->size(), terminal::kKeptOutputUnits - 100);
  EXPECT_NE(one->find("160000\r\nONEEND"), std::string::npos);
  EXPECT_EQ(one->find("100000\r\n"), std::string::npos);

  auto two = terminal::terminal_read_output(state(), kWorkspace, "two");
  ASSERT_TRUE(two) << two.error();
  EXPECT_NE(two->find("TWOEND"), std::string::npos);
  // The terminals share a sink and a workspace, so this shows that the kept output belongs to a
  // single terminal.
  EXPECT_EQ(two->find("ONEEND"), std::string::npos);

  // Closing forgets it: a read answers as for any unknown terminal, and the same id opened again starts empty.
  ASSERT_TRUE(terminal::terminal_close(state(), kWorkspace, "two"));
  EXPECT_EQ(terminal::terminal_read_output(state(), kWorkspace, "two").error(), "Terminal session not found");
  ASSERT_TRUE(open("two"));
  auto reopened = terminal::terminal_read_output(state(), kWorkspace, "two");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->find("TWOEND"), std::string::npos);
}

TEST_F(TerminalFixture, OpenRefusals) {
  struct Case {
    std::string workspace_id, terminal_id, error;
  };
  // The empty terminal id is paired with a known workspace, and the bad workspaces with a valid
  // id, so each case has one possible reason for refusal.
  for (const auto& [workspace_id, terminal_id, error] : std::initializer_list<Case>{
           {kWorkspace, "", "Terminal id is required"},
           {"missing", "t", "Unknown workspace"},
           {"", "t", "Unknown workspace"},
       }) {
    auto opened = terminal::terminal_open(state(), sink, workspace_id, terminal_id, 80, 24);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), error);
  }
  // Overrides the fixture's /bin/sh until the end of the test, so that starting the shell itself
  // fails.
  testkit::ScopedEnv missing_shell("SHELL", "/nonexistent/shell");
  auto opened = open("t");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Failed to spawn shell: ")) << opened.error();
  std::lock_guard lock(terminal::runtime(state()).mutex);
  // Neither the refusals nor the failed start may leave a session behind, or the key would look
  // open without a shell.
  EXPECT_TRUE(terminal::runtime(state()).terminals.empty());
}

TEST_F(TerminalFixture, MissingWorkspaceFolderStartsInHome) {
  // The folder is never created, so the shell cannot start in the workspace's own path.
  fixture.add_main("gone", fixture.data / "no-such-folder");
  ASSERT_TRUE(terminal::terminal_open(state(), sink, "gone", "h", 80, 24));
  ASSERT_TRUE(terminal::terminal_write(state(), "gone", "h", "echo \"PWD=$(pwd)\"\n"));
  const std::string home = std::getenv("HOME");
  // The echoed line shows $(pwd) unexpanded, so the path after PWD= can only have been printed by
  // the shell.
  EXPECT_NE(output_until("h", "PWD=" + home).find("PWD=" + home), std::string::npos);
  EXPECT_TRUE(terminal::terminal_close(state(), "gone", "h"));
}

}  // namespace
