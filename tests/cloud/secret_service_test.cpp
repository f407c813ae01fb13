// The real program keeping its session in a real Secret Service: a private session bus (dbus-run-session) with
// GNOME Keyring unlocked on it. The tokens survive a restart of the program, and nothing of them lands in the
// program's data folder; without a Secret Service the session commands say so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/keychain.h"
#include "platform/process.h"
#include "support/peers.h"
#include "support/bridge_client.h"
#include "support/korvanth_program.h"
#include "support/poll_until.h"
#include "support/stub_http_server.h"
#include "support/stub_run_service.h"
#include "support/test_authority.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// PATH may be unset, in which case getenv returns null; an empty search path is passed instead of
// the null pointer.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  return process::find_executable(program, path ? path : "").has_value();
}

// A session bus of its own, with or without GNOME Keyring unlocked on it; everything of it lives under `dir`.
class PrivateSessionBus {
 public:
  PrivateSessionBus(const testkit::TempDir& dir, bool with_keyring) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    // The XDG rules want a runtime directory that its owner alone can enter. With replace the mode
    // becomes exactly 0700, whatever the umask left there.
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    process::Options options;
    options.program = "dbus-run-session";
    // The bus address becomes the first line on stdout, where the constructor reads it. The shell
    // then turns into cat, which blocks on stdin, so the session lives until the destructor closes
    // that pipe.
    std::string script = "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";
    if (with_keyring) {
      // The password reaches the daemon through its own pipe, without a newline, which leaves the
      // shell's stdin free for cat. The daemon's output is dropped so that it can't be taken for
      // the address, and a failed unlock exits before the echo.
      script = "printf '%s' \"$1\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; " + script;
    } else {
      // A bus on which no program provides, or can be started to provide, the Secret Service.
      testkit::write_file(dir / "bus.conf",
                          "<busconfig><type>session</type><listen>unix:tmpdir=" + (dir / "run").string() +
                              "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
      // The configuration names no service directory, so the bus has nothing it could start on
      // demand when a client asks for the Secret Service.
      options.args = {"--config-file=" + (dir / "bus.conf").string()};
    }
    // After the script, sh -c takes the next word as $0 and the one after it as $1. The second
    // "sh" therefore fills $0, and the password arrives as $1.
    options.args.insert(options.args.end(), {"--", "sh", "-c", script, "sh", "keyring-password"});
    // The keyring daemon keeps its files under these folders, so the keyring of the user who runs
    // the tests is neither read nor changed.
    options.env_add = {{"HOME", (dir / "home").string()},
                       {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
                       {"XDG_RUNTIME_DIR", (dir / "run").string()}};
    // With no display to reach, nothing in this session can open a prompt window on the desktop
    // and wait for an answer.
    options.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    auto child = process::Child::spawn(options);
    // A constructor that throws leaves no object to destroy, so the destructor can use child_
    // without a null check.
    if (!child) throw std::runtime_error(child.error());
    child_ = *child;
    // Blocks for at most 20 seconds. The line is printed after the keyring is unlocked, so once it
    // is here the Secret Service can be used.
    address = testkit::read_line_within(child_->stdout_fd(), 20s);
  }

  // Ends the session: the shell's input closes, and dbus-run-session takes the bus and the keyring down with it.
  ~PrivateSessionBus() {
    // cat sees the end of its input and exits, and dbus-run-session ends when the command it runs
    // has ended.
    child_->close_stdin();
    // 100 rounds of 50 ms give the session about 5 seconds to end by itself before it is killed.
    for (int i = 0; i < 100 && !child_->try_wait(); ++i) std::this_thread::sleep_for(50ms);
    if (!child_->try_wait()) child_->kill(SIGKILL);
    child_->wait();
  }

  std::string address;  // empty when the session did not start

 private:
  std::shared_ptr<process::Child> child_;
};

// Every file under `folder` whose bytes contain `secret`.
std::vector<std::string> files_containing(const fs::path& folder, const std::string& secret) {
  std::vector<std::string> found;
  // A missing folder makes this iterator throw, so a mistyped path fails the test instead of
  // passing as a folder without the secret.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Directories and sockets have no bytes to search, and opening a named pipe could block.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The match is on raw bytes, so it finds the secret inside binary files such as a database
    // too.
    if (bytes.str().find(secret) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

class SecretService : public ::testing::Test {
 protected:
  // Runs ahead of the test bodies, so a machine without the two programs gets no further than this
  // check and starts no bus.
  void SetUp() override {
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
      KORVANTH_SKIP_WITHOUT_PEER("dbus-run-session and gnome-keyring-daemon are needed (scripts/setup installs them)");
    }
  }

  // Takes the port and token from the program it is given, so the same helper talks to the first
  // program and to the restarted one.
  bridge_client::HttpAnswer call(const testkit::KorvanthProgram& program, const std::string& command,
                                 const std::string& body = "") {
    return bridge_client::invoke(program.port, program.token, command, body);
  }
};

TEST_F(SecretService, SessionRoundTripsThroughTheKeyringAndNeverTouchesTheDataFolder) {
  testkit::TempDir dir;
  // Declared after dir and so destroyed before it: the bus and keyring are gone by the time their
  // folder is removed.
  PrivateSessionBus bus(dir, true);
  ASSERT_FALSE(bus.address.empty());
  // Tokens unlike anything else in the folder, so that a find means a leak.
  const std::string refresh = "rt-" + std::to_string(::getpid()) + "-Zq7fXw2", rotated = refresh + "-rotated";
  const std::string access = "at-" + std::to_string(::getpid()) + "-Lm4pQs9";
  testkit::StubHttpServer api;
  // The expiry, 4102444800, is the start of the year 2100. The access token is therefore still
  // fresh after the restart, which the check for a single refresh depends on.
  api.route("POST", "/auth",
            {.body = R"({"accessToken":")" + access + R"(","refreshToken":")" + rotated +
                     R"(","user":{"id":"u1","email":"ada@example.com"},"expiresAt":4102444800})"});
  api.route("GET", "/billing", {.body = R"({"plan":"pro"})"});
  // Both programs below get this same environment and the same dir, so the keyring on this bus is
  // what carries the session from one to the other.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"SHELL", "/bin/sh"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address}, {"KORVANTH_API_URL", api.url()},
      {"XDG_RUNTIME_DIR", (dir / "run").string()}};
  const std::vector<std::string> no_display = {"DISPLAY", "WAYLAND_DISPLAY"};
  std::string output;
  {
    // The inner scope ends the first program before the second one starts on the same data folder.
    testkit::KorvanthProgram program(dir, env, no_display);
    ASSERT_NE(program.port, 0) << program.first_line();
    EXPECT_EQ(call(program, "auth_has_refresh_token").body, "false");
    auto stored = call(program, "auth_store_refresh_token", R"({"refreshToken":")" + refresh + R"("})");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(call(program, "auth_has_refresh_token").body, "true");
    // Stored, but never handed out over the bridge.
    const auto asked = call(program, "auth_get_refresh_token");
    EXPECT_EQ(asked.status, 400);
    EXPECT_EQ(asked.body, keychain::kRefreshTokenRefusal);

    auto session = call(program, "refresh_korvanth_session");
    ASSERT_EQ(session.status, 200) << session.body;
    EXPECT_EQ(session.body.find(access), std::string::npos);
    // The whole body is compared, so the refresh token must be sent unchanged and with nothing
    // beside it.
    ASSERT_EQ(api.requests().back().body, R"({"userRefreshToken":")" + refresh + R"("})");
    // Stopping comes before reading stderr, so that what is printed during shutdown is searched
    // for the tokens as well.
    program.stop();
    output = program.first_line() + program.stderr_text();
  }
  {
    // A new program finds the rotated refresh token and reuses the access token: no second refresh.
    testkit::KorvanthProgram program(dir, env, no_display);
    ASSERT_NE(program.port, 0) << program.first_line();
    EXPECT_EQ(call(program, "auth_has_refresh_token").body, "true");
    // This command needs an access token. The new program has none in memory, so it has to come
    // from the keyring.
    EXPECT_EQ(call(program, "get_user_billing").body, R"({"plan":"pro"})");
    EXPECT_EQ(api.count("/auth"), 1u);
    EXPECT_EQ(api.requests().back().header("authorization"), "Bearer " + access);
    // The kept refresh token is the rotated one: a refresh now sends it.
    ASSERT_EQ(call(program, "refresh_korvanth_session").status, 200);
    EXPECT_EQ(api.requests().back().body, R"({"userRefreshToken":")" + rotated + R"("})");

    // rotated begins with refresh, so a search for refresh finds both. The search comes after the
    // second refresh, when both programs have had their chance to write.
    for (const auto& secret : {refresh, rotated, access}) {
      EXPECT_EQ(files_containing(dir / "data/com.korvanth", secret), std::vector<std::string>{}) << secret;
    }

    EXPECT_EQ(call(program, "auth_delete_refresh_token").body, "null");
    EXPECT_EQ(call(program, "auth_has_refresh_token").body, "false");
    // The access token was good until 2100, so this refusal shows that deleting the refresh token
    // took the stored access token away too.
    EXPECT_EQ(call(program, "get_user_billing").body, "No refresh token in keychain");
    program.stop();
    output += program.first_line() + program.stderr_text();
  }
  // Checked once both programs have stopped, over the output gathered from the two of them.
  for (const auto& secret : {refresh, rotated, access}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << "printed: " << secret;
  }
}

TEST_F(SecretService, TheProgramFollowsACloudRunAndItsEndStopsEveryWatcher) {
  testkit::TempDir dir;
  PrivateSessionBus bus(dir, true);
  ASSERT_FALSE(bus.address.empty());
  testkit::StubHttpServer api;
  api.route("POST", "/auth", {.body = R"({"accessToken":"at-run","refreshToken":"rt-run","user":{"id":"u1","email":"ada@example.com"},"expiresAt":4102444800})"});
  testkit::TestAuthority authority;
  auto [certificate, key] = authority.server_certificate();
  // The run service speaks TLS with a certificate from the test's own authority; the program
  // accepts it because SSL_CERT_FILE below names that authority.
  testkit::StubRunService runs(testkit::TlsIdentity{certificate, key});
  testkit::KorvanthProgram program(dir,
                                   {{"SHELL", "/bin/sh"},
                                    {"DBUS_SESSION_BUS_ADDRESS", bus.address},
                                    {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                    {"KORVANTH_API_URL", api.url()},
                                    {"KORVANTH_CLOUD_RUN_URL", runs.url()},
                                    {"SSL_CERT_FILE", authority.certificate_file(dir.path()).string()}},
                                   {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_NE(program.port, 0) << program.first_line();
  const auto task = call(program, "db_task_create", R"({"title":"Fix login","environment":"cloud"})");
  ASSERT_EQ(task.status, 200) << task.body;
  const std::string task_id = nlohmann::json::parse(task.body).at("id");
  const std::string args = nlohmann::json{{"taskId", task_id}}.dump();
  // Asked before the setting is switched on below, so the refusal comes from the feature switch.
  // The same call succeeds later.
  EXPECT_EQ(call(program, "watch_cloud_run", args).body, "Cloud beta feature is disabled.");
  ASSERT_EQ(call(program, "auth_store_refresh_token", R"({"refreshToken":"rt-1"})").status, 200);
  ASSERT_EQ(call(program, "update_app_settings", R"({"settings":{"cloudEnabled":true}})").status, 200);

  // The page connects before the watch starts, otherwise the first events could be sent while
  // nobody is listening.
  bridge_client::EventClient page(program.port, {"/events?token=" + program.token});
  ASSERT_TRUE(page.connected) << page.error;
  const auto event = [&](const std::string& type, nlohmann::json fields) {
    fields["taskId"] = task_id;
    fields["type"] = type;
    return fields.dump();
  };
  // One script per stream: the first run gets three messages that end in "finished", and the
  // second run gets a stream that stays open.
  runs.streams({{.messages = {testkit::text_message(event("run.status", {{"status", "running"}})),
                              testkit::text_message(event("run.pr", {{"number", 7}, {"url", "https://x/pull/7"}})),
                              testkit::text_message(event("run.status", {{"status", "finished"}}))}},
                {.end = testkit::StreamScript::End::Listen}});
  EXPECT_EQ(call(program, "watch_cloud_run", args).body, "null");
  std::vector<std::string> seen;
  // Other kinds of events may arrive in between and are skipped. When no frame comes, the program
  // is stopped first so that its stderr is complete in the failure message.
  while (seen.size() < 3) {
    auto frame = page.next();
    if (!frame) {
      program.stop();
      FAIL() << "only " << seen.size() << " events; the program said: " << program.stderr_text();
    }
    const auto delivered = nlohmann::json::parse(*frame);
    if (delivered["event"] == "cloud-run-event") seen.push_back(delivered["payload"]["type"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"run.status", "run.pr", "run.status"}));
  // The page can receive the last event before the task's new status is readable, so the status is
  // polled for instead of being read once.
  ASSERT_TRUE(testkit::poll_until(5000ms, [&] {
    return nlohmann::json::parse(call(program, "db_task_get", args).body)["task"]["status"] == "complete";
  }));
  EXPECT_EQ(nlohmann::json::parse(call(program, "load_cloud_run_events", args).body).size(), 3u);
  // Still one request after the run has finished: the watcher did not reconnect to a run that was
  // over.
  EXPECT_EQ(runs.stream_requests(), 1u);
  EXPECT_EQ(runs.requests().at(0).header("authorization"), "Bearer at-run");

  // A second run stays open until the program ends, which ends its watcher with it.
  const auto other = call(program, "db_task_create", R"({"title":"Other","environment":"cloud"})");
  const std::string other_args = nlohmann::json{{"taskId", nlohmann::json::parse(other.body).at("id")}}.dump();
  EXPECT_EQ(call(program, "watch_cloud_run", other_args).body, "null");
  // Without this wait the program could be stopped before the stream is open, and the checks below
  // would prove nothing about ending a live watcher.
  ASSERT_TRUE(testkit::poll_until(5000ms, [&] { return runs.open_streams() == 1; }));
  const auto stopping = std::chrono::steady_clock::now();
  program.stop();
  // The stream would stay open by itself, so a shutdown that waited for its end would overrun
  // these 3 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_TRUE(testkit::poll_until(1000ms, [&] { return runs.open_streams() == 0; }));
}

TEST_F(SecretService, WithoutASecretServiceTheCommandsSaySo) {
  struct Case {
    std::string name;
    bool bus;  // a session bus without any keyring on it, else none at all
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {"no session bus", false, ""},
           {"a bus without a keyring", true, "org.freedesktop.secrets"},
       }) {
    testkit::TempDir dir;
    // Filled in for the case with a bus. Like the bus in the other tests it is declared after dir,
    // so it ends before the folder goes.
    std::optional<PrivateSessionBus> bus;
    std::vector<std::pair<std::string, std::string>> env = {{"SHELL", "/bin/sh"}};
    std::vector<std::string> remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    if (c.bus) {
      bus.emplace(dir, false);
      ASSERT_FALSE(bus->address.empty()) << c.name;
      env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->address);
    } else {
      // Without an address, D-Bus clients look for a socket named "bus" in the runtime directory.
      // Pointing that at a folder this test doesn't create keeps the desktop's real session bus
      // out of reach.
      env.emplace_back("XDG_RUNTIME_DIR", (dir / "no-run").string());
      remove.push_back("DBUS_SESSION_BUS_ADDRESS");
    }
    testkit::KorvanthProgram program(dir, env, remove);
    ASSERT_NE(program.port, 0) << program.first_line();
    // A read, a write and a refresh, since all three have to go through the store and should give
    // the same explanation.
    for (const auto& [command, body] : std::vector<std::pair<std::string, std::string>>{
             {"auth_has_refresh_token", ""},
             {"auth_store_refresh_token", R"({"refreshToken":"rt-unkept-7Hq"})"},
             {"refresh_korvanth_session", ""},
         }) {
      auto answer = call(program, command, body);
      EXPECT_EQ(answer.status, 400) << c.name << " " << command;
      EXPECT_TRUE(answer.body.starts_with("No Secret Service is running")) << c.name << " " << command << ": " << answer.body;
      EXPECT_NE(answer.body.find(c.detail), std::string::npos) << c.name << ": " << answer.body;
    }
    program.stop();
    // The whole data folder is searched after the program has stopped, so a token written late
    // would be found too.
    EXPECT_EQ(files_containing(dir / "data", "rt-unkept-7Hq"), std::vector<std::string>{}) << "no fallback file";
  }
}

}  // namespace
