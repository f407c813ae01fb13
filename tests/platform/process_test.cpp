/*
 * Runs real child processes, mostly small sh scripts, to pin down how they are started, fed, read,
 * ended and reaped. The ProcessRun tests make one blocking call and inspect its result: output,
 * exit code and which limit or stop request ended it. The ProcessChild tests hold a live handle
 * and use it from several threads, since reading, writing, killing and waiting must not block one
 * another. The last tests check the splitting of output into lines. Scripts print the pids of
 * their background children so that a test can check, through /proc, that the whole group has
 * gone.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "support/temp_dir.h"

namespace {

process::Options sh(const std::string& script) {
  process::Options o;
  o.program = "sh";
  o.args = {"-c", script};
  return o;
}

// True once the process has ended (gone, or a zombie waiting for its own parent).
bool ended(pid_t pid) {
  // The state letter follows the program name in brackets, as in "123 (sleep) Z 1". Text that is
  // empty counts as gone.
  auto stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

}  // namespace

TEST(ProcessRun, CapturesStreamsExitCodeAndEnvironment) {
  testkit::TempDir dir;
  // Only a HOME that is really absent prints gone. The exit code 3 still yields a result rather
  // than an error; success() is what turns false.
  auto o = sh("echo out; echo err >&2; pwd; echo \"$ADDED\"; echo \"${HOME:-gone}\"; exit 3");
  o.cwd = dir.path();
  o.env_add = {{"ADDED", "yes"}};
  o.env_remove = {"HOME"};
  auto r = process::run(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "out\n" + dir.path().string() + "\nyes\ngone\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(ProcessRun, StdinIsNullAndThereIsNoControllingTerminal) {
  // cat returns at once only if its input is already at its end. ps prints ? for a process without
  // a controlling terminal.
  auto r = process::run(sh("cat; echo done; test -t 0 || echo notty; ps -o tty= -p $$"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->out.starts_with("done\nnotty\n")) << r->out;
  EXPECT_NE(r->out.find('?'), std::string::npos) << r->out;
}

TEST(ProcessRun, WritesInputLargerThanAPipe) {
  // 1 << 20 is 1048576 bytes, while a Linux pipe holds 65536 by default, so the writing has to go
  // on while the child reads.
  std::string input(1 << 20, 'x');
  auto r = process::run(sh("wc -c"), input);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::stoul(r->out), input.size());
}

TEST(ProcessRun, MissingProgramOrFolderIsAnError) {
  process::Options missing;
  missing.program = "korvanth-no-such-program";
  auto r = process::run(missing);
  ASSERT_FALSE(r);
  // The program is looked up and started in the child, yet the failure comes back as run's own
  // error, not as an exit code.
  EXPECT_EQ(r.error(), "No such file or directory");

  auto o = sh("true");
  o.cwd = "/nonexistent-folder-for-test";
  EXPECT_FALSE(process::run(o));
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroupAndReaps) {
  // The background sleep inherits the output pipe. Ending sh alone would leave that pipe open for
  // 30 s, so the time bound below also depends on the whole group being killed.
  auto o = sh("sleep 30 & echo $!; wait");
  o.time_limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto r = process::run(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // What was printed before the limit struck is kept, here the pid of the sleep.
  pid_t grandchild = std::stoi(r->out);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The grandchild is killed with the group (it may linger as init's zombie briefly).
  EXPECT_TRUE(ended(grandchild));
}

TEST(ProcessRun, TimeLimitHoldsAfterTheChildClosesItsOutput) {
  // The redirection closes both output pipes at once while sh lives on, so the limit must also
  // cover the wait for the exit, not just the reading.
  auto o = sh("exec >/dev/null 2>&1; sleep 30");
  o.time_limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto r = process::run(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ProcessRun, StallLimitEndsOnlyARunThatGoesQuiet) {
  struct Case {
    const char* script;
    bool stalls;
  };
  // Output every 100 ms keeps a run going for well past the 400 ms limit; silence ends it, grandchildren too.
  for (const auto& [script, stalls] : std::initializer_list<Case>{
           {"for i in 1 2 3 4 5 6 7 8 9 10; do echo $i >&2; sleep 0.1; done; echo done", false},
           {"echo started; sleep 30 & echo $!; wait", true},
       }) {
    auto o = sh(script);
    // The first script runs for about 10 × 100 ms = 1 s, well over 400 ms, but each line starts
    // the count again. Its lines go to stderr, so output there counts as activity too.
    o.stall_limit = std::chrono::milliseconds(400);
    const auto start = std::chrono::steady_clock::now();
    auto r = process::run(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stalled, stalls) << script;
    EXPECT_EQ(r->success(), !stalls) << script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << script;
    if (stalls) {
      // The output is "started", a line feed, then the pid, so the number begins just after the
      // first line feed.
      const pid_t grandchild = std::stoi(r->out.substr(r->out.find('\n') + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(ended(grandchild));
    } else {
      EXPECT_TRUE(r->out.ends_with("done\n")) << r->out;
    }
  }
}

TEST(ProcessRun, AStopRequestEndsTheRunAtOnceAndOneBeforeTheStartEndsItTooSoon) {
  std::stop_source stopping;
  auto o = sh("sleep 30");
  o.stop = stopping.get_token();
  const auto start = std::chrono::steady_clock::now();
  // The thread uses o by reference, so o must stay unchanged until pending.get() returns.
  auto pending = std::async(std::launch::async, [&] { return process::run(o); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stopping.request_stop();
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Already stopped: the child is ended as soon as it starts.
  auto late = process::run(o);
  ASSERT_TRUE(late) << late.error();
  EXPECT_TRUE(late->stopped);

  // A run that ends by itself is not marked stopped.
  std::stop_source unused;
  // Has a token whose source is never asked to stop, so having a token must not by itself mark the
  // run as stopped.
  auto quick = sh("echo ok");
  quick.stop = unused.get_token();
  auto done = process::run(quick);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->success());
  EXPECT_FALSE(done->stopped);
}

TEST(ProcessRun, SigpipeIsDefaultInTheChild) {
  // With SIGPIPE ignored, `yes` would report a broken pipe on stderr instead of ending quietly.
  auto r = process::run(sh("yes | head -c 10 >/dev/null"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->err, "");
}

TEST(ProcessChild, LinesFlowBothWaysAndKillReleasesTheReader) {
  process::Options cat;
  cat.program = "cat";
  auto child = process::Child::spawn(cat);
  ASSERT_TRUE(child) << child.error();
  std::vector<std::string> lines;
  // The reader has to run before the big write: cat sends everything back, and with nobody
  // reading, its output pipe would fill, cat would stop reading and the write would never finish.
  std::thread reader([&] { process::read_lines((*child)->stdout_fd(), [&](std::string&& l) { lines.push_back(l); }); });
  std::string big(3 << 20, 'y');
  ASSERT_TRUE((*child)->write_stdin("a\n" + big + "\nb\n"));
  // Leaves time for the last lines to come back, since the kill would lose what cat still holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (*child)->kill(SIGKILL);
  // The reader ends because the dead cat no longer holds the write end of its output, which gives
  // the reader end of file.
  reader.join();
  int status = (*child)->wait();
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], big);
  EXPECT_EQ(lines[2], "b");
  EXPECT_FALSE((*child)->write_stdin("late\n"));
  // A process can be reaped only once, so a second wait has to answer from the stored status.
  EXPECT_EQ((*child)->wait(), status);
}

TEST(ProcessChild, DroppedHandleLeavesNoZombie) {
  pid_t pid;
  {
    auto child = process::Child::spawn(sh("exit 0"));
    ASSERT_TRUE(child);
    pid = (*child)->pid();
  }
  // A zombie keeps its /proc entry until it is reaped, so the entry's disappearance shows that
  // someone reaped the child even though the test never waited for it. The loop allows 50 × 20 ms
  // = 1 s.
  for (int i = 0; i < 50 && std::filesystem::exists("/proc/" + std::to_string(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ProcessChild, KillIsNotHeldUpByAWriteBlockedOnAFullPipe) {
  auto child = process::Child::spawn(sh("sleep 60"));  // never reads its input
  ASSERT_TRUE(child) << child.error();
  // The pipe fills long before 1 MiB is written, so this call is still under way when kill comes.
  // It returns false because the child dies without having taken the input.
  std::thread writer([&] { EXPECT_FALSE((*child)->write_stdin(std::string(1 << 20, 'x'))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer is now blocked
  auto killed = std::async(std::launch::async, [&] {
    (*child)->kill(SIGKILL);
    return (*child)->wait();
  });
  // The 5 s are far less than the script's 60 s sleep, so a kill that had to wait for the writer
  // would be noticed.
  ASSERT_EQ(killed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(WIFSIGNALED(killed.get()));
  writer.join();
}

namespace {

// The first line `fd` delivers (without its line feed); empty at the end of output.
std::string first_line(int fd) {
  // Reads byte by byte so that nothing after the line feed is taken from the descriptor.
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace

// Ending a child ends its whole group, whatever the child or what it started ignores, and also when another
// thread already waits to reap the child (as an output reader does): the group is signalled before the
// leader is reaped.
TEST(ProcessChild, TerminateEndsTheWholeGroup) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string script;  // prints "<its pid> <a background child's pid>" first
    bool waiter;         // another thread waits for the child meanwhile
    std::chrono::milliseconds at_most;
  };
  const auto grace = 300ms;
  // The scripts grow more stubborn: one ends at end of input, others need SIGTERM, and the last
  // needs SIGKILL, because an ignored signal stays ignored in the sleep it starts. With a grace of
  // 300 ms the bounds are 250, 850 and 1150 ms. The first is shorter than a single grace, so
  // terminate must return as soon as everything has ended instead of sitting the period out.
  for (const auto& c : std::vector<Case>{
           {"ends at end of input", "sleep 0 & echo $$ $!; cat >/dev/null", false, 250ms},
           {"leaves a child running", "sleep 1000 & echo $$ $!; cat >/dev/null", false, 2 * grace + 250ms},
           {"leaves a child, with a waiter", "sleep 1000 & echo $$ $!; cat >/dev/null", true, 2 * grace + 250ms},
           {"ignores end of input", "trap 'exit 0' TERM; sleep 1000 & echo $$ $!; while :; do sleep 1; done", false,
            2 * grace + 250ms},
           {"ignores end of input and SIGTERM, as does its child",
            "trap '' TERM; sleep 1000 & echo $$ $!; while :; do sleep 1; done", true, 3 * grace + 250ms},
       }) {
    auto child = process::Child::spawn(sh(c.script));
    ASSERT_TRUE(child) << c.name << ": " << child.error();
    // Waiting for this line also makes sure that the trap is set and the background child exists
    // before terminate is called.
    const std::string pids = first_line((*child)->stdout_fd());
    const auto space = pids.find(' ');
    ASSERT_NE(space, std::string::npos) << c.name << ": " << pids;
    // For "4242 4243" the space is at index 4, and the text after it gives 4243.
    const pid_t background = std::stoi(pids.substr(space + 1));
    std::future<int> waited;
    if (c.waiter) {
      waited = std::async(std::launch::async, [&] { return (*child)->wait(); });
      // Gives the other thread time to be inside wait() before terminate starts.
      std::this_thread::sleep_for(50ms);
    }
    const auto started = std::chrono::steady_clock::now();
    const int status = (*child)->terminate(grace);
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.at_most) << c.name;
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string((*child)->pid()))) << c.name << ": not reaped";
    // The background child is not ours to reap, so a zombie is accepted here, whereas the direct
    // child must have left /proc by the time terminate returns.
    for (int i = 0; i < 100 && !ended(background); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(background)) << c.name << ": the background child still runs";
    if (c.waiter) {
      ASSERT_EQ(waited.wait_for(2s), std::future_status::ready) << c.name;
      // Whichever thread reaps the child, both callers must get the same status.
      EXPECT_EQ(waited.get(), status) << c.name;
    }
    ::kill(background, SIGKILL);  // a failed case leaves nothing behind
  }
}

TEST(ReadLines, SplitsOnNewlinesAndKeepsTheLastPartialLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text = "one\r\ntwo\n\nthree";
  // The few bytes fit in the pipe, so writing before anyone reads does not block. The write end is
  // closed afterwards, or read_lines would wait for more.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  std::vector<std::string> lines;
  process::read_lines(fds[0], [&](std::string&& l) { lines.push_back(l); });
  ::close(fds[0]);
  // The carriage return before a line feed is dropped, an empty line is kept, and the final text
  // without a line feed still counts as a line.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(LineSplitter, CutsAnywhereAndDropsLinesPastTheLimit) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    int too_long;
    std::string rest;
  };
  for (const auto& c : std::vector<Case>{
           {{"ab", "c\nde", "f\n"}, {"abc", "def"}, 0, ""},
           {{"\n\n"}, {"", ""}, 0, ""},
           {{"12345\n"}, {"12345"}, 0, ""},                          // exactly the limit
           {{"123456\nok\n"}, {"ok"}, 1, ""},                        // one byte past it
           {{"123", "456", "789", "\nok"}, {}, 1, "ok"},             // passes it across pieces
           {{"1234567890", "1234567890", "12"}, {}, 1, ""},          // never ends: reported once, nothing kept
           {{"123456\n1234567\nx\n"}, {"x"}, 2, ""},
       }) {
    // With a limit of 5, the pieces "123", "456", "789", "\nok" pass it at the sixth byte. That is
    // reported once, "789" is dropped as part of the same line, and the line feed ends the
    // dropping, leaving "ok" as the rest.
    process::LineSplitter splitter(5);
    std::vector<std::string> lines;
    int too_long = 0;
    for (const auto& piece : c.pieces) {
      splitter.feed(piece, [&](std::string&& line) { lines.push_back(line); }, [&] { ++too_long; });
    }
    EXPECT_EQ(lines, c.lines) << c.pieces.front();
    EXPECT_EQ(too_long, c.too_long) << c.pieces.front();
    EXPECT_EQ(splitter.take_rest(), c.rest) << c.pieces.front();
  }
}
