// The WebKitGTK desktop on a virtual display of its own: the menu bar, the About window, the theme, the token the
// page receives, and the real program opening its window and ending on SIGTERM.
#ifdef KORVANTH_HAVE_GTK
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings_fixture.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/process.h"
#include "platform/shell_bridge.h"
#include "support/loopback_port.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// One Xvfb for the whole file; the display is closed before the server goes.
class VirtualDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    process::Options options;
    options.program = "Xvfb";
    options.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
    auto child = process::Child::spawn(options);
    if (!child) return;
    std::string number = read_line((*child)->stdout_fd(), 20s);
    if (number.empty()) {
      (*child)->kill(SIGKILL);
      (*child)->wait();
      return;
    }
    xvfb_ = *child;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  static void TearDownTestSuite() {
    if (!xvfb_) return;
    gtk_desktop::testing::close_display();
    xvfb_->kill(SIGTERM);
    xvfb_->wait();
    xvfb_.reset();
  }
  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "Xvfb is not available";
  }

  static inline std::shared_ptr<process::Child> xvfb_;
  static inline std::string display_;
};

// A desktop over a real bridge that serves the embedded page, wired to the application's menu handler.
struct Desktop {
  Desktop() {
    shell_bridge::Options options;
    options.port = 0;
    options.token = token;
    options.assets = shell_bridge::embedded_assets();
    options.on_invoke = [](std::string, std::string, shell_bridge::Reply reply) { reply.error("not here"); };
    server = std::move(*shell_bridge::Server::start(std::move(options)));
    origin = fmt::format("http://127.0.0.1:{}", server->port());
    window_host::DesktopOptions desk;
    desk.origin = origin;
    desk.token = token;
    // A build with both help addresses set: the Help menu lists them after the page's own entries.
    desk.menu = window::application_menu(context.product_name, {.changelog_url = "https://example.com/changelog",
                                                                .community_url = "https://example.com/chat"});
    desk.on_menu = [this](std::string_view id) { window::handle_menu_event(t.app, context.about_window, id); };
    auto opened = gtk_desktop::open(std::move(desk));
    if (!opened) throw std::runtime_error(opened.error());
    desktop = *opened;
    window::windows(*t.app.state).attach(desktop);
  }
  ~Desktop() {
    window::windows(*t.app.state).attach(nullptr);
    desktop->quit();
    desktop->run();  // returns at once and closes the windows
  }

  api::AppContext context = *api::build_context();
  std::string token = *shell_bridge::new_token();
  std::unique_ptr<shell_bridge::Server> server;
  std::string origin;
  settings_test::TestApp t{nullptr};
  std::shared_ptr<window_host::Desktop> desktop;
};

// Runs `work` on a thread of its own while the main loop keeps running here, as in the program.
void off_main_thread(const std::function<void()>& work) {
  std::atomic<bool> done = false;
  std::thread thread([&] {
    work();
    done = true;
  });
  while (!done) gtk_desktop::testing::run_pending(2ms);
  thread.join();
}

using DesktopWindow = VirtualDisplay;

TEST_F(DesktopWindow, MenuBarCarriesTheApplicationMenu) {
  Desktop d;
  ASSERT_TRUE(d.desktop->create(window::spec_of(d.context.windows.at(0))));
  EXPECT_EQ(gtk_desktop::testing::menu_outline(*d.desktop),
            "Korvanth\n"
            "  About Korvanth [about]\n"
            "  Check for Updates... [check_for_updates]\n"
            "  Settings... [file_open_settings]\n"
            "  ---\n"
            "  Quit\n"
            "File\n"
            "  Add Repository... [file_add_workspace]\n"
            "  ---\n"
            "  Close Window\n"
            "Edit\n"
            "  Undo\n"
            "  Redo\n"
            "  ---\n"
            "  Cut\n"
            "  Copy\n"
            "  Paste\n"
            "  Select All\n"
            "View\n"
            "  Toggle Full Screen\n"
            "Window\n"
            "  Minimize\n"
            "  Maximize\n"
            "  ---\n"
            "  Close Window\n"
            "Help\n"
            "  Feedback... [help_feedback]\n"
            "  Settings... [help_settings]\n"
            "  ---\n"
            "  Changelog [help_changelog]\n"
            "  Join Discord [help_community]\n");
}

TEST_F(DesktopWindow, AboutTwiceLeavesOneAboutWindow) {
  Desktop d;
  ASSERT_TRUE(d.desktop->create(window::spec_of(d.context.windows.at(0))));
  ASSERT_TRUE(gtk_desktop::testing::activate_menu_item(*d.desktop, "about"));
  gtk_desktop::testing::run_pending(50ms);
  ASSERT_TRUE(gtk_desktop::testing::activate_menu_item(*d.desktop, "about"));
  gtk_desktop::testing::run_pending(50ms);
  EXPECT_EQ(gtk_desktop::testing::window_labels(*d.desktop), (std::vector<std::string>{"about", "main"}));
  EXPECT_EQ(gtk_desktop::testing::window_uri(*d.desktop, "about"), d.origin + "/index.html?window=about");
}

// The main window asks for more than the virtual display's 1280x800: it opens within the work area, and the
// About window opens centred on it.
TEST_F(DesktopWindow, WindowsOpenWithinTheScreensWorkArea) {
  Desktop d;
  auto area = gtk_desktop::testing::screen_work_area();
  ASSERT_GT(area.width, 0);
  ASSERT_GT(d.context.windows.at(0).width, area.width);
  ASSERT_TRUE(d.desktop->create(window::spec_of(d.context.windows.at(0))));
  ASSERT_TRUE(d.desktop->create(window::spec_of(d.context.about_window)));
  gtk_desktop::testing::run_pending(100ms);
  for (const char* label : {"main", "about"}) {
    auto frame = gtk_desktop::testing::window_frame(*d.desktop, label);
    EXPECT_GE(frame.x, area.x) << label;
    EXPECT_GE(frame.y, area.y) << label;
    EXPECT_LE(frame.x + frame.width, area.x + area.width) << label;
    EXPECT_LE(frame.y + frame.height, area.y + area.height) << label;
  }
  auto about = gtk_desktop::testing::window_frame(*d.desktop, "about");
  EXPECT_EQ(about.x, area.x + (area.width - about.width) / 2);
}

TEST(WindowFit, ShrinksToTheWorkAreaAndCentresOnIt) {
  using window_fit::Placement;
  using window_fit::Rect;
  struct Case {
    window_host::WindowSpec spec;
    Rect area;
    Placement placement;
  };
  for (const auto& [spec, area, placement] : std::initializer_list<Case>{
           // Fits: kept, centred.
           {{.width = 800, .height = 600, .min_width = 360, .min_height = 300}, {0, 0, 1920, 1080},
            {{560, 240, 800, 600}, 360, 300}},
           // Larger than a small screen with a top panel: the whole work area, below the panel.
           {{.width = 1450, .height = 850, .min_width = 360, .min_height = 600}, {0, 27, 1366, 741},
            {{0, 27, 1366, 741}, 360, 600}},
           // A least size beyond the screen is no larger than the work area either.
           {{.width = 1450, .height = 850, .min_width = 360, .min_height = 600}, {0, 0, 800, 500},
            {{0, 0, 800, 500}, 360, 500}},
           // A second monitor's work area: placed on it.
           {{.width = 400, .height = 200}, {1920, 0, 1280, 1024}, {{1920 + 440, 412, 400, 200}, 0, 0}},
           // No size asked: the work area.
           {{}, {0, 0, 1024, 768}, {{0, 0, 1024, 768}, 0, 0}},
           // Work area unknown: the size asked, at the origin.
           {{.width = 1450, .height = 850}, {}, {{0, 0, 1450, 850}, 0, 0}},
       }) {
    EXPECT_EQ(window_fit::place(spec, area), placement) << spec.width << "x" << spec.height << " on " << area.width;
  }
}

TEST_F(DesktopWindow, ThemeMapsToTheDarkPreference) {
  Desktop d;
  bool system = gtk_desktop::testing::prefers_dark();
  ASSERT_TRUE(d.desktop->create(window::spec_of(d.context.windows.at(0))));
  auto host = window::host_of(d.t.app);
  for (const auto& [theme, dark] : std::initializer_list<std::pair<const char*, bool>>{
           {"dark", true}, {"light", false}, {"dark", true}, {"Dark", false}, {"system", system}, {"other", false}}) {
    // From another thread, as the settings commands do.
    off_main_thread([&] { EXPECT_TRUE(window::apply_window_appearance(host, "main", theme)); });
    gtk_desktop::testing::run_pending(20ms);
    EXPECT_EQ(gtk_desktop::testing::prefers_dark(), dark) << theme;
  }
}

TEST_F(DesktopWindow, CallsFromOtherThreadsWaitForTheMainThreadAndEndWithIt) {
  Desktop d;
  ASSERT_TRUE(d.desktop->create(window::spec_of(d.context.windows.at(0))));
  off_main_thread([&] { EXPECT_TRUE(settings_window::show_settings_window(d.t.app, "git")); });

  // Once the main loop has ended, a waiting caller is released with an error instead of hanging.
  auto desktop = d.desktop;
  desktop->quit();
  desktop->run();
  std::thread late([&] { EXPECT_FALSE(desktop->has_window("main")); });
  late.join();
  EXPECT_FALSE(desktop->create({.label = "again"}));
}

TEST_F(DesktopWindow, PageGetsTheTokenOutsideItsAddress) {
  Desktop d;
  ASSERT_TRUE(d.desktop->create(window::spec_of(d.context.windows.at(0))));
  std::string seen, last;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    auto value = gtk_desktop::testing::evaluate(
        *d.desktop, "main", "typeof window.__KORVANTH_TOKEN__ === 'string' ? window.__KORVANTH_TOKEN__ : ''", 5s);
    if (value && !value->empty()) {
      seen = *value;
      break;
    }
    last = value ? "page at " + *gtk_desktop::testing::evaluate(*d.desktop, "main", "location.href", 5s)
                 : value.error();
    gtk_desktop::testing::run_pending(50ms);
  }
  EXPECT_EQ(seen, d.token) << last;
  std::string uri = gtk_desktop::testing::window_uri(*d.desktop, "main");
  EXPECT_EQ(uri, d.origin + "/index.html");
  EXPECT_EQ(uri.find(d.token), std::string::npos);

  // The view cannot be taken to another origin, where a page could read the token.
  shell_bridge::Options other_options;
  other_options.port = 0;
  other_options.token = *shell_bridge::new_token();
  other_options.assets = shell_bridge::embedded_assets();
  auto other = std::move(*shell_bridge::Server::start(std::move(other_options)));
  std::string elsewhere = fmt::format("http://127.0.0.1:{}/index.html", other->port());
  ASSERT_TRUE(gtk_desktop::testing::evaluate(*d.desktop, "main", "location.href = '" + elsewhere + "'; 'moved'", 5s));
  gtk_desktop::testing::run_pending(1s);
  EXPECT_EQ(gtk_desktop::testing::window_uri(*d.desktop, "main"), d.origin + "/index.html");
}

// True once something accepts connections on the port.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    auto answer = bridge_client::request(port, bridge_client::http::verb::get, "/index.html");
    if (answer.status != 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The real program on `port` with its own data and home folders, standard input closed.
std::shared_ptr<process::Child> start_program(const testkit::TempDir& dir, std::uint16_t port,
                                              std::vector<std::string> env_remove = {}) {
  std::filesystem::create_directories(dir / "home");
  process::Options options;
  options.program = (testkit::binary_dir() / "korvanth").string();
  options.args = {"--port", std::to_string(port)};
  options.cwd = dir.path();
  options.env_add = {{"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", (dir / "data").string()},
                     {"SHELL", "/bin/sh"}};
  options.env_remove = std::move(env_remove);
  options.env_remove.push_back("KORVANTH_PORT");
  auto child = process::Child::spawn(options);
  if (!child) throw std::runtime_error(child.error());
  (*child)->close_stdin();
  return *child;
}

// Sends SIGTERM to the program alone (not to the web view's helper processes in its group, which would end the
// window system's process launcher first) and answers the exit status; its standard error goes to `errors`.
int stop_program(process::Child& child, std::string& errors) {
  ::kill(child.pid(), SIGTERM);
  int status = child.wait();
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.stderr_fd(), buffer, sizeof buffer)) > 0;) errors.append(buffer, n);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// With a display the program opens its window instead of printing the page address, and SIGTERM ends it.
TEST_F(DesktopWindow, ProgramOpensItsWindowAndEndsOnSigterm) {
  testkit::TempDir dir;
  std::uint16_t port = testkit::free_loopback_port();
  auto child = start_program(dir, port);
  ASSERT_TRUE(wait_for_listener(port, 60s));
  // Nothing on standard output: the address with its token is not printed when a window shows the page.
  EXPECT_EQ(read_line(child->stdout_fd(), 1s), "");
  EXPECT_FALSE(child->try_wait()) << "ended without a signal";
  std::string errors;
  EXPECT_EQ(stop_program(*child, errors), 0) << errors;
}

TEST_F(DesktopWindow, ProgramWithoutDisplayServesTheBrowser) {
  testkit::TempDir dir;
  std::uint16_t port = testkit::free_loopback_port();
  auto child = start_program(dir, port, {"DISPLAY", "WAYLAND_DISPLAY"});
  std::string line = read_line(child->stdout_fd(), 60s);
  EXPECT_TRUE(line.starts_with(fmt::format("http://127.0.0.1:{}/#token=", port))) << line;
  std::string errors;
  EXPECT_EQ(stop_program(*child, errors), 0) << errors;
}

}  // namespace
#endif
