// The speech-model catalogue, its files, the choice of model and the status records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json_read.h"
#include "dictation/model_download.h"
#include "dictation/models.h"
#include "fixture.h"
#include "model_server.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using dictation_test::DictationFixture;
using types::DictationModelState;

// Checks how speech models are described, found and chosen, without loading any. Catalogue data,
// built in or read from JSON, gives each model an id, an address and a digest; the id leads to a
// file name in the data folder, and whether that path exists decides the reported state. The
// loopback server supplies catalogues for the environment test, while the tests of paths, choice
// and state each build a fixture over a data folder of its own.
TEST(DictationModels, CatalogueHoldsTheFiveModelsWithTheirFilesAndDigests) {
  const auto& catalogue = dictation::built_in_catalogue();
  ASSERT_EQ(catalogue.size(), 5u);
  const char* ids[] = {"tiny", "base", "small", "medium", "large-v3"};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& info = catalogue[i];
    EXPECT_EQ(info.id, ids[i]);
    EXPECT_EQ(info.file_name, "ggml-" + info.id + ".bin");
    EXPECT_TRUE(info.url.ends_with("/resolve/main/" + info.file_name)) << info.url;
    EXPECT_TRUE(info.url.starts_with("https://")) << info.url;
    EXPECT_EQ(info.sha256.size(), 64u);
    EXPECT_EQ(info.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(dictation::model_info(catalogue, "base")->sha256,
            "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe");
  // The lookup is exact: another case, a shortened id or a space at either end finds nothing.
  for (const char* outside : {"LARGE-V3", "large", " base", "base ", ""}) {
    EXPECT_FALSE(dictation::model_info(catalogue, outside)) << outside;
  }
}

TEST(DictationModels, ServedCatalogueIsReadStrictly) {
  // Upper case on purpose: the digest is accepted and comes back in lower case below.
  const std::string digest(64, 'A');
  const auto entry = [&](const std::string& id, const std::string& url, const std::string& sha) {
    return "{\"id\":\"" + id + "\",\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\"}";
  };
  auto good = dictation::parse_catalogue("[" + entry("tiny", "http://127.0.0.1:9/t.bin", digest) + "]");
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ((*good)[0].file_name, "ggml-tiny.bin");
  EXPECT_EQ((*good)[0].url, "http://127.0.0.1:9/t.bin");
  EXPECT_EQ((*good)[0].sha256, std::string(64, 'a'));
  // Each text breaks one rule: the top level is an array, an id is not empty, not repeated and not
  // a path, the address is a web address, and the digest has 64 characters, all of them
  // hexadecimal ('g' is the first letter past them).
  for (const std::string bad : {
           std::string("{}"),
           "[" + entry("", "https://x/a", digest) + "]",
           "[" + entry("tiny", "https://x/a", digest) + "," + entry("tiny", "https://x/b", digest) + "]",
           "[" + entry("../evil", "https://x/a", digest) + "]",
           "[" + entry("tiny", "file:///etc/passwd", digest) + "]",
           "[" + entry("tiny", "https://x/a", "abc") + "]",
           "[" + entry("tiny", "https://x/a", std::string(64, 'g')) + "]",
       }) {
    EXPECT_FALSE(dictation::parse_catalogue(bad)) << bad;
  }
  // The digest comes with the address: plain http is taken from this machine only.
  for (const std::string url : {"http://192.0.2.2/t.bin", "http://127.0.0.1@192.0.2.2/t.bin", "http://example.com/t.bin"}) {
    // In the second address the loopback number stands before the @ as the user part, so the host
    // is the one after it; looking at how the address begins would not be enough.
    EXPECT_EQ(dictation::parse_catalogue("[" + entry("tiny", url, digest) + "]").error(),
              "Dictation model catalogue: the address of \"tiny\" is not https (plain http only to this machine)")
        << url;
  }
  EXPECT_TRUE(dictation::parse_catalogue("[" + entry("tiny", "https://example.com/t.bin", digest) + "]"));
}

TEST(DictationModels, ProgramCatalogueComesFromTheAddressInTheEnvironment) {
  dictation_test::ModelServer server;
  const std::string digest(64, 'b');
  // The body contains the server's own port, so it can be built only once the server is up.
  server.serve("/catalogue.json", {.body = R"([{"id":"stub","url":")" + server.url("/stub.bin") + R"(","sha256":")" + digest + R"("}])"});
  server.serve("/broken.json", {.body = "not json"});
  {
    // The inner block ends this setting before the loop below makes its own.
    testkit::ScopedEnv env(dictation::kCatalogueUrlVariable, server.url("/catalogue.json"));
    const auto catalogue = dictation::program_catalogue();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(catalogue[0].id, "stub");
    EXPECT_EQ(catalogue[0].url, server.url("/stub.bin"));
  }
  // Unreadable, missing or unset: the built-in catalogue.
  for (const std::optional<std::string> url : {std::optional<std::string>(server.url("/broken.json")),
                                               std::optional<std::string>(server.url("/missing.json")),
                                               std::optional<std::string>()}) {
    testkit::ScopedEnv env(dictation::kCatalogueUrlVariable, url);
    EXPECT_EQ(dictation::program_catalogue().size(), dictation::built_in_catalogue().size()) << url.value_or("unset");
  }
}

TEST(DictationModels, FilesLiveInTheModelFolderOfTheDataFolder) {
  DictationFixture f;
  const auto dir = f.data.path() / "models" / "whisper";
  EXPECT_EQ(dictation::model_dir(f.app), dir);
  EXPECT_EQ(*dictation::model_path(f.context(), "small"), dir / "ggml-small.bin");
  // The suffix follows ".bin", so a file at the temporary path is not at the path that counts as
  // downloaded.
  EXPECT_EQ(*dictation::model_temp_path(f.context(), "large-v3"), dir / "ggml-large-v3.bin.partial");
  EXPECT_EQ(dictation::model_path(f.context(), "huge").error(), "Unknown dictation model: huge");
  EXPECT_EQ(dictation::model_temp_path(f.context(), "Base").error(), "Unknown dictation model: Base");
  // Checked last, so it covers the path calls above, the refused ones included.
  EXPECT_FALSE(fs::exists(dir)) << "nothing but a download creates the model folder";
}

TEST(DictationModels, ResolveTakesTheRequestThenTheSettingThenBase) {
  struct Case {
    std::string setting;
    std::optional<std::string> requested;
    std::string expected;
  };
  // A request that is present wins even when it is empty or unknown, and then leads to base, not
  // back to the setting: setting "small" with request "large" gives "base". The setting counts
  // only when there is no request.
  for (const auto& c : std::vector<Case>{
           {"small", std::nullopt, "small"},
           {"", std::nullopt, "base"},
           {"  \t", std::nullopt, "base"},
           {" small", std::nullopt, "base"},  // not blank, kept untrimmed, then outside the catalogue
           {"small", "medium", "medium"},
           {"small", "", "base"},
           {"small", "LARGE-V3", "base"},
           {"small", "large", "base"},
           {"small", "large-v3", "large-v3"},
       }) {
    types::AppSettings settings;
    settings.dictation_model_id = c.setting;
    // The settings go in when the fixture is built, so each case needs its own.
    DictationFixture f(settings);
    EXPECT_EQ(dictation::resolve_model_id(f.context(), c.requested), c.expected)
        << "setting '" << c.setting << "' requested '" << c.requested.value_or("<none>") << "'";
  }
}

TEST(DictationModels, StatusJsonHasItsFiveKeysInOrder) {
  // The whole text is compared, so the key order counts, and an absent value has to appear as null
  // instead of being left out.
  EXPECT_EQ(json_read::compact(json_read::to_json(dictation::missing_status("base"))),
            R"({"state":"missing","modelId":"base","progress":null,"error":null,"path":null})");
  EXPECT_EQ(json_read::compact(json_read::to_json(dictation::ready_status("tiny", "/m/ggml-tiny.bin"))),
            R"({"state":"ready","modelId":"tiny","progress":null,"error":null,"path":"/m/ggml-tiny.bin"})");
  // An unknown total is null inside progress, while progress itself stays an object with the bytes
  // so far.
  types::DictationModelStatus downloading{.state = DictationModelState::Downloading,
                                          .model_id = "small",
                                          .progress = types::DictationDownloadProgress{10, std::nullopt}};
  EXPECT_EQ(json_read::compact(json_read::to_json(downloading)),
            R"({"state":"downloading","modelId":"small","progress":{"downloadedBytes":10,"totalBytes":null},)"
            R"("error":null,"path":null})");
}

// What counts as downloaded: anything at the model file path that a status query (following links) finds.
TEST(DictationModels, ModelCountsAsDownloadedWhenItsPathExists) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    DictationModelState expected;
  };
  // Content and kind are not looked at: a damaged file is Ready here and is refused only when
  // whisper_engine::load reads it.
  for (const auto& c : std::vector<Case>{
           {"nothing", [](const fs::path&) {}, DictationModelState::Missing},
           {"an empty file", [](const fs::path& p) { std::ofstream(p).flush(); }, DictationModelState::Ready},
           {"a damaged file", [](const fs::path& p) { std::ofstream(p) << "garbage"; }, DictationModelState::Ready},
           {"a folder", [](const fs::path& p) { fs::create_directory(p); }, DictationModelState::Ready},
           {"a link to a file",
            [](const fs::path& p) {
              // The link's target is created beside it first. The dangling case below links to a
              // ".gone" name that is not created, so following that link finds nothing.
              std::ofstream(p.string() + ".real") << "x";
              fs::create_symlink(p.string() + ".real", p);
            },
            DictationModelState::Ready},
           {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); },
            DictationModelState::Missing},
       }) {
    DictationFixture f;
    // The folder is made by hand because a status query does not create it and the cases write
    // straight into it.
    fs::create_directories(f.model_file().parent_path());
    c.make(f.model_file());
    const auto status = dictation::dictation_model_status(f.context(), std::nullopt);
    EXPECT_EQ(status.state, c.expected) << c.what;
    EXPECT_EQ(status.model_id, "base");
    // An empty optional for the other arm of the conditional below: it turns the string into an
    // optional as well, so both arms have one type and compare with status.path.
    const std::optional<std::string> path;
    EXPECT_EQ(status.path, c.expected == DictationModelState::Ready ? f.model_file().string() : path) << c.what;
    EXPECT_TRUE(f.log->payloads("dictation-download").empty()) << "a status query sends nothing";
  }
}

}  // namespace
