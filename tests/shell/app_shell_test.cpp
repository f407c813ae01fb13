/*
 * Checks how the shell opens links, reveals folders, reads images, compares versions and asks for
 * updates. Most tests call the app_shell functions directly with tables of input and expected
 * answers; the last one goes through the command registry, as a page's request would. Recording
 * doubles stand in for the desktop's opener, dialogs and restart, so a test can see what would
 * have happened. Update checks over HTTP talk to a canned local server. The expected results
 * assume an application version of 0.25.6 and a Linux target.
 */
#include "shell/app_shell.h"

#include <gtest/gtest.h>

#include "api/commands.h"

#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "http_server.h"

namespace {

// Records what would have been opened.
class RecordingOpener final : public desktop::Opener {
 public:
  // Succeeds for any target, so a refusal seen in a test comes from the shell and not from the
  // opener.
  Result<void> open(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
  std::vector<std::string> opened;
};

// Answers with whatever the test has put in its fields and shows no dialog. An unset folder stands
// for a dialog closed without a choice.
class FixedDialogs final : public desktop::FileDialogs {
 public:
  Result<std::optional<std::string>> pick_folder() override { return folder; }
  Result<std::vector<std::string>> pick_files(const std::string& filter_name, const std::vector<std::string>& extensions) override {
    // Keeps the filter name and the number of extensions, for example "Images:8", so a test can
    // check the request without repeating the list.
    asked = filter_name + ":" + std::to_string(extensions.size());
    return files;
  }
  std::optional<std::string> folder;
  std::vector<std::string> files;
  std::string asked;
};

api::AppContext context() { return api::build_context().value(); }

// The services share the opener and dialogs with this object, so a test can change an answer after
// the commands are registered. The restart callback holds a pointer to this object, which must
// therefore outlive the services and stay where it is.
struct Doubles {
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<FixedDialogs> dialogs = std::make_shared<FixedDialogs>();
  int restarts = 0;
  std::shared_ptr<const app_shell::Services> services() {
    return std::make_shared<const app_shell::Services>(
        app_shell::Services{context(), opener, dialogs, "", [this] { ++restarts; }});
  }
};

// Runs one registered command body as the dispatcher would.
Result<commands::Value> call(const commands::Registry& registry, const std::string& name, nlohmann::json args,
                             std::string window = "main") {
  // An unregistered name comes back as an ordinary failure, so a mistyped command fails the test
  // instead of dereferencing null.
  const auto* body = registry.find(name);
  if (!body) return fail("no body for " + name);
  // The arguments carry the command's name as well, which lets an error about a missing key say
  // which command it belongs to.
  commands::Call call{api::AppHandle{}, std::move(window), commands::Args(name, std::move(args))};
  return (*body)(call);
}

}  // namespace

TEST(AppShellLinks, OpensOnlyTheAllowedSchemes) {
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const auto& [url, allowed] : std::vector<Case>{
           {"https://example.com/docs?a=1", true},
           {"HTTP://example.com", true},
           {"mailto:team@example.com", true},
           {"tel:+4930123", true},
           {"file:///etc/passwd", false},
           {"FILE:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"korvanth://auth/callback", false},
           {"/etc/passwd", false},
           {"--help", false},
           {"https://", false},
           {"mailto:", false},
           {"", false},
       }) {
    Doubles doubles;
    const auto opened = app_shell::open_url(*doubles.services(), url);
    EXPECT_EQ(opened.has_value(), allowed) << url;
    // A permitted address reaches the opener unchanged, capitals included; a refused one does not
    // reach it at all.
    EXPECT_EQ(doubles.opener->opened, allowed ? std::vector<std::string>{url} : std::vector<std::string>{}) << url;
    if (!allowed) {
      EXPECT_EQ(opened.error(), "Opening this URL is not allowed: only http, https, mailto and tel links can be opened.");
    }
  }
}

TEST(AppShellLinks, RevealsTheFolderOfAnExistingItem) {
  testkit::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  std::ofstream(dir / "sub" / "file.txt") << "x";
  RecordingOpener opener;
  ASSERT_TRUE(app_shell::reveal_path(opener, (dir / "sub" / "file.txt").string()));
  ASSERT_TRUE(app_shell::reveal_path(opener, (dir / "sub").string()));
  // The temporary directory may itself be reached through a symbolic link, so the expected path is
  // resolved before comparing.
  const auto folder = std::filesystem::canonical(dir / "sub").string();
  // A file reveals the folder that holds it, while a folder reveals itself.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{folder, folder}));

  // A relative path and a missing item are both refused, and the count of two shows that the
  // opener was not called for either.
  EXPECT_FALSE(app_shell::reveal_path(opener, "sub/file.txt"));
  EXPECT_FALSE(app_shell::reveal_path(opener, (dir / "missing").string()));
  EXPECT_EQ(opener.opened.size(), 2u);
}

TEST(AppShellImages, ReadsImageFilesOnly) {
  testkit::TempDir dir;
  // These eight bytes are just the PNG signature, so reading does not depend on a picture that can
  // be decoded. The upper-case extension must be accepted too.
  std::ofstream(dir / "shot.PNG", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  std::ofstream(dir / "secret.txt") << "token";
  std::filesystem::create_symlink(dir / "secret.txt", dir / "disguised.txt");

  auto image = app_shell::read_image((dir / "shot.PNG").string());
  ASSERT_TRUE(image) << image.error();
  // The data is base64: eight bytes become twelve characters, the last one padding.
  EXPECT_EQ(*image, (nlohmann::json{{"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}}));

  struct Case {
    std::string path;
    std::string error;
  };
  // A missing file with an image extension is reported as not found, while a path without one,
  // even a directory with a trailing slash, is called not an image.
  for (const auto& [path, error] : std::vector<Case>{
           {(dir / "secret.txt").string(), "Not an image file: " + (dir / "secret.txt").string()},
           {"/etc/passwd", "Not an image file: /etc/passwd"},
           {(dir / "missing.png").string(), "File not found: " + (dir / "missing.png").string()},
           {dir.path().string() + "/", "Not an image file: " + dir.path().string() + "/"},
       }) {
    auto refused = app_shell::read_image(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), error);
  }
}

TEST(AppShellUpdates, ComparesVersions) {
  struct Case {
    std::string a, b;
    int order;  // sign of a <=> b
  };
  // The order follows semantic versioning. Numeric parts compare as numbers, so 10 is above 9 and
  // beta.11 above beta.2; a pre-release is below its release; a numeric identifier is below a
  // word; build data after "+" does not count.
  for (const auto& [a, b, order] : std::vector<Case>{
           {"0.25.6", "0.25.6", 0},
           {"0.25.10", "0.25.9", 1},
           {"1.0.0", "0.99.99", 1},
           {"1.0.0-beta.2", "1.0.0", -1},
           {"1.0.0-beta.11", "1.0.0-beta.2", 1},
           {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-1", "1.0.0-alpha", -1},
           {"1.0.0+build.5", "1.0.0", 0},
       }) {
    const auto va = api::parse_version(a), vb = api::parse_version(b);
    ASSERT_TRUE(va && vb) << a << " " << b;
    const auto c = app_shell::compare_versions(*va, *vb);
    // Reduced to -1, 0 or 1 because only the sign of the comparison matters.
    EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), order) << a << " vs " << b;
  }
}

TEST(AppShellUpdates, ReadsTheServiceAnswer) {
  struct Case {
    long status;
    std::string body;
    std::optional<app_shell::UpdateInfo> update;
    std::string error;
  };
  // An update is reported only for a version above the running 0.25.6; an equal or older one is no
  // update and no error. For v1.0.0 the prefix stays in the text, and its file address is dropped
  // while the update itself is still announced.
  for (const auto& c : std::vector<Case>{
           {204, "", std::nullopt, ""},
           {200, R"({"version":"0.25.6"})", std::nullopt, ""},
           {200, R"({"version":"0.24.0","url":"https://example.com/old"})", std::nullopt, ""},
           {200, R"({"version":"0.26.0","notes":"Faster","url":"https://example.com/dl"})",
            app_shell::UpdateInfo{"0.26.0", "Faster", "https://example.com/dl"}, ""},
           {200, R"({"version":"v1.0.0","url":"file:///tmp/evil"})", app_shell::UpdateInfo{"v1.0.0", std::nullopt, std::nullopt}, ""},
           {200, R"({"notes":"x"})", std::nullopt, "Update check failed: the answer names no version"},
           {200, R"({"version":"soon"})", std::nullopt, "Update check failed: invalid version: soon"},
           {200, "not json", std::nullopt, "Update check failed: unreadable answer:"},
           {500, "down for maintenance", std::nullopt, "Update check failed (500): down for maintenance"},
       }) {
    const auto answer = app_shell::read_update_answer(context(), {c.status, c.body});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.body << ": " << answer.error();
      EXPECT_EQ(*answer, c.update) << c.body;
    } else {
      ASSERT_FALSE(answer) << c.body;
      // Only the beginning is compared, since the JSON parser's own message follows "unreadable
      // answer:".
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    }
  }
}

TEST(AppShellUpdates, BuildsTheEndpointAddress) {
  const auto url = app_shell::update_url("https://updates.example.com/update/acme/korvanth/{{target}}-{{arch}}/{{current_version}}", "0.25.6");
  ASSERT_TRUE(url) << url.error();
  // The architecture depends on the machine that runs the test, so the check stops after "linux-".
  EXPECT_TRUE(url->starts_with("https://updates.example.com/update/acme/korvanth/linux-")) << *url;
  EXPECT_TRUE(url->ends_with("/0.25.6")) << *url;
  // Plain http is accepted for the loopback address, which the canned server below needs, but
  // refused for another host.
  EXPECT_TRUE(app_shell::update_url("http://127.0.0.1:9/u", "1.0.0"));
  EXPECT_EQ(app_shell::update_url("", "1.0.0").error(), "Update checks are not configured.");
  EXPECT_EQ(app_shell::update_url("http://updates.example.com/u", "1.0.0").error(), "The update endpoint must be an https address.");
  EXPECT_EQ(app_shell::update_url("file:///tmp/u", "1.0.0").error(), "The update endpoint must be an https address.");
}

TEST(AppShellUpdates, AsksTheServiceOverHttp) {
  testkit::CannedHttpServer server;
  server.respond(200, R"({"version":"0.26.1","notes":"New things"})");
  const auto update = app_shell::check_for_update(context(), server.url() + "/update/acme/korvanth/{{target}}-{{arch}}/{{current_version}}");
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(*update, (app_shell::UpdateInfo{"0.26.1", "New things", std::nullopt}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /update/acme/korvanth/linux-")) << server.requests()[0];
  // The request line ends with the running version, filled in from the context.
  EXPECT_TRUE(server.requests()[0].ends_with("/0.25.6 HTTP/1.1")) << server.requests()[0];

  server.respond(204, "");
  EXPECT_EQ(app_shell::check_for_update(context(), server.url() + "/u").value(), std::nullopt);

  // The address is saved before the server stops, so the next check goes to a port where nothing
  // answers. That must come back as an error, not as "no update".
  const std::string dead = server.url();
  server.stop();
  const auto unreachable = app_shell::check_for_update(context(), dead + "/u");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Update check failed: ")) << unreachable.error();
}

TEST(AppShellCommands, RunThroughTheRegistryWithTheirAllowLists) {
  Doubles doubles;
  commands::Registry registry;
  app_shell::register_commands(registry, doubles.services());
  ASSERT_TRUE(registry.problems().empty());

  // The empty braces arrive as JSON null, which commands without arguments accept.
  EXPECT_EQ(call(registry, "app_version", {}).value(), "0.25.6");
  // This build sets no help address: each is null and its entry stays out of the menus.
  EXPECT_EQ(call(registry, "app_help_links", {}).value(), (commands::Value{{"changelog", nullptr}, {"community", nullptr}, {"contact", nullptr}}));

  const auto refused = call(registry, "app_open_url", {{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Opening this URL is not allowed: only http, https, mailto and tel links can be opened.");
  EXPECT_TRUE(call(registry, "app_open_url", {{"url", "https://example.com"}}));
  EXPECT_EQ(doubles.opener->opened, std::vector<std::string>{"https://example.com"});
  // Null arguments are reported like an object that lacks the key, not as a wrong type.
  EXPECT_EQ(call(registry, "app_open_url", {}).error(),
            "invalid args `url` for command `app_open_url`: command app_open_url missing required key url");

  // The address itself is permitted and was opened from "main" just before, so the window name
  // alone causes the refusal. The permissions are per command: "about" may ask for the version.
  const auto foreign = call(registry, "app_open_url", {{"url", "https://example.com"}}, "popup");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "app_open_url is not allowed in window popup");
  EXPECT_TRUE(call(registry, "app_version", {}, "about"));
  // Still the one address from the main window; the refused calls opened nothing.
  EXPECT_EQ(doubles.opener->opened.size(), 1u);

  EXPECT_EQ(call(registry, "app_pick_folder", {}).value(), nullptr);
  // Changed after registration, yet the command sees it, because the services hold the same
  // dialogs object.
  doubles.dialogs->folder = "/home/u/repo";
  EXPECT_EQ(call(registry, "app_pick_folder", {}).value(), "/home/u/repo");
  doubles.dialogs->files = {"/a.png"};
  EXPECT_EQ(call(registry, "app_pick_images", {}).value(), commands::Value::array({"/a.png"}));
  EXPECT_EQ(doubles.dialogs->asked, "Images:8");

  // No update feed configured: no update, not an error.
  EXPECT_EQ(call(registry, "app_check_update", {}).value(), nullptr);
  EXPECT_EQ(call(registry, "app_read_image", {{"path", "/etc/passwd"}}).error(), "Not an image file: /etc/passwd");

  EXPECT_EQ(call(registry, "app_restart", {}).value(), nullptr);
  // The command answers null and calls the restart callback once, which here only counts.
  EXPECT_EQ(doubles.restarts, 1);
}
