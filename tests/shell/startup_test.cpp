// Start-up steps: ".env" loading, the login-shell PATH, the data directory, run options, the application
// context, and the setup step over real store files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/agent_session.h"
#include "agents/sidecar.h"
#include "core/program_env.h"
#include "platform/process.h"
#include "shell/lib.h"
#include "support/fake_sidecar.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "dictation/dictation_state.h"

namespace {

using namespace std::chrono_literals;
using Vars = std::vector<std::pair<std::string, std::string>>;

// Each row checks one rule of syntax on text alone, with no file or environment involved. A row
// holding nullopt expects the whole text to be refused, while an empty Vars expects success with
// nothing defined, so "" and "NO_EQUALS" are different outcomes.
TEST(Dotenv, Parsing) {
  struct Case {
    std::string text;
    std::optional<Vars> vars;  // none: malformed
  };
  for (const auto& c : std::vector<Case>{
           {"", Vars{}},
           {"A=1\nB=two words\n", Vars{{"A", "1"}, {"B", "two words"}}},
           {"# comment\n\n  export KEY = value # trailing\r\n", Vars{{"KEY", "value"}}},
           {"URL=http://x/#anchor", Vars{{"URL", "http://x/#anchor"}}},
           {"EMPTY=\nNEXT=1", Vars{{"EMPTY", ""}, {"NEXT", "1"}}},
           {"S='single $HOME \\n'", Vars{{"S", "single $HOME \\n"}}},
           {R"(D="line\nnext \"q\" \\ \$")", Vars{{"D", "line\nnext \"q\" \\ $"}}},
           {"M=\"two\nlines\"\nX=1", Vars{{"M", "two\nlines"}, {"X", "1"}}},
           {"Q=\"quoted\" # note", Vars{{"Q", "quoted"}}},
           {"dotted.name=1", Vars{{"dotted.name", "1"}}},
           {"NO_EQUALS\n", std::nullopt},
           {"=value", std::nullopt},
           {"1ABC=x", std::nullopt},
           {"Q=\"open", std::nullopt},
           {"Q=\"closed\" trailing", std::nullopt},
       }) {
    auto got = lib::parse_dotenv(c.text);
    // ASSERT, not EXPECT: once both sides agree on having a value, the dereference of c.vars below
    // is valid.
    ASSERT_EQ(got.has_value(), c.vars.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.vars) << c.text;
    }
  }
}

// A ".env" file of `text` with `mode`, in a fresh folder of `dir`.
std::filesystem::path dotenv_file(const testkit::TempDir& dir, const std::string& name, const std::string& text,
                                  mode_t mode = 0600) {
  const auto file = dir / name / ".env";
  // chmod sets the mode after the write because a mode given at creation is narrowed by the umask:
  // 0620 under umask 022 would become 0600, and the group-writable case would test nothing.
  testkit::write_file(file, text);
  ::chmod(file.c_str(), mode);
  return file;
}

// Whether `process::environment` would give a child the variable `name`.
bool children_get(const std::string& name) {
  for (const auto& entry : process::environment({})) {
    // The "=" is part of the match so that a longer name does not count: "PATH" must not be found
    // in "PATH_EXTRA=1".
    if (entry.starts_with(name + "=")) return true;
  }
  return false;
}

// One load shows three outcomes: a setting of the program is taken from the file, one already set
// in the environment wins over the file, and a name that is no setting is dropped and reported.
TEST(Dotenv, OwnVariablesOfAnOwnerOnlyFileStayInTheProgram) {
  testkit::TempDir dir;
  // Values held by program_env outlive a single test, so they are cleared before the load and
  // again at the end; otherwise a leftover could satisfy or spoil a check.
  program_env::clear();
  testkit::ScopedEnv env{{"KORVANTH_API_URL", std::nullopt},
                         {"KORVANTH_SYNC_URL", "from-environment"},
                         {"GITHUB_CLIENT_SECRET", std::nullopt},
                         {"LD_PRELOAD", std::nullopt},
                         {"NODE_OPTIONS", std::nullopt}};
  // The default mode 0600 matters here: with group or other bits set, the file would be ignored as
  // a whole.
  const auto file = dotenv_file(dir, "config",
                                "KORVANTH_API_URL=http://api.test/\nKORVANTH_SYNC_URL=from-file\n"
                                "GITHUB_CLIENT_SECRET=shh\nLD_PRELOAD=./x.so\nNODE_OPTIONS=--require ./x.js\n");
  testing::internal::CaptureStderr();
  lib::load_dotenv(file);
  const std::string said = testing::internal::GetCapturedStderr();

  EXPECT_EQ(program_env::get("KORVANTH_API_URL"), "http://api.test/");
  EXPECT_EQ(program_env::get("KORVANTH_SYNC_URL"), "from-environment") << "a variable already set keeps its value";
  EXPECT_EQ(program_env::get("GITHUB_CLIENT_SECRET"), "shh");
  // KORVANTH_SYNC_URL is absent from this list because the test itself put it into the
  // environment.
  for (const char* name : {"KORVANTH_API_URL", "GITHUB_CLIENT_SECRET", "LD_PRELOAD", "NODE_OPTIONS"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name << " must not enter the environment";
    EXPECT_FALSE(children_get(name)) << name;
  }
  EXPECT_EQ(program_env::get("LD_PRELOAD"), std::nullopt);
  // Comparing the whole captured text also rules out a second line, and shows that the dropped
  // variables are reported by name without their values.
  EXPECT_EQ(said, "[env] " + file.string() +
                      ": left out what is not a setting of this program: LD_PRELOAD, NODE_OPTIONS\n");
  program_env::clear();
}

TEST(Dotenv, SecretsLeaveTheEnvironmentOnceRead) {
  program_env::clear();
  testkit::ScopedEnv env("GITHUB_CLIENT_SECRET", "from-environment");
  // Checked before the secret is adopted, while getenv would still find it, so this proves the
  // filter applied to a child's environment and not the later removal.
  EXPECT_FALSE(children_get("GITHUB_CLIENT_SECRET")) << "never inherited, even while still set";
  program_env::adopt_secrets_from_environment();
  EXPECT_EQ(std::getenv("GITHUB_CLIENT_SECRET"), nullptr);
  EXPECT_EQ(program_env::get("GITHUB_CLIENT_SECRET"), "from-environment");

  // Set again later (by a test, say): read once more, it moves out of the environment at that read.
  ::setenv("GITHUB_CLIENT_SECRET", "later", 1);
  EXPECT_EQ(program_env::get("GITHUB_CLIENT_SECRET"), "later");
  EXPECT_EQ(std::getenv("GITHUB_CLIENT_SECRET"), nullptr);
  // The variable has left the environment by now, so this answer comes from the program's own
  // copy, and shows that "later" replaced "from-environment" there.
  EXPECT_EQ(program_env::get("GITHUB_CLIENT_SECRET"), "later");
  program_env::clear();
}

TEST(Dotenv, FileOthersCanTouchOrThatIsNoPlainFileIsIgnoredWithOneLine) {
  testkit::TempDir dir;
  // The link's target would be accepted if loaded directly, so the link row can fail only because
  // of the link itself.
  const auto owner_only = dotenv_file(dir, "target", "KORVANTH_API_URL=linked\n");
  std::filesystem::create_directories(dir / "link");
  std::filesystem::create_symlink(owner_only, dir / "link/.env");
  std::filesystem::create_directories(dir / "folder/.env");
  struct Case {
    std::filesystem::path file;
    std::string reason;
  };
  // Mode 620 grants the group writing but no reading, so write access alone is enough to refuse a
  // file. The symbolic link text is the system's message for ELOOP, which open gives when told not
  // to follow links. In the malformed row the first line is valid, yet the variable must stay
  // unset: a file is applied whole or not at all.
  for (const auto& c : std::vector<Case>{
           {dotenv_file(dir, "readable", "KORVANTH_API_URL=x\n", 0644), "other users can read or change it (mode 644)"},
           {dotenv_file(dir, "group-writable", "KORVANTH_API_URL=x\n", 0620), "other users can read or change it (mode 620)"},
           {dir / "link/.env", "Too many levels of symbolic links"},
           {dir / "folder/.env", "it is not a regular file"},
           {dotenv_file(dir, "malformed", "KORVANTH_API_URL=x\nnot a line\n"), "line 2: expected '='"},
       }) {
    // Cleared for each row, so a value wrongly accepted from one file cannot show up as a failure
    // of the next.
    program_env::clear();
    testkit::ScopedEnv env("KORVANTH_API_URL", std::nullopt);
    testing::internal::CaptureStderr();
    lib::load_dotenv(c.file);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(program_env::get("KORVANTH_API_URL"), std::nullopt) << c.file;
    EXPECT_TRUE(said.starts_with("[env] ignoring " + c.file.string() + ": " + c.reason)) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }

  testing::internal::CaptureStderr();
  // Neither the folder nor the file exists. The ".env" file is optional, so its absence is silent,
  // unlike a file that is present but refused.
  lib::load_dotenv(dir / "missing/.env");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no file, nothing to say";
  program_env::clear();
}

TEST(Dotenv, ConfigurationFolderFollowsXdgConfigHome) {
  testkit::ScopedEnv env{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/u"}};
  EXPECT_EQ(lib::config_dir("com.korvanth"), std::filesystem::path("/cfg/com.korvanth"));
  // A relative XDG_CONFIG_HOME counts as unset, so the folder falls back to ".config" under HOME
  // and does not depend on the working directory.
  env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(lib::config_dir("com.korvanth"), std::filesystem::path("/u/.config/com.korvanth"));
}

// A stand-in login shell: runs the command it is given with /bin/sh, after `prelude`.
std::filesystem::path fake_shell(const testkit::TempDir& dir, const std::string& name, const std::string& prelude) {
  auto path = dir / name;
  // The script consists of the prelude alone, so the prelude decides whether the command runs. It
  // arrives as the fourth argument, hence "$4" in the table below.
  testkit::write_file(path, "#!/bin/sh\n" + prelude + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(LoginShellPath, AdoptsOnlyThePrintedPath) {
  testkit::TempDir dir;
  struct Case {
    std::string name, prelude;
    std::optional<std::string> path;
    std::string error;  // expected start of the error text
  };
  // The noisy row prints a decoy "PATH=/fake" before the real environment and exits with 3;
  // neither the decoy nor the status may affect the result once the environment was printed. In
  // the no-path row, env -i empties the environment first, so the command runs and prints but has
  // no PATH to report.
  for (const auto& c : std::vector<Case>{
           {"plain", "PATH=/login/bin:/usr/bin; export PATH; exec /bin/sh -c \"$4\"", "/login/bin:/usr/bin", ""},
           {"noisy", "echo 'welcome'; echo \"PATH=/fake\"; PATH=/real/bin:/bin; export PATH; /bin/sh -c \"$4\"; "
                     "echo bye; exit 3",
            "/real/bin:/bin", ""},
           {"silent", "exit 0", std::nullopt, "printed no environment (exit status 0)"},
           {"no-path", "exec /usr/bin/env -i /bin/sh -c \"$4\"", std::nullopt, "printed no PATH"},
       }) {
    auto shell = fake_shell(dir, c.name, c.prelude);
    auto got = lib::login_shell_path(shell.string(), 5s);
    ASSERT_EQ(got.has_value(), c.path.has_value()) << c.name << ": " << (got ? *got : got.error());
    if (got) {
      EXPECT_EQ(*got, *c.path) << c.name;
    } else {
      // The table leaves out the shell's path because the temporary folder differs between runs.
      // The two parts are joined and compared in full.
      EXPECT_EQ(got.error(), shell.string() + " " + c.error) << c.name;
    }
  }
  EXPECT_EQ(lib::login_shell_path("", 5s).error(), "SHELL is not set");
  EXPECT_EQ(lib::login_shell_path((dir / "missing").string(), 5s).error(),
            "cannot run " + (dir / "missing").string() + ": No such file or directory");
}

TEST(LoginShellPath, ShellThatNeverEndsCostsOnlyTheTimeLimit) {
  testkit::TempDir dir;
  // The second case leaves a background child holding the output open after the shell itself has gone.
  for (const std::string prelude : {"exec sleep 60", "sleep 60 & exit 0"}) {
    auto shell = fake_shell(dir, "hang", prelude);
    auto started = std::chrono::steady_clock::now();
    auto got = lib::login_shell_path(shell.string(), 300ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got.has_value()) << prelude;
    EXPECT_EQ(got.error(), shell.string() + " did not finish within 300 ms") << prelude;
    // The bound is loose against the 300 ms limit so that a slow machine still passes, yet far
    // below the 60 seconds of the sleep.
    EXPECT_LT(took, 5s) << prelude;
  }
}

TEST(LoginShellPath, RealLoginShell) {
  testkit::TempDir home;
  // An empty home folder keeps the personal profile files of whoever runs the test out of the
  // result. The system's own profile still counts, so only a "/bin" somewhere in the PATH is
  // expected.
  testkit::ScopedEnv env("HOME", home.path().string());
  auto got = lib::login_shell_path("/bin/bash", 5s);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_NE(got->find("/bin"), std::string::npos);
}

TEST(DataDir, XdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  };
  // Only an absolute XDG_DATA_HOME is used. Relative, empty and unset values all lead to
  // ".local/share" under HOME.
  for (const auto& c : std::vector<Case>{
           {"/xdg", "/home/u", "/xdg/com.korvanth"},
           {"relative/xdg", "/home/u", "/home/u/.local/share/com.korvanth"},
           {"", "/home/u", "/home/u/.local/share/com.korvanth"},
           {std::nullopt, "/home/u", "/home/u/.local/share/com.korvanth"},
       }) {
    testkit::ScopedEnv env("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(lib::data_dir("com.korvanth"), c.expected);
  }
}

// Without a flag or KORVANTH_PORT the system chooses a free port at every start (0); one asked for is fixed.
TEST(RunOptions, PortFromFlagThenEnvironmentElseChosenAtEachStart) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::optional<std::uint16_t> port;  // none: refused
    bool fixed;
    bool headless;
    std::string error;
  };
  // The flag wins over the environment, even as "--port=0", which turns a requested 5000 back into
  // a free choice and so is not fixed. An empty variable counts as unset. 70000 is refused because
  // a 16-bit port ends at 65535.
  for (const auto& c : std::vector<Case>{
           {{}, nullptr, 0, false, false, ""},
           {{}, "", 0, false, false, ""},
           {{"--headless"}, "5000", 5000, true, true, ""},
           {{"--port", "6000"}, "5000", 6000, true, false, ""},
           {{"--port=0", "--headless"}, "5000", 0, false, true, ""},
           {{"--port"}, nullptr, std::nullopt, false, false, "--port needs a value"},
           {{"--port", "70000"}, nullptr, std::nullopt, false, false, "Invalid port: 70000"},
           {{}, "http", std::nullopt, false, false, "Invalid port: http"},
           {{"--window"}, nullptr, std::nullopt, false, false, "unknown argument: --window"},
       }) {
    // The variable's value is passed in as an argument, so the rows need no change to the real
    // environment.
    auto got = lib::parse_run_options(c.args, c.env);
    ASSERT_EQ(got.has_value(), c.port.has_value()) << testing::PrintToString(c.args);
    if (got) {
      EXPECT_EQ(got->port, *c.port) << testing::PrintToString(c.args);
      EXPECT_EQ(got->port_fixed, c.fixed) << testing::PrintToString(c.args);
      EXPECT_EQ(got->headless, c.headless);
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(AppContext, IdentityWindowsAndAllowLists) {
  auto context = api::build_context();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->identifier, "com.korvanth");
  EXPECT_EQ(context->product_name, "Korvanth");
  // The version is pinned by these three checks, so they must change together with the program's
  // version.
  EXPECT_EQ(context->version.major, 0u);
  EXPECT_EQ(context->version.minor, 25u);
  EXPECT_EQ(context->version.patch, 6u);
  ASSERT_EQ(context->windows.size(), 1u);
  EXPECT_EQ(context->windows[0].label, "main");
  EXPECT_EQ(context->about_window.page, "index.html?window=about");
  for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>>{
           {"https://example.com", true}, {"HTTP://example.com", true}, {"mailto:a@b.c", true},
           {"tel:123", true}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
           {"korvanth://auth/callback", false}, {"https://", false}, {"", false}}) {
    EXPECT_EQ(api::allows_link(*context, url), allowed) << url;
  }
}

TEST(AppContext, VersionParsing) {
  // Exactly three numbers are required, without leading zeros ("01.2.3" fails). A pre-release or
  // build part may follow, but a bare "-" with nothing after it is refused.
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"0.25.6", true}, {"1.2.3-beta.1+build.5", true}, {"1.2", false}, {"1.2.3.4", false},
           {"01.2.3", false}, {"1.2.x", false}, {"1.2.3-", false}, {"", false}}) {
    EXPECT_EQ(api::parse_version(text).has_value(), ok) << text;
  }
}

TEST(Setup, BuildsStateFromTheStoresAndInitialisesTheDatabase) {
  testkit::TempDir dir;
  auto data = dir / "data";
  // Writing the stores creates the data folder before setup runs, so the 0700 checked at the end
  // holds for a folder that setup did not create itself.
  testkit::write_file(data / "settings.json", R"({"theme": "dark"})");
  testkit::write_file(data / "keys.json", R"({"anthropicApiKey": "  sk-ant  ", "openaiApiKey": null})");
  // A store that cannot be parsed must not stop the start: it yields an empty workspace list,
  // while the other stores load normally.
  testkit::write_file(data / "workspaces.json", "not json");
  testkit::FakeSidecar fake(nlohmann::json::parse(R"({"on": {"probe": [{"reply": "$env.ANTHROPIC_API_KEY"}]}})"));
  // Declared after the folder and the fake sidecar, so app is destroyed first and both still exist
  // while it shuts down.
  auto app = lib::setup(data, sidecar::Options{.executable = fake.executable()});
  EXPECT_TRUE(std::filesystem::exists(data / "korvanth.db"));
  EXPECT_EQ(app.state->db_path, data / "korvanth.db");
  EXPECT_EQ(app.state->settings_path, data / "settings.json");
  EXPECT_EQ(app.state->settings_copy().theme, "dark");
  // The state keeps the key exactly as stored, spaces included; trimming happens only on the way
  // to the sidecar, as the next test shows.
  EXPECT_EQ(app.state->keys_copy().anthropic_api_key, "  sk-ant  ");
  EXPECT_TRUE(app.state->workspaces.empty());
  EXPECT_TRUE(agents::runtime(*app.state).sessions.empty());
  EXPECT_EQ(dictation::runtime(*app.state).dictation.status.model_id, "base");
  EXPECT_EQ(dictation::runtime(*app.state).dictation.phase, dictation::DictationPhase::Idle);
  EXPECT_FALSE(dictation::runtime(*app.state).dictation.session);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The sidecar is started at start-up only when a workspace uses Claude; a stored Anthropic key alone starts
// nothing. The warm start runs in the background with the stored key, trimmed.
TEST(Setup, WarmStartsTheSidecarOnlyWhenAWorkspaceUsesClaude) {
  for (const char* provider : {"codex", "claude"}) {
    SCOPED_TRACE(provider);
    testkit::TempDir dir;
    auto data = dir / "data";
    // Both rounds store the same key, so the workspace's provider is the only difference between
    // them.
    testkit::write_file(data / "keys.json", R"({"anthropicApiKey": "  sk-ant  "})");
    testkit::write_file(data / "workspaces.json",
                        nlohmann::json::array({{{"id", "w1"},
                                                {"name", "repo"},
                                                {"path", (dir / "repo").string()},
                                                {"kind", "main"},
                                                {"settings", {{"agentProvider", provider}}}}})
                            .dump());
    // The fake answers "probe" with the key found in its own environment, which lets the test see
    // what the process was started with.
    testkit::FakeSidecar fake(nlohmann::json::parse(R"({"on": {"probe": [{"reply": "$env.ANTHROPIC_API_KEY"}]}})"));
    auto app = lib::setup(data, sidecar::Options{.executable = fake.executable()});
    ASSERT_EQ(app.state->workspaces.size(), 1u);
    if (std::string_view(provider) == "codex") {
      // Something that must not happen cannot be polled for, so a mistaken background start gets
      // half a second to show itself. The spawn count also catches a process that has already
      // ended again.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(sidecar::client(*app.state)->is_running());
      EXPECT_EQ(fake.spawns(), 0u);
      continue;
    }
    EXPECT_TRUE(testkit::eventually([&] { return sidecar::client(*app.state)->is_running(); }));
    EXPECT_EQ(sidecar::client(*app.state)->rpc("probe", nlohmann::json::object()), nlohmann::json("sk-ant"));
    sidecar::client(*app.state)->stop();
  }
}

TEST(Sidecar, StartFailsCleanlyWithoutItsExecutable) {
  testkit::TempDir dir;
  sidecar::KorvanthSidecar missing(dir / "korvanth-sidecar");
  auto started = missing.start("key");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "No such file or directory");
  EXPECT_FALSE(missing.is_running());
  // No process stands behind this call, so stop() has to return without one to end or wait for.
  missing.stop();
  EXPECT_EQ(sidecar::executable_path().filename(), "korvanth-sidecar");
}

}  // namespace
