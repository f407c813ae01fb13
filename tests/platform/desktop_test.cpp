/*
 * Checks how the system opener and the file dialogs launch outside programs and turn what those
 * print and return into a result. Shell scripts stand in for xdg-open and zenity, found through a
 * PATH that FakePrograms rewrites. A test sets the environment and writes a script, makes the
 * call, then compares the result and the arguments the script recorded.
 */
#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// A folder of stand-in programs put first on PATH, each recording its arguments one per line.
class FakePrograms {
 public:
  FakePrograms() {
    // The system folders stay on PATH because the scripts themselves run mv and sleep.
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    std::filesystem::create_directory(dir_ / "bin");
  }
  void add(const std::string& name, const std::string& body) {
    const auto path = dir_ / "bin" / name;
    // The arguments go to a .tmp file that is then renamed, so a reader polling for the final name
    // never finds it half written. The body comes last, so a script that lingers or fails has
    // still recorded its arguments.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / (name + ".args")).string() << ".tmp'\n"
                        << "mv '" << (dir_ / (name + ".args")).string() << ".tmp' '"
                        << (dir_ / (name + ".args")).string() << "'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // The arguments of the program's last run, waiting a little for a detached one.
  std::string args_of(const std::string& name) const {
    const auto file = dir_ / (name + ".args");
    // Waits at most 100 × 20 ms = 2 s; if the file never appears, the answer is an empty string.
    for (int i = 0; i < 100 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  testkit::ScopedEnv& env() { return env_; }

 private:
  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
};

}  // namespace

TEST(DesktopOpener, HandsTheTargetToXdgOpenAsOneArgument) {
  FakePrograms fakes;
  fakes.add("xdg-open", "sleep 2");  // an opener that lingers must not hold us up
  const auto started = std::chrono::steady_clock::now();
  // A shell would split this at the space and expand $(...) and the backticks. The script records
  // one argument per line, so getting back exactly this text and one line feed shows a single,
  // untouched argument.
  const std::string target = "https://example.test/a b?x=$(touch /tmp/nope)&y=`id`";
  ASSERT_TRUE(desktop::system_opener()->open(target));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(fakes.args_of("xdg-open"), target + "\n");
}

TEST(DesktopOpener, SaysSoWhenXdgOpenIsMissing) {
  testkit::TempDir empty;
  // An empty folder as the whole PATH hides an xdg-open installed on the machine.
  testkit::ScopedEnv env("PATH", empty.path().string());
  auto opened = desktop::system_opener()->open("https://example.test");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Failed to open: xdg-open is not installed");
}

TEST(DesktopFileDialogs, ReadsChoicesCancelAndFailure) {
  FakePrograms fakes;
  fakes.env().set("DISPLAY", ":99");
  auto dialogs = desktop::system_file_dialogs();

  fakes.add("zenity", "printf '/home/u/repo\\n'");
  EXPECT_EQ(dialogs->pick_folder().value(), std::optional<std::string>("/home/u/repo"));
  EXPECT_EQ(fakes.args_of("zenity"), "--file-selection\n--directory\n--title=Choose a folder\n");

  // Paths are divided at line feeds, so the space in the second one survives.
  fakes.add("zenity", "printf '/a/one.png\\n/b/two words.jpg\\n'");
  EXPECT_EQ(dialogs->pick_files("Images", {"png", "jpg"}).value(),
            (std::vector<std::string>{"/a/one.png", "/b/two words.jpg"}));
  EXPECT_NE(fakes.args_of("zenity").find("--file-filter=Images | *.png *.jpg\n"), std::string::npos);

  // Exit code 1 is a cancelled dialog: a successful result holding no choice, not an error.
  fakes.add("zenity", "exit 1");
  EXPECT_EQ(dialogs->pick_folder().value(), std::nullopt);
  EXPECT_TRUE(dialogs->pick_files("Images", {"png"}).value().empty());

  fakes.add("zenity", "echo 'cannot open display' >&2; exit 255");
  auto failed = dialogs->pick_folder();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The file dialog failed (255): cannot open display");
}

TEST(DesktopFileDialogs, NeedADisplay) {
  FakePrograms fakes;
  fakes.add("zenity", "exit 0");
  // The script would exit with 0, so the error below can only come from the missing display.
  fakes.env().set("DISPLAY", std::nullopt);
  fakes.env().set("WAYLAND_DISPLAY", std::nullopt);
  auto chosen = desktop::system_file_dialogs()->pick_folder();
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "No display to show a file dialog on.");
}
