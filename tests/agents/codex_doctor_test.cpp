/*
 * Checks how the Codex and Node installations are probed, by running small shell scripts in their
 * place. Each probing test builds a FakeTools, which puts a temporary bin folder first on PATH,
 * writes scripts named `codex` or `node` there and hands their paths to the functions under test.
 * The scripts' exit codes, output streams and running time then decide the version, the error text
 * or the JSON report that is expected. The remaining tests cover the choice between a given and a
 * stored program, and the PATH handed to the agent.
 */
#include "agents/codex_doctor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "agents/codex_home.h"
#include "api/state.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testkit::ScopedEnv;

namespace {

// A folder of fake programs placed first on an otherwise plain PATH, with HOME in the temp folder.
class FakeTools {
 public:
  // PATH names the bin folder before the body creates it, which is fine because the search happens
  // when a program is started. HOME points to a folder that is not created here.
  FakeTools() : env_{{"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"}, {"HOME", (tmp_ / "home").string()}} {
    fs::create_directories(tmp_ / "bin");
  }

  // Writes an executable shell script `name` in the fake bin folder and answers its path.
  std::string add(const std::string& name, const std::string& body) {
    const fs::path path = tmp_ / "bin" / name;
    testkit::write_file(path, "#!/bin/sh\n" + body + "\n");
    // This replaces the whole mode: the owner may read, write and run the script, the others may
    // read it. Adding the same name again replaces the script, which the table tests use to change
    // `codex` from case to case.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return path.string();
  }
  // Relative to the temporary folder, not to its bin folder, so these paths are not found through
  // PATH.
  fs::path path(const std::string& name) const { return tmp_ / name; }

 private:
  // Must stay declared before env_: members are built in declaration order, and the values of env_
  // are made from this folder's path.
  testkit::TempDir tmp_;
  ScopedEnv env_;
};

// Prints its version with spaces around it, so that the tests see them trimmed. `app-server`
// succeeds with `--help` as the next argument and exits with 9 otherwise, so a probe that really
// started the server would fail.
const char* kWorkingCodex =
    "case \"$1\" in\n"
    "  --version) echo '  codex-cli 0.50.0  ' ;;\n"
    "  app-server) [ \"$2\" = --help ] && echo 'usage' && exit 0; exit 9 ;;\n"
    "esac";

}  // namespace

// An argument of blanks counts as missing. Any other argument wins over the stored setting and
// comes back with its spaces, as ` /my/codex ` shows: trimming decides the choice but does not
// change the value.
TEST(CodexBinChoice, BlankArgumentFallsBackToTheStoredSetting) {
  using O = std::optional<std::string>;
  struct Case { O argument, stored, expected; };
  for (const auto& c : std::initializer_list<Case>{
           {std::nullopt, std::nullopt, std::nullopt},
           {"   ", "/opt/codex", "/opt/codex"},
           {"", std::nullopt, std::nullopt},
           {" /my/codex ", "/opt/codex", " /my/codex "},
       }) {
    EXPECT_EQ(codex_doctor::choose_codex_bin(c.argument, c.stored), c.expected) << c.argument.value_or("-");
  }
}

// Exit code 0 is a success even when stdout is empty; the version is then an empty optional, and
// text on stderr is not taken for it. On failure the trimmed stderr text explains the error, then
// stdout, and with neither the message ends after "failed to start". Death by a signal reads like
// a silent failure.
TEST(CodexProbe, OutcomesOfTheVersionRun) {
  FakeTools tools;
  struct Case {
    std::string script;
    Result<std::optional<std::string>> expected;
  };
  const std::string hint = " Try running `codex --version` in Terminal.";
  for (const auto& [script, expected] : std::initializer_list<Case>{
           {kWorkingCodex, std::optional<std::string>("codex-cli 0.50.0")},
           {"echo 'codex 1.0' >&2", std::optional<std::string>()},
           {"echo out-text; echo '  broken config  ' >&2; exit 3",
            fail("Codex CLI failed to start: broken config." + hint)},
           {"echo '  only stdout '; exit 1", fail("Codex CLI failed to start: only stdout." + hint)},
           {"exit 2", fail("Codex CLI failed to start." + hint)},
           {"kill -TERM $$", fail("Codex CLI failed to start." + hint)},
       }) {
    const std::string bin = tools.add("codex", script);
    EXPECT_EQ(codex_doctor::check_codex_installation(bin), expected) << script;
    // With no setting the bare name "codex" is found through the PATH.
    EXPECT_EQ(codex_doctor::check_codex_installation(std::nullopt), expected) << script;
    // has_value() asks whether the run succeeded, not whether a version was found, so the script
    // that prints to stderr and exits with 0 still counts as installed.
    EXPECT_EQ(codex_doctor::installed_with(bin), expected.has_value()) << script;
  }
}

TEST(CodexProbe, ProgramsThatCannotStart) {
  FakeTools tools;
  // A full path with no file behind it and a bare name that PATH does not hold must end in the
  // same message, from the version check and from the full report alike.
  const std::string missing = tools.path("nowhere/codex").string();
  EXPECT_EQ(codex_doctor::check_codex_installation(missing).error(),
            "Codex CLI not found. Install Codex and ensure `codex` is on your PATH.");
  EXPECT_EQ(codex_doctor::check_codex_installation("korvanth-no-such-codex").error(),
            "Codex CLI not found. Install Codex and ensure `codex` is on your PATH.");
  EXPECT_FALSE(codex_doctor::installed_with(missing));
  EXPECT_EQ(codex_doctor::doctor_report(missing).error(),
            "Codex CLI not found. Install Codex and ensure `codex` is on your PATH.");

  const std::string not_executable = tools.add("codex-plain", "echo 1");
  // The file exists but nobody may execute it, so the start fails for another reason than a
  // missing program. The system's own error text is then passed on instead of the "not found"
  // message.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(codex_doctor::check_codex_installation(not_executable).error(), "Permission denied");
}

TEST(CodexProbe, HangingCodexIsKilledAfterTheTimeLimit) {
  FakeTools tools;
  const fs::path pid_file = tools.path("pid");
  // `$$` is the process id of the script's shell. It is written before the sleep, so the test can
  // read it once the probe has given up.
  const std::string bin = tools.add("codex", "echo $$ > '" + pid_file.string() + "'; sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto report = codex_doctor::doctor_report(bin);
  // Measured before the assertions, so that only the probe's own time counts.
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Timed out while checking Codex CLI. Make sure `codex --version` runs in Terminal.");
  // The bounds enclose a limit of about five seconds: below 4900 ms the probe gave up too early,
  // and from 8000 ms on it waited too long, though still far less than the script's 30 seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
  const pid_t pid = std::stoi(testkit::read_file(pid_file));
  // Signal 0 sends nothing and only tests whether the process exists. A killed child that nobody
  // waited for would still exist as a zombie, so the probe must reap it as well.
  EXPECT_EQ(::kill(pid, 0), -1) << "the probe left its child running";
}

TEST(CodexDoctor, ReportOfAWorkingInstallation) {
  FakeTools tools;
  const std::string bin = tools.add("codex", kWorkingCodex);
  tools.add("node", "echo ' v22.3.0 '");
  auto report = codex_doctor::doctor_report(bin);
  ASSERT_TRUE(report) << report.error();
  const nlohmann::json expected = {
      {"ok", true},           {"codexBin", bin},          {"version", "codex-cli 0.50.0"},
      {"appServerOk", true},  {"details", nullptr},       {"path", codex_home::build_codex_path_env(bin)},
      {"nodeOk", true},       {"nodeVersion", "v22.3.0"}, {"nodeDetails", nullptr},
  };
  EXPECT_EQ(*report, expected);
  // The 21 characters are the opening brace, the first member and the quote that opens the next
  // name. nlohmann::json keeps an object's names sorted, and appServerOk comes first.
  EXPECT_EQ(report->dump().substr(0, 21), R"({"appServerOk":true,")");
  // Without a setting the report says null, not the name or path of the `codex` that was found
  // through PATH.
  EXPECT_EQ((*codex_doctor::doctor_report(std::nullopt))["codexBin"], nullptr);
}

TEST(CodexDoctor, FailingPiecesAreReportedNotRaised) {
  FakeTools tools;
  struct Case {
    std::string codex, node;
    nlohmann::json expected;  // the members that differ from a working installation
  };
  // `ok` needs both a version and a working app-server: the third script exits with 0 for
  // everything, but prints its version to stderr, so the version is null and `ok` is false. Node's
  // failure text is chosen as for Codex, stderr before stdout, with a fixed sentence when both are
  // empty. A Node that exits with 0 and prints nothing is not ok either, yet has no details.
  for (const auto& c : std::initializer_list<Case>{
           {"[ \"$1\" = --version ] && echo 1.0; exit 0", "echo v20",
            {{"ok", true}, {"appServerOk", true}, {"nodeOk", true}}},
           {"[ \"$1\" = --version ] && echo 1.0 && exit 0; exit 1", "echo v20",
            {{"ok", false}, {"appServerOk", false}, {"details", "Failed to run `codex app-server --help`."}}},
           {"[ \"$1\" = --version ] && echo 1.0 >&2; exit 0", "echo v20",
            {{"ok", false}, {"version", nullptr}, {"appServerOk", true}}},
           {kWorkingCodex, "echo ' bad install ' >&2; echo out; exit 1",
            {{"nodeOk", false}, {"nodeVersion", nullptr}, {"nodeDetails", "bad install"}}},
           {kWorkingCodex, "echo ' out only '; exit 1", {{"nodeOk", false}, {"nodeDetails", "out only"}}},
           {kWorkingCodex, "exit 1", {{"nodeOk", false}, {"nodeDetails", "Node failed to start."}}},
           {kWorkingCodex, "exit 0", {{"nodeOk", false}, {"nodeVersion", nullptr}, {"nodeDetails", nullptr}}},
       }) {
    const std::string bin = tools.add("codex", c.codex);
    tools.add("node", c.node);
    auto report = codex_doctor::doctor_report(bin);
    ASSERT_TRUE(report) << report.error() << c.codex;
    // Just the listed members are compared, so a case names what it is about and leaves the rest
    // open.
    for (const auto& [key, value] : c.expected.items()) {
      EXPECT_EQ((*report)[key], value) << key << " for " << c.codex << " / " << c.node;
    }
  }
}

TEST(CodexPathEnv, InheritedEntriesThenToolFoldersEachOnce) {
  testkit::TempDir tmp;
  const std::string home = (tmp / "home").string();
  fs::create_directories(tmp / "home/.nvm/versions/node/v20.1.0/bin");
  fs::create_directories(tmp / "home/.nvm/versions/node/v22.0.0/bin");
  fs::create_directories(tmp / "home/.nvm/versions/node/broken");  // no bin folder: skipped
  const std::string fixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  const std::string home_tools =
      home + "/.local/bin:" + home + "/.local/share/mise/shims:" + home + "/.cargo/bin:" + home + "/.bun/bin";

  std::vector<std::string> node_bins;
  // The expected order of the Node folders is read from the disk, because a directory listing has
  // no set order. This relies on two listings of the unchanged folder agreeing.
  for (const auto& entry : fs::directory_iterator(tmp / "home/.nvm/versions/node")) {
    if (fs::is_directory(entry.path() / "bin")) node_bins.push_back((entry.path() / "bin").string());
  }
  ASSERT_EQ(node_bins.size(), 2u);
  const std::string nodes = node_bins[0] + ":" + node_bins[1];

  struct Case {
    std::optional<std::string> path, home, bin;
    std::string expected;
  };
  // An empty PATH adds no entry of its own, so the result starts with the fixed folders.
  // Duplicates inherited from PATH stay, while an added folder that is already present is left
  // out.
  for (const auto& c : std::initializer_list<Case>{
           {"/usr/bin::/mine:", std::nullopt, std::nullopt,
            "/usr/bin:/mine:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin"},
           {std::nullopt, std::nullopt, "/opt/tools/codex", fixed + ":/opt/tools"},
           {"/a:/a", home, "codex", "/a:/a:" + fixed + ":" + home_tools + ":" + nodes},
           {"/opt/tools", std::nullopt, "/opt/tools/codex", "/opt/tools:" + fixed},
           {"", std::nullopt, "   ", fixed},
           {"", std::nullopt, "/codex", fixed + ":/"},
       }) {
    ScopedEnv env{{"PATH", c.path}, {"HOME", c.home}};
    EXPECT_EQ(codex_home::build_codex_path_env(c.bin), c.expected) << c.path.value_or("-") << " " << c.bin.value_or("-");
  }

  ScopedEnv env{{"PATH", "/usr/bin"}, {"HOME", std::nullopt}};
  EXPECT_EQ(codex_home::build_codex_command_with_bin("  ").program, "codex");
  // The spaces stay in the program name; trimming serves only to recognise a blank one.
  EXPECT_EQ(codex_home::build_codex_command_with_bin(" ./codex ").program, " ./codex ");
}

TEST(CodexDoctor, CommandsFallBackToTheStoredSetting) {
  FakeTools tools;
  const std::string stored = tools.add("stored-codex", kWorkingCodex);
  // Prints the same text whatever its arguments are, so its version tells which of the two
  // programs was run.
  const std::string other = tools.add("other-codex", "echo other 2.0");
  AppState state(tools.path("data"), {}, types::AppSettings{.codex_bin = stored}, {});
  EXPECT_EQ((*codex_doctor::codex_doctor(state, "  "))["codexBin"], stored);
  EXPECT_EQ((*codex_doctor::codex_doctor(state, std::nullopt))["version"], "codex-cli 0.50.0");
  EXPECT_EQ((*codex_doctor::codex_doctor(state, other))["version"], "other 2.0");
  EXPECT_TRUE(codex_doctor::is_codex_cli_installed(state, std::nullopt));
  // A given program that cannot be found is reported as missing. The stored one works here, but it
  // replaces a blank or absent argument, not a failing one.
  EXPECT_FALSE(codex_doctor::is_codex_cli_installed(state, tools.path("missing").string()));
}
