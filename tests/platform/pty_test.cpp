/*
 * Runs programs on a pseudo-terminal and checks what they see of it and how it is shut down. One
 * test talks to a shell through read, write and resize, then hangs up and polls for its end. The
 * other closes the terminal while a second thread is blocked reading it.
 */
#include "platform/pty.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace {

// Reads until `needle` appears or two seconds pass.
std::string read_until(pty::Terminal& t, const std::string& needle) {
  std::string out;
  char buf[8192];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Output may come in pieces that cut the needle, so everything gathered so far is searched.
  while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::size_t n = t.read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

TEST(Pty, ShellSeesItsSizeEnvironmentAndControllingTerminal) {
  pty::Options o;
  o.program = "sh";
  // stty prints rows before columns, and the closing cat keeps the shell alive for the later
  // write.
  o.args = {"-c", "stty size; echo \"term=$TERM\"; tty >/dev/null && echo has-tty; cat"};
  o.env_add = {{"TERM", "xterm-256color"}};
  o.size = {30, 100};
  auto t = pty::Terminal::spawn(o);
  ASSERT_TRUE(t) << t.error();
  auto out = read_until(**t, "has-tty");
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_NE(out.find("term=xterm-256color"), std::string::npos) << out;

  ASSERT_TRUE((*t)->resize({40, 120}));
  ASSERT_TRUE((*t)->write("hello\n"));
  EXPECT_NE(read_until(**t, "hello").find("hello"), std::string::npos);

  (*t)->kill(SIGHUP);
  for (int i = 0; i < 100 && !(*t)->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE((*t)->try_wait());
}

TEST(Pty, CloseReleasesABlockedReader) {
  pty::Options o;
  o.program = "sleep";
  o.args = {"5"};
  auto t = pty::Terminal::spawn(o);
  ASSERT_TRUE(t) << t.error();
  std::thread reader([&] {
    char buf[64];
    // sleep prints nothing, so only the close can make read return 0.
    while ((*t)->read(buf, sizeof buf) > 0) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*t)->close();
  reader.join();
  EXPECT_FALSE((*t)->write("x"));
  (*t)->kill(SIGKILL);
}
