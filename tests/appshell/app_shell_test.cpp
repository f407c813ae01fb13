/*
 * Checks the desktop shell's handling of links, folders, images and updates, mostly with tables of
 * inputs and expected answers. The link and folder tests pass in an opener that only records its
 * targets, so they can tell what would have been opened without launching anything. The update
 * tests go from the parts to the whole: comparing versions, reading an answer, building the
 * address, and then a complete check against a local HTTP server. Each test creates its own
 * opener, directory or server, so none depends on another having run.
 */
#include "app_shell.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "http_server.h"

namespace {

// Records what would have been opened.
class RecordingOpener final : public desktop::Opener {
 public:
  // Always succeeds, so an error seen by a test comes from the shell's own check and not from the
  // opener.
  Result<void> open(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
  std::vector<std::string> opened;
};

}  // namespace

TEST(AppShellLinks, OpensOnlyTheAllowedSchemes) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // The scheme is compared without regard to case, both when allowing "HTTP" and when refusing
  // "FILE". An allowed scheme alone is not enough: a web link needs a host, a mail link needs an
  // address, and a space or line break anywhere refuses the link.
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
           {"https:///etc/passwd", false},
           {"https://", false},
           {"https://example.com/a b", false},
           {"https://example.com/\n", false},
           {"mailto:", false},
           {"", false},
       }) {
    RecordingOpener opener;
    const auto opened = app_shell::open_url(opener, url);
    EXPECT_EQ(opened.has_value(), allowed) << url;
    EXPECT_EQ(opener.opened, allowed ? std::vector<std::string>{url} : std::vector<std::string>{}) << url;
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
  // The temporary directory may be reached through a symbolic link, so the expected folder is
  // resolved first. A file gives the folder around it and a folder gives itself, hence the same
  // entry twice.
  const auto folder = std::filesystem::canonical(dir / "sub").string();
  EXPECT_EQ(opener.opened, (std::vector<std::string>{folder, folder}));

  // A relative path is refused, and so is an absolute one that does not exist. The count below
  // shows that neither reached the opener.
  EXPECT_FALSE(app_shell::reveal_path(opener, "sub/file.txt"));
  EXPECT_FALSE(app_shell::reveal_path(opener, (dir / "missing").string()));
  EXPECT_EQ(opener.opened.size(), 2u);
}

TEST(AppShellImages, ReadsImageFilesOnly) {
  testkit::TempDir dir;
  std::ofstream(dir / "shot.PNG", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  std::ofstream(dir / "secret.txt") << "token";
  std::filesystem::create_symlink(dir / "secret.txt", dir / "disguised.txt");

  auto image = app_shell::read_image((dir / "shot.PNG").string());
  ASSERT_TRUE(image) << image.error();
  // The upper-case ending is accepted. The data is Base64: 8 bytes make two groups of three and a
  // rest of two, which gives 12 characters with a single "=" at the end.
  EXPECT_EQ(*image, (nlohmann::json{{"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}}));

  struct Case {
    std::string path;
    std::string error;
  };
  // The file name is judged before the file is looked up. "missing.png" passes as an image and
  // fails because it is not there, while "secret.txt" exists and is still refused for its type.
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
  // Number parts compare as numbers, so 10 is above 9 and beta.11 above beta.2. A pre-release
  // ranks below its release, a shorter pre-release below a longer one that begins the same way,
  // and a numeric part below a word. A leading "v" and build data after "+" do not count.
  for (const auto& [a, b, order] : std::vector<Case>{
           {"0.25.6", "0.25.6", 0},
           {"0.25.10", "0.25.9", 1},
           {"v1.0.0", "0.99.99", 1},
           {"1.0.0-beta.2", "1.0.0", -1},
           {"1.0.0-beta.11", "1.0.0-beta.2", 1},
           {"1.0.0-alpha", "1.0.0-alpha.1", -1},
           {"1.0.0-1", "1.0.0-alpha", -1},
           {"1.0.0+build.5", "1.0.0", 0},
       }) {
    const auto va = app_shell::parse_version(a), vb = app_shell::parse_version(b);
    ASSERT_TRUE(va && vb) << a << " " << b;
    const auto c = *va <=> *vb;
    // The result of <=> can only be compared with 0, so it is turned into -1, 0 or 1 to match the
    // table.
    EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), order) << a << " vs " << b;
  }
  // Exactly three numbers are required, without leading zeros, and a "-" has to be followed by
  // something.
  for (const auto* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3.4"}) {
    EXPECT_FALSE(app_shell::parse_version(bad)) << bad;
  }
}

TEST(AppShellUpdates, ReadsTheServiceAnswer) {
  struct Case {
    long status;
    std::string body;
    std::optional<app_shell::UpdateInfo> update;
    std::string error;
  };
  // Status 204, the same version and an older version all mean success with no update. A newer
  // version whose link is not a web address is still reported, only without the link. An empty
  // `error` marks the cases that should succeed.
  for (const auto& c : std::vector<Case>{
           {204, "", std::nullopt, ""},
           {200, R"({"version":"0.25.6"})", std::nullopt, ""},
           {200, R"({"version":"0.24.0","url":"https://example.com/old"})", std::nullopt, ""},
           {200, R"({"version":"0.26.0","notes":"Faster","url":"https://example.com/dl"})",
            app_shell::UpdateInfo{"0.26.0", "Faster", "https://example.com/dl"}, ""},
           {200, R"({"version":"v1.0.0","url":"file:///tmp/evil"})", app_shell::UpdateInfo{"v1.0.0", std::nullopt, std::nullopt}, ""},
           {200, R"({"notes":"x"})", std::nullopt, "Update check failed: the answer names no version"},
           {200, R"({"version":"soon"})", std::nullopt, "Update check failed: Invalid version: soon"},
           {200, "not json", std::nullopt, "Update check failed: unreadable answer:"},
           {500, "down for maintenance", std::nullopt, "Update check failed (500): down for maintenance"},
       }) {
    const auto answer = app_shell::read_update_answer({c.status, c.body}, "0.25.6");
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.body << ": " << answer.error();
      EXPECT_EQ(*answer, c.update) << c.body;
    } else {
      ASSERT_FALSE(answer) << c.body;
      // Compares only the beginning, because the text for unreadable JSON goes on with details
      // that are not fixed here.
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    }
  }
}

TEST(AppShellUpdates, BuildsTheEndpointAddress) {
  const auto url = app_shell::update_url("https://updates.example.com/update/acme/korvanth/{{target}}-{{arch}}/{{current_version}}", "0.25.6");
  ASSERT_TRUE(url) << url.error();
  // The processor part depends on the machine running the test, so only the text before and after
  // it is checked.
  EXPECT_TRUE(url->starts_with("https://updates.example.com/update/acme/korvanth/linux-")) << *url;
  EXPECT_TRUE(url->ends_with("/0.25.6")) << *url;
  // Plain http is accepted for the local machine, and the test against the local server relies on
  // that. For other hosts it is refused.
  EXPECT_TRUE(app_shell::update_url("http://127.0.0.1:9/u", "1.0.0"));
  EXPECT_EQ(app_shell::update_url("", "1.0.0").error(), "Update checks are not configured.");
  EXPECT_EQ(app_shell::update_url("http://updates.example.com/u", "1.0.0").error(), "The update endpoint must be an https address.");
  EXPECT_EQ(app_shell::update_url("file:///tmp/u", "1.0.0").error(), "The update endpoint must be an https address.");
}

TEST(AppShellUpdates, AsksTheServiceOverHttp) {
  testkit::CannedHttpServer server;
  server.respond(200, R"({"version":"0.26.1","notes":"New things"})");
  const auto update = app_shell::check_for_update(server.url() + "/update/acme/korvanth/{{target}}-{{arch}}/{{current_version}}", "0.25.6");
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(*update, (app_shell::UpdateInfo{"0.26.1", "New things", std::nullopt}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /update/acme/korvanth/linux-")) << server.requests()[0];
  EXPECT_TRUE(server.requests()[0].ends_with("/0.25.6 HTTP/1.1")) << server.requests()[0];

  server.respond(204, "");
  // `value()` throws if the check failed, so this passes only for a successful check that found no
  // update.
  EXPECT_EQ(app_shell::check_for_update(server.url() + "/u", "0.25.6").value(), std::nullopt);

  // The address is taken while the server is still running. After the stop nothing listens there,
  // so the request itself fails and not the reading of an answer.
  const std::string dead = server.url();
  server.stop();
  const auto unreachable = app_shell::check_for_update(dead + "/u", "0.25.6");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Update check failed: ")) << unreachable.error();
}
