/*
 * Tests listing and reading workspace files, opening paths in other applications, and storing
 * images, mostly through tables of inputs and expected results. Listing and reading are tried both
 * on a bare root path and through a workspace id looked up in the state. Opening runs against a
 * launcher that records commands, so no application starts, while the desktop launcher is tried
 * separately with short shell commands. Image tests follow the data from JSON text, through a
 * size-limited decoder, to a file whose name contains a time.
 */
#include "workspaces/workspace_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "services_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testkit::write_file;

// True when `name` matches `shape`, where "{t}" stands for a 13-digit time and "{u}" for 8 lower-case hex digits.
bool matches_shape(std::string_view name, std::string_view shape) {
  struct Token {
    std::string_view text;
    std::size_t length;
    std::string_view allowed;
  };
  constexpr Token kTokens[] = {{"{t}", 13, "0123456789"}, {"{u}", 8, "0123456789abcdef"}};
  // Eats both strings from the front. For the shape "{t}_b_c_.png" it first takes 13 digits off
  // the name, then compares "_b_c_.png" one character at a time.
  while (!shape.empty()) {
    const Token* token = nullptr;
    for (const auto& each : kTokens) {
      if (shape.starts_with(each.text)) token = &each;
    }
    if (token != nullptr) {
      // The length test is needed because substr shortens its result without complaint, so a name
      // with too few digits would otherwise pass.
      if (name.size() < token->length ||
          name.substr(0, token->length).find_first_not_of(token->allowed) != std::string_view::npos) {
        return false;
      }
      name.remove_prefix(token->length);
      shape.remove_prefix(token->text.size());
      continue;
    }
    if (name.empty() || name.front() != shape.front()) return false;
    name.remove_prefix(1);
    shape.remove_prefix(1);
  }
  // The shape is used up here, so anything left of the name is a mismatch.
  return name.empty();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
  // statement, so the file is complete when the caller goes on to read it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// ---- Listing ----

// A worktree's ".git" is a file linking it to its repository: not listed either.
TEST(ListWorkspaceFiles, HiddenAndIgnoredFilesListedPrunedFoldersSkipped) {
  testkit::TempDir root;
  // Pruning goes by exact name and applies to folders: a/dist/bundle.js disappears, while the
  // plain file "dist" and the folder "Dist" stay.
  for (const char* file : {".env", ".github/workflows/ci.yml", "node_modules/x/index.js", "src/.git/HEAD",
                           "build/out.txt", "target/debug/app", "a/dist/bundle.js", "release-artifacts/x.zip",
                           "dist", "Dist/inside.txt", "b.txt", "B.txt", "a.txt", "a/z.txt", ".git", "sub/.git"}) {
    write_file(root / file, "x");
  }
  // This rule matches build/out.txt, which is still expected below: listing does not apply ignore
  // files.
  write_file(root / ".gitignore", "build/\n");
  // The expected order compares bytes, so "B.txt" comes before "a.txt", and "a.txt" before
  // "a/z.txt" because a dot sorts below a slash.
  EXPECT_EQ(workspace_files::list_workspace_files_inner(root.path()),
            (std::vector<std::string>{".env", ".github/workflows/ci.yml", ".gitignore", "B.txt", "Dist/inside.txt",
                                      "a.txt", "a/z.txt", "b.txt", "build/out.txt", "dist"}));
}

TEST(ListWorkspaceFiles, SymbolicLinksAreNeitherListedNorFollowed) {
  testkit::TempDir root, outside;
  write_file(outside / "secret.txt", "x");
  write_file(root / "real.txt", "x");
  // One link leads to a file and one to a folder, since a walk could skip the first kind and still
  // descend into the second.
  fs::create_symlink(outside / "secret.txt", root / "link.txt");
  fs::create_directory_symlink(outside.path(), root / "linked-dir");
  EXPECT_EQ(workspace_files::list_workspace_files_inner(root.path()), std::vector<std::string>{"real.txt"});
}

TEST(ListWorkspaceFiles, MissingRootIsEmptyAndCountLimitStopsTheWalk) {
  testkit::TempDir root;
  // A missing root gives an empty list here, unlike reading, which reports an invalid workspace
  // path.
  EXPECT_TRUE(workspace_files::list_workspace_files_inner(root / "missing").empty());
  for (int i = 0; i < 10; ++i) write_file(root / ("f" + std::to_string(i)), "x");
  // Only the number is checked, because which three of the ten files are met first depends on the
  // folder's order on disk.
  EXPECT_EQ(workspace_files::list_workspace_files_inner(root.path(), 3).size(), 3u);
}

TEST(ListWorkspaceFiles, UnknownWorkspace) {
  services_test::StateFixture fixture;
  EXPECT_EQ(workspace_files::list_workspace_files(*fixture.state, "nope").error(), "workspace not found");
  fixture.add_main("w", fixture.data.path());
  write_file(fixture.data / "f.txt", "x");
  auto files = workspace_files::list_workspace_files(*fixture.state, "w");
  ASSERT_TRUE(files) << files.error();
  // The workspace root is the fixture's own data folder, so the test looks for its one file and
  // allows others beside it.
  EXPECT_NE(std::find(files->begin(), files->end(), "f.txt"), files->end());
}

// ---- Reading ----

struct ReadFixture : ::testing::Test {
  ReadFixture() {
    write_file(workspace / "src/main.rs", "fn main() {}\n");
    write_file(outside / "secret.txt", "secret");
    // Two ways out of the workspace: a link that is itself the file, and a link to a folder in the
    // middle of a path.
    fs::create_symlink(outside / "secret.txt", workspace / "escape.txt");
    fs::create_directory_symlink(outside.path(), workspace / "escape-dir");
    write_file(workspace / "inside-target.txt", "ok");
    // This link's target stays inside the workspace, so reading through it must work; links are
    // judged by where they lead.
    fs::create_symlink(workspace / "inside-target.txt", workspace / "inside-link.txt");
  }
  Result<workspace_files::WorkspaceFileContent> read(const std::string& path) {
    return workspace_files::read_workspace_file_inner(workspace.path(), path);
  }
  testkit::TempDir workspace, outside;
};

TEST_F(ReadFixture, PathsThatLeaveOrMissTheWorkspaceAreRefused) {
  fs::create_directories(workspace / "folder");
  struct Case {
    std::string path, error;
  };
  // Two dots anywhere in the text are refused before the file is looked up: "notes..md" fails
  // although it climbs nowhere, and "a/../b" is invalid rather than not found. The absolute and
  // linked paths contain no dots pair and are refused for where they end up.
  for (const auto& [path, error] : std::initializer_list<Case>{
           {"", "Invalid file path"},
           {"../outside", "Invalid file path"},
           {"a/../b", "Invalid file path"},
           {"notes..md", "Invalid file path"},
           {"..\\x", "Invalid file path"},
           {"/etc/hosts", "File path is outside workspace"},
           {(outside / "secret.txt").string(), "File path is outside workspace"},
           {"escape.txt", "File path is outside workspace"},
           {"escape-dir/secret.txt", "File path is outside workspace"},
           {"folder", "Not a file"},
           {"nothing.txt", "File not found"},
       }) {
    auto got = read(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), error) << path;
  }
}

TEST_F(ReadFixture, ReadsInsideTheWorkspaceWithSlashPaths) {
  // The backslash is treated as a separator, and the returned path uses the slash form, so callers
  // see one spelling.
  auto got = read("src\\main.rs");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (workspace_files::WorkspaceFileContent{"fn main() {}\n", "src/main.rs"}));
  EXPECT_EQ(json_read::to_compact(*got), R"({"content":"fn main() {}\n","path":"src/main.rs"})");

  auto linked = read("inside-link.txt");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->content, "ok");
}

// A folder on the way flips between a real folder and a link to a folder outside while the page reads through
// it: no read ever returns the outside file.
TEST_F(ReadFixture, AFolderFlippedToALinkNeverLeaksAnOutsideFile) {
  fs::create_directories(workspace / "sub");
  write_file(workspace / "sub/file.txt", "inside");
  fs::create_directories(outside / "sub");
  // Same relative path as the inside file but different text, so a read that escaped would show in
  // its content.
  write_file(outside / "sub/file.txt", "OUTSIDE");
  fs::create_directory_symlink(outside / "sub", workspace / "swap");
  std::atomic<bool> flipping = true;
  std::thread flipper([&] {
    // RENAME_EXCHANGE swaps the two names in one atomic step, so "sub" is present throughout,
    // either as the real folder or as the link. Two separate renames would leave moments with no
    // "sub" at all.
    const std::string a = (workspace / "sub").string(), b = (workspace / "swap").string();
    while (flipping) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside = 0, leaked = 0;
  for (int i = 0; i < 10000; ++i) {
    auto got = read("sub/file.txt");
    // A refusal is a valid outcome while the link is in place; only returned content is judged.
    if (!got) continue;
    if (got->content == "inside") ++inside;
    if (got->content.find("OUTSIDE") != std::string::npos) ++leaked;
  }
  flipping = false;
  // The thread has to be joined before its object is destroyed, or the program terminates. The
  // loop above therefore has no assertion that could return early.
  flipper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(inside, 0) << "the race never let a read through: it shows nothing";
}

TEST_F(ReadFixture, SizeBinaryAndEncodingLimitsHoldAtTheirBoundaries) {
  // The size limit is inclusive: a file of exactly this many bytes is read whole, and one byte
  // more is refused.
  const std::size_t limit = workspace_files::kMaxReadBytes;
  std::string binary_at_8191(9000, 'a');
  // Index 8191 is the last of the first 8192 bytes and index 8192 the first one after them. A zero
  // byte marks the file as binary only within that leading part; the later one is returned as
  // content.
  binary_at_8191[8191] = '\0';
  std::string nul_at_8192(9000, 'a');
  nul_at_8192[8192] = '\0';
  struct Case {
    std::string name, bytes;
    std::optional<std::string> error;  // none: read whole
  };
  for (const auto& [name, bytes, error] : std::vector<Case>{
           {"exact.txt", std::string(limit, 'a'), std::nullopt},
           {"over.txt", std::string(limit + 1, 'a'), "File is too large (max 2 MB)"},
           {"nul8191.bin", binary_at_8191, "Binary file cannot be displayed"},
           {"nul8192.txt", nul_at_8192, std::nullopt},
           {"latin1.txt", "caf\xe9", "File is not valid UTF-8"},
           {"empty.txt", "", std::nullopt},
       }) {
    write_bytes(workspace / name, bytes);
    auto got = read(name);
    if (error) {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), *error) << name;
    } else {
      ASSERT_TRUE(got) << name << ": " << got.error();
      EXPECT_EQ(got->content, bytes) << name;
    }
  }
}

TEST(ReadWorkspaceFile, MissingRootAndUnknownWorkspace) {
  testkit::TempDir dir;
  auto got = workspace_files::read_workspace_file_inner(dir / "missing", "a.txt");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Invalid workspace path: ")) << got.error();

  services_test::StateFixture fixture;
  EXPECT_EQ(workspace_files::read_workspace_file(*fixture.state, "nope", "a.txt").error(), "workspace not found");
}

// ---- Opening in another application ----

class RecordingLauncher final : public launcher::Launcher {
 public:
  // Answers `status`, or fails with `start_error` when one is given.
  explicit RecordingLauncher(int status, std::string start_error = "")
      : status_(status), start_error_(std::move(start_error)) {}
  // The command is recorded before the start error is considered, so even a launch that fails
  // leaves a trace in commands.
  Result<int> run(const std::vector<std::string>& argv) override {
    commands.push_back(argv);
    if (!start_error_.empty()) return fail(start_error_);
    return status_;
  }
  std::vector<std::vector<std::string>> commands;

 private:
  int status_;
  std::string start_error_;
};

TEST(OpenWorkspaceIn, KnownApplicationsGoThroughTheDesktopLauncher) {
  testkit::TempDir dir;
  write_file(dir / "file.txt", "x");
  const std::string file = (dir / "file.txt").string();
  struct Case {
    std::string app, path;
    std::vector<std::string> command;
  };
  // "Finder" opens the containing folder when given a file and the folder itself when given a
  // folder. The path "-rf" gains "./" so that the started program takes it as a path and not as
  // options.
  for (const auto& [app, path, command] : std::initializer_list<Case>{
           {"Visual Studio Code", file, {"gtk-launch", "code", file}},
           {"Cursor", file, {"gtk-launch", "cursor", file}},
           {"Zed", file, {"gtk-launch", "dev.zed.Zed", file}},
           {"Finder", file, {"xdg-open", dir.path().string()}},
           {"Finder", dir.path().string(), {"xdg-open", dir.path().string()}},
           {"Cursor", "-rf", {"gtk-launch", "cursor", "./-rf"}},
       }) {
    // A new launcher for each case, so the comparison also shows that exactly one command was run.
    RecordingLauncher launcher(0);
    ASSERT_TRUE(workspace_files::open_workspace_in(launcher, path, app)) << app;
    EXPECT_EQ(launcher.commands, std::vector<std::vector<std::string>>{command}) << app << " " << path;
  }
}

TEST(OpenWorkspaceIn, FailuresAndUnknownApplications) {
  // A non-zero exit and a death by signal give the same short message; only a failure to start
  // adds the system's reason.
  RecordingLauncher exits_1(1);
  EXPECT_EQ(workspace_files::open_workspace_in(exits_1, "/tmp", "Zed").error(), "Failed to open app");
  RecordingLauncher signalled(-1);
  EXPECT_EQ(workspace_files::open_workspace_in(signalled, "/tmp", "Zed").error(), "Failed to open app");
  RecordingLauncher cannot_start(0, "No such file or directory");
  EXPECT_EQ(workspace_files::open_workspace_in(cannot_start, "/tmp", "Zed").error(),
            "Failed to open app: No such file or directory");

  // Names outside the known set never reach the launcher, even when they are a program path or
  // shell text. This launcher would answer 0, so a command that slipped through would look like a
  // success.
  for (const char* app : {"Xcode", "/bin/sh", "sh -c 'touch x'", ""}) {
    RecordingLauncher never(0);
    auto opened = workspace_files::open_workspace_in(never, "/tmp", app);
    ASSERT_FALSE(opened) << app;
    EXPECT_TRUE(opened.error().starts_with("Failed to open app: ")) << opened.error();
    EXPECT_TRUE(never.commands.empty()) << app;
  }
}

TEST(DesktopLauncher, ReportsExitStatusAndStartFailures) {
  launcher::DesktopLauncher desktop;
  EXPECT_EQ(desktop.run({"true"}).value(), 0);
  EXPECT_EQ(desktop.run({"sh", "-c", "exit 3"}).value(), 3);
  // The shell sends the signal to itself, as $$ is its own process id. Having no exit code in that
  // case, the launcher reports -1.
  EXPECT_EQ(desktop.run({"sh", "-c", "kill -TERM $$"}).value(), -1);
  // A program that cannot be started is an error result, not an exit status.
  EXPECT_FALSE(desktop.run({"/nonexistent/launcher"}));
  // A launched application that keeps the streams open does not keep the launcher waiting.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(desktop.run({"sh", "-c", "sleep 5 & exit 0"}).value(), 0);
  // The bound lies below the 5 second sleep, so a launcher that waited for the background process
  // would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// ---- Images ----

TEST(ImageExtension, ChosenByMimeType) {
  struct Case {
    std::string_view mime, extension;
  };
  // Types are matched exactly, including case, and png is the fallback: "IMAGE/JPEG" and the empty
  // type both give png.
  for (const auto& [mime, extension] : std::initializer_list<Case>{
           {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/jpg", "jpg"}, {"image/gif", "gif"},
           {"image/webp", "webp"}, {"image/svg+xml", "png"}, {"IMAGE/JPEG", "png"}, {"", "png"}}) {
    EXPECT_EQ(workspace_files::image_extension(mime), extension) << mime;
  }
}

TEST(SaveImageBytes, FileNamesFromSuppliedNames) {
  testkit::TempDir dir;
  const fs::path folder = dir / "data" / "composer_images";
  // Includes a zero and a 255, so a save that treated the data as text or stopped at the zero
  // would be noticed. It also shows that the content need not be a complete image.
  const std::vector<std::uint8_t> bytes{0x89, 'P', 'N', 'G', 0, 255};
  struct Case {
    std::optional<std::string> supplied;
    std::string mime, shape;
  };
  // For "a/b:c?.png" the part after the slash is kept, ":" and "?" become "_", and the ending
  // already fits the type, giving "b_c_.png". The ending check is exact, so "photo.jpeg" gains
  // ".jpg" and "shot.PNG" gains ".png". Trailing dots are dropped, and a name with nothing left
  // becomes "image". Only an absent name, as opposed to an empty one, gets the random part.
  for (const auto& [supplied, mime, shape] : std::initializer_list<Case>{
           {std::nullopt, "image/jpeg", "image_{t}_{u}.jpg"},
           {"a/b:c?.png", "image/png", "{t}_b_c_.png"},
           {"..", "image/png", "{t}_image.png"},
           {"", "image/gif", "{t}_image.gif"},
           {"photo.jpeg", "image/jpeg", "{t}_photo.jpeg.jpg"},
           {"shot.PNG", "image/png", "{t}_shot.PNG.png"},
           {"dots...", "image/webp", "{t}_dots.webp"},
           {"über *pic*", "image/png", "{t}_über _pic_.png"},
       }) {
    auto saved = workspace_files::save_image_bytes(folder, bytes, mime, supplied);
    ASSERT_TRUE(saved) << saved.error();
    const fs::path path(*saved);
    // A slash in the supplied name must not move the file out of the target folder.
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_TRUE(matches_shape(path.filename().string(), shape))
        << path.filename() << " for " << supplied.value_or("(none)");
    EXPECT_EQ(testkit::read_file(path), std::string(bytes.begin(), bytes.end()));
  }
}

TEST(SaveImageBytes, FolderThatCannotBeCreated) {
  testkit::TempDir dir;
  write_file(dir / "blocker", "x");
  // The parent of the requested folder is a regular file, so creating the folder must fail.
  auto saved = workspace_files::save_image_bytes(dir / "blocker" / "images", {1}, "image/png", std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to create images directory: ")) << saved.error();
}

TEST(SaveImageToCache, DecodesTheArgumentTextAndStoresInTheDataDirectory) {
  services_test::StateFixture fixture;
  // A null filename counts as absent, and the unknown field "extra" is skipped instead of refused.
  auto args = workspace_files::decode_save_image_args(
      R"({"imageData":[137,80,78,71,0,255],"mimeType":"image/png","originalFilename":null,"extra":[1,2]})");
  ASSERT_TRUE(args) << args.error();
  EXPECT_FALSE(args->original_filename);
  auto saved = workspace_files::save_image_to_cache(*fixture.state, *args);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::path(*saved).parent_path(), fixture.data / "composer_images");
  // The length is given explicitly because the literal contains a zero byte, which would otherwise
  // end the string after four bytes.
  EXPECT_EQ(testkit::read_file(*saved), std::string("\x89PNG\0\xff", 6));
}

TEST(SaveImageToCache, MalformedImageArguments) {
  struct Case {
    std::string json, error_part;
  };
  // Elements must be whole numbers from 0 to 255, and text is no substitute for the array. A
  // repeated field is an error instead of the last one winning. An empty array is no fault in
  // itself: that case fails only for the missing type.
  for (const auto& [json, error_part] : std::initializer_list<Case>{
           {R"({"imageData":[1,256],"mimeType":"image/png"})", "invalid value: integer `256`, expected u8"},
           {R"({"imageData":[-1],"mimeType":"image/png"})", "invalid value: integer `-1`, expected u8"},
           {R"({"imageData":[1.5],"mimeType":"image/png"})", "expected u8"},
           {R"({"imageData":"AAAA","mimeType":"image/png"})", "expected a sequence"},
           {R"({"mimeType":"image/png"})", "missing field `imageData`"},
           {R"({"imageData":[]})", "missing field `mimeType`"},
           {R"({"imageData":[],"imageData":[],"mimeType":"x"})", "duplicate field `imageData`"},
       }) {
    auto args = workspace_files::decode_save_image_args(json);
    ASSERT_FALSE(args) << json;
    EXPECT_NE(args.error().find(error_part), std::string::npos) << args.error();
  }

}

TEST(SaveImageToCache, ImageSizeIsBoundedWhileDecoding) {
  // Pins the default limit to the constant; the cases below lower it to 1000 so that the boundary
  // can be tested with short input.
  EXPECT_EQ(workspace_files::SaveImageArgs{}.image_data.max_bytes, workspace_files::kMaxImageBytes);
  struct Case {
    std::size_t count;
    bool accepted;
  };
  // The limit is inclusive, so 1000 elements pass and 1001 fail. An empty array passes too.
  for (const auto& [count, accepted] : std::initializer_list<Case>{{0, true}, {1000, true}, {1001, false}}) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "7" : ",7";
    text += "]";
    workspace_files::ImageBytes image;
    image.max_bytes = 1000;
    // Decodes into an existing object, because the limit to apply is the one already set in it;
    // the error message quotes that same number.
    auto read = json_read::read_text_into(text, json_read::codec_of<workspace_files::ImageBytes>(), &image);
    ASSERT_EQ(read.has_value(), accepted) << count;
    if (accepted) {
      EXPECT_EQ(image.bytes, std::vector<std::uint8_t>(count, 7));
    } else {
      EXPECT_TRUE(read.error().starts_with("Image is too large (max 1000 bytes)")) << read.error();
    }
  }
}

TEST(SaveImageToCache, SameDecodingFromAnAlreadyParsedArgument) {
  auto parsed = json_read::parse(R"([1,2,300])");
  ASSERT_TRUE(parsed);
  // Decoding from a parsed value has to keep the same range rule as decoding from text: 300 is
  // refused here, while 0 and 255, the two ends of the range, are accepted below.
  auto bytes = json_read::read_value<workspace_files::ImageBytes>(*parsed);
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("expected u8"), std::string::npos);
  auto ok = json_read::read_value<workspace_files::ImageBytes>(*json_read::parse("[0,255]"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes, (std::vector<std::uint8_t>{0, 255}));
}

}  // namespace
