// The daemon's command line: usage, argument errors, tokens from the environment, the data folder and the
// listening line, and start-up failures.
#include <gtest/gtest.h>

#include "daemon_client.h"
#include "support/temp_dir.h"

namespace daemon_test {
namespace {

namespace fs = std::filesystem;

// Compared character by character with the daemon's output, so a change to the help text has to be
// made here as well. It ends with one newline; the error output adds another.
const std::string kUsage =
    "USAGE:\n"
    "  KORVANTH_DAEMON_TOKEN=<token> korvanth-daemon [--listen <addr>] [--data-dir <path>]\n"
    "  korvanth-daemon --token-file <path> [--listen <addr>] [--data-dir <path>]\n"
    "  korvanth-daemon [--listen <addr>] [--data-dir <path>] [--token <token> | --insecure-no-auth]\n"
    "\n"
    "OPTIONS:\n"
    "  --listen <addr>        Bind address (default: 127.0.0.1:4732)\n"
    "  --data-dir <path>      Data dir holding workspaces.json/settings.json\n"
    "  --token-file <path>    File holding the shared token, readable by its owner only\n"
    "  --token <token>        Shared token required by clients (other local users can see it: prefer\n"
    "                         KORVANTH_DAEMON_TOKEN or --token-file)\n"
    "  --insecure-no-auth      Disable auth (dev only)\n"
    "  --allow-remote         Listen on an address other than loopback: plain TCP, nothing encrypted\n"
    "                         (prefer an SSH tunnel); needs a token of at least 32 characters\n"
    "  -h, --help             Show this help\n";

// Arguments are read from left to right and help ends the reading. The unknown `--bogus` and the
// `--listen` without a value come after it and are not reported. No token is needed, and the text
// goes to standard output, with nothing on standard error.
TEST(DaemonCommandLine, HelpPrintsUsageAndEndsAtOnce) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--help", "--bogus"}, {"--token", "t", "-h", "--listen"}}) {
    const auto output = run_daemon(args);
    EXPECT_EQ(output.exit_code, 0) << args[0];
    EXPECT_EQ(output.out, kUsage);
    EXPECT_EQ(output.err, "");
  }
}

// Builds the expected message without a final newline, which the caller adds. The port is passed
// separately because an address such as `[::]:5000` has colons of its own; the port appears three
// times in the advice about the tunnel.
std::string refusal(const std::string& address, const std::string& port) {
  return "Refusing to listen on " + address +
         ": it is not a loopback address, and the daemon speaks plain TCP, so its token, every file and every "
         "prompt would cross the network unencrypted.\n"
         "Reach it from another machine through an SSH tunnel instead: start it on 127.0.0.1:" + port +
         " and connect with\n  ssh -N -L " + port + ":127.0.0.1:" + port +
         " <user>@<this host>\n"
         "Pass --allow-remote (with a token of at least 32 characters) only if you mean to serve the network in clear.";
}

TEST(DaemonCommandLine, ArgumentErrorsPrintMessageBlankLineAndUsage) {
  // `message` is only the first part of standard error; the usage text that follows is the same
  // for each row and is added in the loop.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  const std::string missing_token =
      "Missing --token (or set KORVANTH_DAEMON_TOKEN). Use --insecure-no-auth for local dev only.";
  // The first bad argument wins, so `--bogus` is reported although `--help` follows. A missing
  // value and a blank one have different messages. `--listen` takes a numeric address as it
  // stands: no host name, no leading space, no port above 65535. A token's length is counted in
  // characters and not bytes: the sixteen `é` take 32 bytes in UTF-8 but are refused as 16.
  // `--allow-remote` does not lift the loopback rule for `--insecure-no-auth`.
  const std::vector<Case> cases = {
      {{}, {}, missing_token},
      {{"--bogus", "--help"}, {}, "Unknown argument: --bogus"},
      {{"--token=abc"}, {}, "Unknown argument: --token=abc"},
      {{"--token"}, {}, "--token requires a value"},
      {{"--token", "   "}, {}, "--token requires a non-empty value"},
      {{"--token", "t", "--data-dir"}, {}, "--data-dir requires a value"},
      {{"--token", "t", "--data-dir", " "}, {}, "--data-dir requires a non-empty value"},
      {{"--token", "t", "--listen"}, {}, "--listen requires a value"},
      {{"--token", "t", "--listen", "localhost:4732"}, {}, "invalid socket address syntax"},
      {{"--token", "t", "--listen", " 127.0.0.1:4732"}, {}, "invalid socket address syntax"},
      {{"--token", "t", "--listen", "127.0.0.1:70000"}, {}, "invalid socket address syntax"},
      // A blank variable hides the older one.
      {{}, {{"KORVANTH_DAEMON_TOKEN", "  "}, {"DRAXLIN_DAEMON_TOKEN", "old"}}, missing_token},
      // Without a token only loopback addresses may be served.
      {{"--insecure-no-auth", "--listen", "0.0.0.0:4732"},
       {},
       "--insecure-no-auth is only allowed on a loopback address (127.0.0.0/8 or [::1])"},
      {{"--insecure-no-auth", "--allow-remote", "--listen", "0.0.0.0:4732"},
       {},
       "--insecure-no-auth is only allowed on a loopback address (127.0.0.0/8 or [::1])"},
      // Off this machine the token, files and prompts would travel in clear: only when the user says so.
      {{"--token", std::string(64, 'a'), "--listen", "0.0.0.0:4732"}, {}, refusal("0.0.0.0:4732", "4732")},
      {{"--listen", "[::]:5000"}, {{"KORVANTH_DAEMON_TOKEN", std::string(64, 'a')}}, refusal("[::]:5000", "5000")},
      // ... and with a token that takes more than guessing.
      {{"--allow-remote", "--token", std::string(31, 'a'), "--listen", "192.0.2.1:4732"},
       {},
       "--allow-remote needs a token of at least 32 characters (this one has 31); make one with: openssl rand -hex 32"},
      {{"--allow-remote", "--token", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "--listen", "0.0.0.0:1"},
       {},
       "--allow-remote needs a token of at least 32 characters (this one has 16); make one with: openssl rand -hex 32"},
  };
  for (const auto& c : cases) {
    const auto output = run_daemon(c.args, c.env);
    // 2 stands for bad arguments; failures that come later, while starting up, end with 101.
    EXPECT_EQ(output.exit_code, 2) << c.message;
    // Standard error must be exactly this: message, blank line, usage and one more newline.
    // Standard output stays empty, unlike with `--help`.
    EXPECT_EQ(output.err, c.message + "\n\n" + kUsage + "\n");
    EXPECT_EQ(output.out, "");
  }
}

// Starts the daemon with `args`, reads its first standard error line and stops it.
std::string listening_line(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  // Spawns the program directly, because the case's own arguments and environment must be the only
  // ones that count.
  process::Options options;
  options.program = daemon_program().string();
  options.args = args;
  options.env_add = env;
  // Keeps a token or data folder set in the shell that runs the tests from reaching the daemon.
  // One case sets two of these names again through `env_add`, so additions have to win over
  // removals.
  options.env_remove = {"KORVANTH_DAEMON_TOKEN", "DRAXLIN_DAEMON_TOKEN", "XDG_DATA_HOME"};
  auto child = process::Child::spawn(options);
  // Returned in place of the line, so the comparison in the test fails and shows the reason.
  if (!child) return "cannot start: " + child.error();
  std::string first;
  // `read_lines` keeps reading until the stream ends, and a daemon that is listening would not end
  // by itself. The callback therefore kills it after the first line, which closes the stream and
  // lets the thread finish.
  std::thread reader([&] {
    process::read_lines((*child)->stderr_fd(), [&](std::string&& line) {
      if (first.empty()) {
        first = line;
        (*child)->kill(SIGKILL);
      }
    });
  });
  // Joined before `first` is returned, as the thread writes to it. If the daemon ends without
  // printing anything, the result is an empty string.
  reader.join();
  (*child)->wait();
  return first;
}

TEST(DaemonCommandLine, ListeningLineShowsAddressAsConfiguredAndDerivedDataFolder) {
  testkit::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;
  };
  const std::string home = (dir / "u").string(), data = (dir / "d").string();
  // The line repeats the address as configured, so port 0 stays 0 although the system picks a real
  // one. The data folder is `--data-dir` if given, else `XDG_DATA_HOME` or `.local/share` under
  // `HOME`, the last two with `/korvanth-daemon` added. Blanks around a path are trimmed. The
  // token of 32 characters is just long enough for `--allow-remote`.
  const std::vector<Case> cases = {
      {{"--listen", "127.0.0.1:0", "--token", "t"},
       {{"HOME", home}},
       "korvanth-daemon listening on 127.0.0.1:0 (data dir: " + home + "/.local/share/korvanth-daemon)"},
      {{"--listen", "[::1]:0"},
       {{"HOME", home}, {"XDG_DATA_HOME", (dir / "x").string() + " "}, {"KORVANTH_DAEMON_TOKEN", " t "}},
       "korvanth-daemon listening on [::1]:0 (data dir: " + (dir / "x").string() + "/korvanth-daemon)"},
      // A token given after --insecure-no-auth wins again.
      {{"--insecure-no-auth", "--token", "t", "--listen", "127.0.0.2:0", "--data-dir", " " + data + " "},
       {},
       "korvanth-daemon listening on 127.0.0.2:0 (data dir: " + data + ")"},
      {{"--allow-remote", "--token", std::string(32, 'a'), "--listen", "0.0.0.0:0", "--data-dir", data},
       {},
       "korvanth-daemon listening on 0.0.0.0:0 (data dir: " + data + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(listening_line(c.args, c.env), c.line);
}

TEST(DaemonCommandLine, SecondDaemonOnTheSamePortFailsToBind) {
  Daemon first;
  // The port on which the first daemon really listens, so the second cannot have it.
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  const auto output = run_daemon({"--listen", address, "--token", "t"});
  EXPECT_EQ(output.exit_code, 101);
  // Only the start of the message is fixed; the reason after the colon comes from the system and
  // is left open.
  EXPECT_NE(output.err.find("failed to bind " + address + ": "), std::string::npos) << output.err;
}

// A second daemon (or the desktop program) on the same data folder would rewrite its stores from its own copy: it
// names the one that holds the folder and ends.
TEST(DaemonCommandLine, SecondDaemonOnTheSameDataFolderNamesTheFirstAndEnds) {
  Daemon first;
  // Port 0 rules out a clash of addresses, so the shared data folder is the only thing that can
  // stop the second daemon.
  const auto output = run_daemon({"--listen", "127.0.0.1:0", "--token", "t", "--data-dir", first.data_dir().string()});
  EXPECT_EQ(output.exit_code, 101);
  // Pid and port must be those of the first daemon, which the second can only learn from what the
  // first one left for it.
  EXPECT_NE(output.err.find("Korvanth is already running with the data folder " + first.data_dir().string() +
                            ": korvanth-daemon (pid " + std::to_string(first.pid()) + ") listening on 127.0.0.1:" +
                            std::to_string(first.port())),
            std::string::npos)
      << output.err;
}

TEST(DaemonCommandLine, TokenComesFromTheEnvironmentTrimmedOrIsRemovedByInsecureFlag) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    // The token a client has to send, which is the configured one after trimming.
    std::optional<std::string> token;  // none: no authentication needed
  };
  // `KORVANTH_DAEMON_TOKEN` wins over `DRAXLIN_DAEMON_TOKEN`, which is used only when the first is
  // not set. `--insecure-no-auth` drops a token that came before it on the line, and one from the
  // environment as well.
  const std::vector<Case> cases = {
      {{{"KORVANTH_DAEMON_TOKEN", "  padded  "}}, {}, "padded"},
      {{{"DRAXLIN_DAEMON_TOKEN", "older"}}, {}, "older"},
      {{{"KORVANTH_DAEMON_TOKEN", "first"}, {"DRAXLIN_DAEMON_TOKEN", "older"}}, {}, "first"},
      {{}, {"--token", "t", "--insecure-no-auth"}, std::nullopt},
      {{{"KORVANTH_DAEMON_TOKEN", "env"}}, {"--insecure-no-auth"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The helper's own token and token arguments are switched off, so that only the environment
    // and arguments of the case decide.
    Daemon daemon({.token = std::nullopt, .token_args = false, .extra_args = c.args, .env = c.env});
    Client client(daemon.port());
    // Without a token the first request is answered at once, with no `auth` before it.
    if (!c.token) {
      EXPECT_EQ(client.call("ping")["result"], json({{"ok", true}}));
      continue;
    }
    EXPECT_EQ(client.error_of("ping"), "unauthorized");
    // Only the daemon's own setting is trimmed. What the client sends is compared as it is, so the
    // right token with blanks around it is wrong.
    EXPECT_EQ(client.error_of("auth", "  " + *c.token + "  "), "invalid token");
    // A new connection, so the right token is tried without a failed attempt before it.
    Client again(daemon.port());
    EXPECT_EQ(again.result_of("auth", *c.token), json({{"ok", true}}));
  }
}

// A token file must be readable and writable by its owner only; its text, trimmed, is the token, and it takes its place
// on the line like --token.
TEST(DaemonCommandLine, TokenFileIsOwnerOnlyAndHoldsTheToken) {
  testkit::TempDir dir;
  // Sets the mode after writing, replacing the one the file was created with, so the result does
  // not depend on the umask of the test run.
  auto write = [&](const std::string& name, const std::string& text, fs::perms perms) {
    const fs::path file = dir / name;
    testkit::write_file(file, text);
    fs::permissions(file, perms);
    return file.string();
  };
  // Mode 600. Each refused file below adds a single bit to it: 640, 604, 620 and 602, so one bit
  // for group or others is enough to be refused, for reading or for writing.
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  const std::string good = write("good", "  from-file\n", owner);
  const std::string shared = write("shared", "t", owner | fs::perms::group_read);
  const std::string public_file = write("public", "t", owner | fs::perms::others_read);
  const std::string group_writable = write("group-writable", "t", owner | fs::perms::group_write);
  const std::string world_writable = write("world-writable", "t", owner | fs::perms::others_write);
  // The mode is right here, so the refusal can only come from the text, which is empty once
  // trimmed.
  const std::string empty = write("empty", " \n", owner);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each problem has its own message, and each names the path: wrong mode, no token, no such file,
  // not a regular file. They count as argument errors, so the exit code is 2 and the usage text
  // follows.
  for (const auto& c : std::vector<Case>{
           {{"--token-file"}, "--token-file requires a value"},
           {{"--token-file", shared},
            "--token-file " + shared + " can be read or changed by other users (mode 640); run: chmod 600 " + shared},
           {{"--token-file", public_file},
            "--token-file " + public_file + " can be read or changed by other users (mode 604); run: chmod 600 " + public_file},
           {{"--token-file", group_writable},
            "--token-file " + group_writable + " can be read or changed by other users (mode 620); run: chmod 600 " +
                group_writable},
           {{"--token-file", world_writable},
            "--token-file " + world_writable + " can be read or changed by other users (mode 602); run: chmod 600 " +
                world_writable},
           {{"--token-file", empty}, "--token-file " + empty + " holds no token"},
           {{"--token-file", (dir / "missing").string()},
            "--token-file " + (dir / "missing").string() + ": No such file or directory"},
           {{"--token-file", dir.path().string()}, "--token-file " + dir.path().string() + " is not a regular file"},
       }) {
    const auto output = run_daemon(c.args);
    EXPECT_EQ(output.exit_code, 2) << c.message;
    EXPECT_EQ(output.err, c.message + "\n\n" + kUsage + "\n");
  }

  Daemon daemon({.token = std::nullopt, .token_args = false, .extra_args = {"--token-file", good}});
  Client wrong(daemon.port());
  // The raw text of the file, with its blanks and newline, is refused; only the trimmed form is
  // the token.
  EXPECT_EQ(wrong.error_of("auth", "  from-file\n"), "invalid token");
  Client right(daemon.port());
  EXPECT_EQ(right.result_of("auth", "from-file"), json({{"ok", true}}));
}

// What other local users can read of the process (its command line) no longer shows a --token value.
TEST(DaemonCommandLine, TokenValueIsWipedFromTheVisibleCommandLine) {
  Daemon daemon;  // started with --token secret-token
  // On Linux this file holds the arguments separated by zero bytes. `std::string` keeps them, so
  // the searches below cover all of the arguments and not just the first.
  const std::string cmdline = testkit::read_file("/proc/" + std::to_string(daemon.pid()) + "/cmdline");
  // The option's name is still there, which shows that the command line was really read and that
  // only the value is gone. Without this, an empty read would pass the next check.
  EXPECT_NE(cmdline.find("--token"), std::string::npos);
  EXPECT_EQ(cmdline.find("secret-token"), std::string::npos);
  // The daemon must keep its own copy of the token, so logging in still works after the value has
  // gone from the command line.
  auto client = Client::authenticated(daemon);
  EXPECT_EQ(client->result_of("ping"), json({{"ok", true}}));
}

}  // namespace
}  // namespace daemon_test
