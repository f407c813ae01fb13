// Model download, cancel, removal and status, against a loopback model host named by an injected catalogue.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dictation/model_download.h"
#include "dictation/models.h"
#include "fixture.h"
#include "model_server.h"

namespace {

namespace fs = std::filesystem;
using dictation_test::DictationFixture;
using dictation_test::json;
using dictation_test::ModelServer;
using dictation_test::Route;
using types::DictationModelState;

// Gives the digest as lower-case hex, the form the catalogue entries take here. The padding keeps
// two digits for each byte, so 10 becomes "0a"; without it the text would be shorter than 64
// characters and never match.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Makes a body that is the same on every run. The bytes start 7, 138, 18 and repeat every 251,
// which does not divide the sizes of the pieces sent, so a piece lost, doubled or out of place
// changes the content and not just the length.
std::string model_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

// The built-in models, served by `server` under their file names, each with the digest of `body`.
dictation::Catalogue served_catalogue(const ModelServer& server, const std::string& body) {
  // Starting from the built-in list keeps its ids and file names; only the address and digest are
  // replaced. Each model expects the same body, so a test may ask for whichever id it likes.
  dictation::Catalogue catalogue = dictation::built_in_catalogue();
  for (auto& info : catalogue) {
    info.url = server.url("/" + info.file_name);
    info.sha256 = sha256_hex(body);
  }
  return catalogue;
}

// Points the services at a server of its own. The server is a member, so it is already built when
// the constructor's body asks it for addresses, and it is destroyed before the base fixture. A
// test still has to call `serve` for the path it wants answered.
struct DownloadFixture : DictationFixture {
  explicit DownloadFixture(const std::string& body) { services->catalogue = served_catalogue(server, body); }

  // The "dictation-download" payloads so far.
  std::vector<json> statuses() const { return log->payloads("dictation-download"); }
  // Waits for a status other than downloading.
  bool wait_for_end() {
    // Looks only at the newest status, so it returns at once when an earlier download has ended
    // and no new one has reported yet.
    return log->wait_until([&] {
      auto all = statuses();
      return !all.empty() && all.back()["state"] != "downloading";
    });
  }
  bool partial_exists(const std::string& id = "base") const {
    return fs::exists(model_file(id).string() + ".partial");
  }

  ModelServer server;
};

TEST(DictationDownload, FreshDataFolderAnswersMissing) {
  DictationFixture f;
  const auto status = dictation::dictation_model_status(f.context(), std::nullopt);
  EXPECT_EQ(status.state, DictationModelState::Missing);
  // With no id given, the default model "base" is meant.
  EXPECT_EQ(status.model_id, "base");
  EXPECT_FALSE(status.path || status.progress || status.error);
}

TEST(DictationDownload, DownloadEndsReadyWithTheFileInPlaceAndNoPartialFile) {
  const std::string body = model_bytes(300 * 1024);
  DownloadFixture f(body);
  f.server.serve("/ggml-base.bin", Route{.body = body});

  const auto answer = dictation::dictation_download_model(f.context(), std::nullopt);
  EXPECT_EQ(answer.model_id, "base");
  ASSERT_TRUE(f.wait_for_end());

  const auto statuses = f.statuses();
  // The first event already has a progress object, with nothing received and the total still
  // unknown.
  EXPECT_EQ(statuses.front(), json::parse(R"({"state":"downloading","modelId":"base",)"
                                          R"("progress":{"downloadedBytes":0,"totalBytes":null},"error":null,"path":null})"));
  ASSERT_EQ(statuses.back()["state"], "ready") << statuses.back();
  EXPECT_EQ(statuses.back()["path"], f.model_file().string());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 300 KiB bodies.
  EXPECT_TRUE(testkit::read_file(f.model_file()) == body) << "the file holds the body as served";
  EXPECT_FALSE(f.partial_exists());
  EXPECT_EQ(dictation::dictation_model_status(f.context(), std::nullopt).state, DictationModelState::Ready);
  EXPECT_EQ(f.server.requests("/ggml-base.bin"), 1);

  // Asking again for a ready model answers at once: no event, no connection.
  const auto again = dictation::dictation_download_model(f.context(), std::nullopt);
  EXPECT_EQ(again.state, DictationModelState::Ready);
  // The events and requests counted before the second call serve as the baseline: both numbers
  // must stay as they were.
  EXPECT_EQ(f.statuses().size(), statuses.size());
  EXPECT_EQ(f.server.requests("/ggml-base.bin"), 1);
}

// Progress arrives at most every 150 ms with the counts; a server that declares no length gives a null total.
TEST(DictationDownload, ProgressEventsCarryTheCountsAtMostEvery150Ms) {
  for (bool declare_length : {true, false}) {
    // Forty pieces with 25 ms between them take about one second, long enough for several progress
    // events.
    const std::string body = model_bytes(40 * 16 * 1024);
    DownloadFixture f(body);
    f.server.serve("/ggml-small.bin", Route{.body = body,
                                            .declare_length = declare_length,
                                            .piece = 16 * 1024,
                                            .pause = std::chrono::milliseconds(25)});
    // The clock is started before the request, so the measured time covers every event and the
    // limit below cannot come out too small.
    const auto started = std::chrono::steady_clock::now();
    dictation::dictation_download_model(f.context(), "small");
    ASSERT_TRUE(f.wait_for_end());
    const auto elapsed = std::chrono::steady_clock::now() - started;

    const auto statuses = f.statuses();
    ASSERT_EQ(statuses.back()["state"], "ready") << statuses.back();
    // The first status, sent at 0 bytes, and the final "ready" are not subject to the interval, so
    // they are left out.
    std::vector<json> progress(statuses.begin() + 1, statuses.end() - 1);
    ASSERT_GE(progress.size(), 2u) << "a one-second download reports on the way";
    // The limit comes from the time actually taken, so a slow machine does not fail the test: 1000
    // ms allows 1000 / 150 = 6, plus one.
    EXPECT_LE(progress.size(), static_cast<std::size_t>(elapsed / std::chrono::milliseconds(150)) + 1);
    std::uint64_t last = 0;
    for (const json& p : progress) {
      EXPECT_EQ(p["state"], "downloading");
      EXPECT_EQ(p["modelId"], "small");
      const std::uint64_t bytes = p["progress"]["downloadedBytes"];
      // Strictly greater, starting from 0: each event must report new bytes, and a repeated count
      // would fail.
      EXPECT_GT(bytes, last);
      last = bytes;
      if (declare_length) {
        EXPECT_EQ(p["progress"]["totalBytes"], body.size());
      } else {
        EXPECT_TRUE(p["progress"]["totalBytes"].is_null());
      }
    }
  }
}

TEST(DictationDownload, FailuresEndInAnErrorEventAndLeaveNoFiles) {
  const std::string body = model_bytes(64 * 1024);
  struct Case {
    std::string what;
    Route route;
    bool wrong_digest = false;
    std::string message_start;
  };
  // In the last row the server declares 1000 bytes more than it sends, so the transfer ends before
  // its promised length. Only the start of that message is fixed, as the rest describes the
  // failure in the transfer's own words.
  for (const auto& c : std::vector<Case>{
           {"digest differs", Route{.body = body}, true, "Model hash mismatch; download canceled."},
           {"not found", Route{.status = 404, .body = "gone"}, false, "Model download failed: HTTP status 404 Not Found"},
           {"server error", Route{.status = 503, .body = ""}, false,
            "Model download failed: HTTP status 503 Service Unavailable"},
           {"body cut short", Route{.body = body, .declare_extra = 1000}, false, "Model download failed: "},
       }) {
    // The catalogue gets the digest of a body one byte longer than the one served, so the transfer
    // itself succeeds and only the digest check can fail.
    DownloadFixture f(c.wrong_digest ? body + "x" : body);
    f.server.serve("/ggml-base.bin", c.route);
    dictation::dictation_download_model(f.context(), std::nullopt);
    ASSERT_TRUE(f.wait_for_end()) << c.what;
    const json last = f.statuses().back();
    EXPECT_EQ(last["state"], "error") << c.what;
    EXPECT_TRUE(last["error"].get<std::string>().starts_with(c.message_start)) << c.what << ": " << last["error"];
    EXPECT_TRUE(last["path"].is_null() && last["progress"].is_null());
    EXPECT_FALSE(f.partial_exists()) << c.what;
    EXPECT_FALSE(fs::exists(f.model_file())) << c.what;
    // The error is only ever an event: a query recomputes from the disk.
    EXPECT_EQ(dictation::dictation_model_status(f.context(), std::nullopt).state, DictationModelState::Missing);
    // A new request starts afresh.
    EXPECT_EQ(dictation::dictation_download_model(f.context(), std::nullopt).model_id, "base");
    // A second request at the server shows that the failed download is no longer counted as
    // running; otherwise the new request would have started nothing.
    ASSERT_TRUE(f.log->wait_until([&] { return f.server.requests("/ggml-base.bin") == 2; })) << c.what;
    ASSERT_TRUE(f.wait_for_end());
  }
}

TEST(DictationDownload, NoServerAndNoModelFolderAreReportedAsSuch) {
  {
    DictationFixture f;
    auto catalogue = dictation::built_in_catalogue();
    // The server is started only to obtain an address and then stopped, so the connection finds
    // nobody listening there.
    ModelServer closed;
    const std::string url = closed.url("/ggml-base.bin");
    closed.stop();
    for (auto& info : catalogue) info.url = url;
    f.services->catalogue = catalogue;
    dictation::dictation_download_model(f.context(), std::nullopt);
    // Two events are expected, the opening "downloading" and then the error, so the last one is
    // read only after both have come.
    ASSERT_TRUE(f.log->wait_until([&] { return f.log->payloads("dictation-download").size() >= 2; }));
    const json last = f.log->payloads("dictation-download").back();
    EXPECT_TRUE(last["error"].get<std::string>().starts_with("Failed to download model: ")) << last;
  }
  {
    DictationFixture f;
    // A plain file already has the folder's name, so the folder cannot be created and the download
    // fails before there is a place to write to.
    testkit::write_file(f.data.path() / "models", "a file where the folder belongs");
    dictation::dictation_download_model(f.context(), std::nullopt);
    ASSERT_TRUE(f.log->wait_until([&] { return f.log->payloads("dictation-download").size() >= 2; }));
    const json last = f.log->payloads("dictation-download").back();
    EXPECT_TRUE(last["error"].get<std::string>().starts_with("Failed to create model directory: ")) << last;
  }
}

TEST(DictationDownload, SecondRequestForARunningDownloadStartsNothing) {
  // Twenty pieces 25 ms apart keep the download going for about half a second, so the second
  // request arrives while it runs.
  const std::string body = model_bytes(20 * 8 * 1024);
  DownloadFixture f(body);
  f.server.serve("/ggml-base.bin", Route{.body = body, .piece = 8 * 1024, .pause = std::chrono::milliseconds(25)});
  dictation::dictation_download_model(f.context(), std::nullopt);
  // Naming "base" and giving no id mean the same model, so this request must be recognized as a
  // repeat of the first.
  const auto second = dictation::dictation_download_model(f.context(), "base");
  EXPECT_EQ(second.state, DictationModelState::Downloading);
  ASSERT_TRUE(f.wait_for_end());
  EXPECT_EQ(f.statuses().back()["state"], "ready");
  EXPECT_EQ(f.server.requests("/ggml-base.bin"), 1);
}

TEST(DictationDownload, CancelStopsTheDownloadAndDeletesThePartialFile) {
  // At 20 ms a piece the whole body would take about four seconds, so the cancel arrives well
  // before the end.
  const std::string body = model_bytes(200 * 8 * 1024);
  DownloadFixture f(body);
  f.server.serve("/ggml-base.bin", Route{.body = body, .piece = 8 * 1024, .pause = std::chrono::milliseconds(20)});
  dictation::dictation_download_model(f.context(), std::nullopt);
  // Waits for a progress event after the opening one and for the partial file on disk, so that
  // there is really something to stop and delete.
  ASSERT_TRUE(f.log->wait_until([&] { return f.statuses().size() >= 2 && f.partial_exists(); }));

  const auto answer = dictation::dictation_cancel_download(f.context(), std::nullopt);
  EXPECT_EQ(answer.state, DictationModelState::Missing);
  // The status that is answered is also sent as an event, field for field.
  EXPECT_EQ(f.statuses().back(), json::parse(json_read::compact(json_read::to_json(answer))));
  const std::size_t after_cancel = f.statuses().size();
  // More than two report intervals of 150 ms, time enough for a download that was still running to
  // give itself away.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(f.statuses().size(), after_cancel) << "the stopped download reports nothing more";
  EXPECT_FALSE(f.partial_exists());
  EXPECT_FALSE(fs::exists(f.model_file()));

  // With nothing running the refreshed status is answered and sent all the same.
  f.install_model("base");
  const auto ready = dictation::dictation_cancel_download(f.context(), std::nullopt);
  EXPECT_EQ(ready.state, DictationModelState::Ready);
  EXPECT_EQ(f.statuses().back()["state"], "ready");
}

TEST(DictationDownload, StalledServerIsCanceledToo) {
  DownloadFixture f("whatever");
  f.server.serve("/ggml-base.bin", Route{.body = "whatever", .stall_after_head = true});
  dictation::dictation_download_model(f.context(), std::nullopt);
  // Only the head of the answer is sent, so no data arrives at which the download could notice the
  // cancel. The request must have reached the server first, or the test would cancel before the
  // stall.
  ASSERT_TRUE(f.log->wait_until([&] { return f.server.requests("/ggml-base.bin") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(dictation::dictation_cancel_download(f.context(), std::nullopt).state, DictationModelState::Missing);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // libcurl looks at the stop at least every second
  // The newest event is still the one from the cancel: the aborted transfer must not add an error
  // of its own after it.
  EXPECT_EQ(f.statuses().back()["state"], "missing");
  EXPECT_FALSE(f.partial_exists());
}

TEST(DictationDownload, RemoveDeletesTheModelAndReportsWhatCannotBeDeleted) {
  DictationFixture f;
  f.install_model("tiny");
  const auto removed = dictation::dictation_remove_model(f.context(), "tiny");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->state, DictationModelState::Missing);
  EXPECT_FALSE(fs::exists(f.model_file("tiny")));
  EXPECT_EQ(f.log->payloads("dictation-download").back()["state"], "missing");

  // Removing a model that is not there succeeds, and it sends its status like the first removal,
  // which makes the two events counted below.
  const auto again = dictation::dictation_remove_model(f.context(), "tiny");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, DictationModelState::Missing);
  const std::size_t sent = f.log->payloads("dictation-download").size();
  EXPECT_EQ(sent, 2u);

  // The inner folder matters too: std::filesystem::remove would delete an empty folder without an
  // error.
  fs::create_directories(f.model_file("small") / "inside");  // a folder cannot be deleted as a file
  const auto refused = dictation::dictation_remove_model(f.context(), "small");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to remove model: ")) << refused.error();
  EXPECT_EQ(f.log->payloads("dictation-download").size(), sent) << "a failed removal sends nothing";
}

}  // namespace
