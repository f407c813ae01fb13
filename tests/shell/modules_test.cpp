// The modules beside the program (the desktop window, the Secret Service store, the microphone): loading one by
// name, the reasons given when one is missing, lacks its entry or belongs to another build, and the real program,
// which maps none of their libraries, nor libcurl, until one is used.
#include <gtest/gtest.h>

#include "platform/audio_input.h"
#include "platform/credential_store.h"
#include "core/shared_module.h"
#include "platform/window_host.h"
#include "support/peers.h"
#include "support/bridge_client.h"
#include "support/korvanth_program.h"
#include "support/paths.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"

namespace {

// The shared libraries mapped into process `pid`.
std::string mapped_files(pid_t pid) { return testkit::read_file("/proc/" + std::to_string(pid) + "/maps"); }

TEST(Modules, ALoadThatFailsSaysWhy) {
  testkit::TempDir dir;
  testkit::write_file(dir / "text.so", "not a shared object\n");
  const auto audio = testkit::binary_dir() / audio_input::kPortAudioModule;
  struct Case {
    std::string name;
    std::filesystem::path file;
    const char* entry;
    unsigned abi;
    std::vector<std::string> said;
  };
  for (const auto& c : std::vector<Case>{
           {"missing", dir / "none.so", audio_input::kHostEntry, audio_input::kHostAbi,
            {"cannot load the module " + (dir / "none.so").string() + ": ", "No such file or directory"}},
           {"not a shared object", dir / "text.so", audio_input::kHostEntry, audio_input::kHostAbi,
            {"cannot load the module " + (dir / "text.so").string() + ": "}},
           {"no such entry", audio, "korvanth_no_such_entry", audio_input::kHostAbi,
            {"the module " + audio.string() + " has no entry korvanth_no_such_entry"}},
           {"another build", audio, audio_input::kHostEntry, audio_input::kHostAbi + 1,
            {"the module belongs to another build of the program"}},
       }) {
    auto made = shared_module::make<audio_input::Host>(c.file, c.entry, c.abi);
    ASSERT_FALSE(made) << c.name;
    for (const auto& part : c.said) {
      EXPECT_NE(made.error().find(part), std::string::npos) << c.name << ": " << made.error();
    }
  }
  // A name without a folder is taken beside the running program (here the test program).
  auto beside =
      shared_module::make<audio_input::Host>("korvanth-none.so", audio_input::kHostEntry, audio_input::kHostAbi);
  ASSERT_FALSE(beside);
  EXPECT_NE(beside.error().find((*shared_module::program_dir() / "korvanth-none.so").string()), std::string::npos)
      << beside.error();
}

TEST(Modules, AModuleOfThisBuildOpensItsObject) {
  auto host = shared_module::make<audio_input::Host>(testkit::binary_dir() / audio_input::kPortAudioModule,
                                                     audio_input::kHostEntry, audio_input::kHostAbi);
  ASSERT_TRUE(host) << host.error();
  EXPECT_NE(host->get(), nullptr);
  const auto secrets = testkit::binary_dir() / credential_store::kSecretServiceModule;
  if (!std::filesystem::exists(secrets)) KORVANTH_SKIP_WITHOUT_PEER("this build has no Secret Service module");
  auto store = shared_module::make<credential_store::Store>(secrets, credential_store::kStoreEntry,
                                                            credential_store::kStoreAbi);
  ASSERT_TRUE(store) << store.error();
  EXPECT_NE(store->get(), nullptr);
}

// Without its module a window, the secret store and the microphone each fail in their own way, with the loader's
// text where the interface carries one.
TEST(Modules, WithoutTheirModuleTheFrontEndsFailWithTheLoadersText) {
  testkit::TempDir dir;
  const std::string missing = "cannot load the module " + (dir / "none.so").string() + ": ";
  auto desktop = window_host::module_desktop((dir / "none.so").string())(window_host::DesktopOptions{});
  ASSERT_FALSE(desktop);
  EXPECT_TRUE(desktop.error().starts_with(missing)) << desktop.error();

  auto store = credential_store::module_store((dir / "none.so").string());
  auto got = store->get("com.korvanth.app", "refresh");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Secret Service error: " + missing)) << got.error();
  EXPECT_FALSE(store->set("com.korvanth.app", "refresh", "x"));
  EXPECT_FALSE(store->remove("com.korvanth.app", "refresh"));

  EXPECT_EQ(audio_input::module_host((dir / "none.so").string())->default_input_device(), nullptr);
}

// A headless run answers without the window toolkit, the Secret Service client, the audio libraries or libcurl;
// the first HTTP request loads libcurl, and the first call on the secret store loads its module (found beside the
// program), which then answers for itself.
TEST(Modules, AHeadlessRunMapsTheirLibrariesOnlyOnceUsed) {
  testkit::TempDir dir;
  testkit::StubHttpServer updates;
  updates.route("GET", "/update", {.status = 204});
  testkit::KorvanthProgram program(dir,
                                   {{"SHELL", "/bin/sh"},
                                    {"XDG_RUNTIME_DIR", (dir / "no-run").string()},
                                    {"KORVANTH_UPDATE_ENDPOINT", updates.url() + "/update"}},
                                   {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
  ASSERT_NE(program.port, 0) << program.first_line();
  ASSERT_EQ(bridge_client::invoke(program.port, program.token, "get_app_settings").status, 200);
  const std::string before = mapped_files(program.pid());
  for (const char* library : {"libgtk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk", "libsecret-1.so",
                              "libglib-2.0.so", "libportaudio.so", "libasound.so", "libcurl.so", "libldap",
                              window_host::kDesktopModule, credential_store::kSecretServiceModule,
                              audio_input::kPortAudioModule}) {
    EXPECT_EQ(before.find(library), std::string::npos) << library << " is mapped";
  }

  auto checked = bridge_client::invoke(program.port, program.token, "app_check_update");
  EXPECT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.body, "null");
  EXPECT_EQ(updates.count("/update"), 1u);
  EXPECT_NE(mapped_files(program.pid()).find("libcurl.so"), std::string::npos);

  if (!std::filesystem::exists(testkit::binary_dir() / credential_store::kSecretServiceModule)) return;
  auto answer = bridge_client::invoke(program.port, program.token, "auth_has_refresh_token");
  EXPECT_EQ(answer.status, 400);
  EXPECT_TRUE(answer.body.starts_with("No Secret Service is running")) << answer.body;
  const std::string after = mapped_files(program.pid());
  EXPECT_NE(after.find(credential_store::kSecretServiceModule), std::string::npos);
  EXPECT_NE(after.find("libsecret-1.so"), std::string::npos);
  EXPECT_EQ(after.find("libgtk-3.so"), std::string::npos);
  EXPECT_EQ(program.stop(), 0) << program.stderr_text();
}

}  // namespace
