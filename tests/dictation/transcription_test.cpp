// Transcription: the audio conditioning, resampling and language choice, whisper.cpp with the generated model,
// and whole dictations from the scripted microphone (speech made by espeak-ng) to the transcript event.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "dictation/capture.h"
#include "dictation/model_download.h"
#include "dictation/transcription.h"
#include "dictation/whisper_engine.h"
#include "fixture.h"
#include "platform/process.h"
#include "dictation/dictation_state.h"

namespace {

namespace fs = std::filesystem;
using audio_input::SampleFormat;
using dictation_test::DictationFixture;
using dictation_test::json;
using testkit::AudioScript;

// Tests the way from captured samples to a transcript, first in pieces and then whole.
// Conditioning, resampling and the language rule are called directly with small numbers;
// transcribe_audio then runs whisper.cpp on a tiny generated model, and damaged model files are
// offered to the loader. The last tests drive start, stop, cancel and remove through a fixture
// whose scripted source plays the audio. Transcription there goes on after the stop call returns,
// so they wait for the idle event before they read the results.
TEST(DictationAudio, ConditioningCentresAndNormalises) {
  struct Case {
    std::string what;
    std::vector<float> in;
    float peak, gain;
    std::vector<float> out;
  };
  // The mean is taken out first, then the peak is measured and the gain is 0.6 / peak, at most 10.
  // {0.51, 0.49} has the mean 0.5, which leaves 0.01 and -0.01; 0.6 / 0.01 would be 60, so 10
  // applies and gives 0.1 and -0.1. For 1.2 the gain is 0.6 / 1.2 = 0.5. A peak of 0 keeps the
  // gain at 1, which avoids the division.
  for (const auto& c : std::vector<Case>{
           {"silence keeps a gain of 1", {0, 0, 0, 0}, 0, 1, {0, 0, 0, 0}},
           {"an offset alone is silence", {0.3f, 0.3f}, 0, 1, {0, 0}},
           {"a quiet signal gains at most 10", {0.51f, 0.49f}, 0.01f, 10, {0.1f, -0.1f}},
           {"a loud one is brought to 0.6", {1.2f, -1.2f}, 1.2f, 0.5f, {0.6f, -0.6f}},
       }) {
    // Conditioning changes the samples in place, so it works on a copy of the case's input.
    std::vector<float> samples = c.in;
    const auto measured = dictation::condition_audio(samples);
    EXPECT_NEAR(measured.peak, c.peak, 1e-6) << c.what;
    EXPECT_NEAR(measured.gain, c.gain, 1e-4) << c.what;
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(samples[i], c.out[i], 1e-5) << c.what;
  }
}

TEST(DictationAudio, ResamplingGivesTheLengthAndInterpolates) {
  // The length is the count times 16000 over the rate, rounded to the nearest whole sample.
  EXPECT_EQ(dictation::resample_to_16k(std::vector<float>(44100), 44100).size(), 16000u);
  EXPECT_EQ(dictation::resample_to_16k(std::vector<float>(48001), 48000).size(), 16000u);  // 16000.33 rounds down
  EXPECT_EQ(dictation::resample_to_16k(std::vector<float>(48002), 48000).size(), 16001u);  // 16000.67 rounds up
  const std::vector<float> same = {0.1f, 0.2f, 0.3f};
  // At 16000 Hz the samples come back unchanged, so they are compared exactly and not within a
  // tolerance.
  EXPECT_EQ(dictation::resample_to_16k(same, 16000), same);
  // 8 kHz doubles: each new sample halfway between its neighbours, the last one held.
  EXPECT_EQ(dictation::resample_to_16k({0.0f, 1.0f, 0.0f}, 8000),
            (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f}));
}

TEST(DictationAudio, PreferredLanguageIsKeptWithin03OfTheBest) {
  struct Case {
    std::vector<float> probabilities;
    int preferred;
    bool kept;
  };
  // The preferred index is kept when its probability is at most 0.3 below the best: 0.85 - 0.50 =
  // 0.35 is too far, and 0.85 - 0.55 = 0.30 lies on the limit and still counts. The last case
  // needs a rule of its own, since a preferred 0 equals the best 0 and the distance alone would
  // keep it.
  for (const auto& c : std::vector<Case>{
           {{0.85f, 0.50f}, 1, false},
           {{0.85f, 0.60f}, 1, true},
           {{0.85f, 0.55f}, 1, true},
           {{0.85f, 0.60f}, 0, true},
           {{0.85f, 0.60f}, 7, false},  // outside the list: probability 0
           {{0.0f, 0.0f}, 0, false},    // nothing positive
       }) {
    EXPECT_EQ(dictation::keep_preferred_language(c.probabilities, c.preferred), c.kept)
        << c.probabilities[0] << " " << c.probabilities[1] << " preferred " << c.preferred;
  }
}

// The generated model as whisper.cpp loads it once for the tests below.
std::shared_ptr<whisper_engine::Model> tiny_model(const testkit::TinyWhisperModel& spec = {}) {
  testkit::TempDir dir;
  testkit::write_tiny_whisper_model(dir / "model.bin", spec);
  auto model = whisper_engine::load(dir / "model.bin");
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is recorded
  // here and returned as null, and the callers assert on the pointer.
  EXPECT_TRUE(model) << (model ? "" : model.error());
  return model ? *model : nullptr;
}

TEST(DictationWhisper, TranscribesWithTheGeneratedModel) {
  // Called by hand because this test builds no fixture, whose constructor would do it.
  DictationFixture::keep_to_one_processor();
  const auto model = tiny_model();
  ASSERT_TRUE(model);
  std::vector<float> tone(16000 * 2);
  // The sign flips every 40 samples, so a period is 80 samples and 16000 / 80 = 200 Hz. The 800
  // half periods balance out, so the mean is 0 and conditioning finds no offset to remove.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 40) % 2 ? 0.2f : -0.2f;  // a 200 Hz square wave

  testing::internal::CaptureStderr();
  const auto text = dictation::transcribe_audio(tone, 16000, model, std::nullopt);
  // Fetched before the first ASSERT, which leaves the test on failure and would leave the capture
  // running.
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, testkit::kTinyModelText);
  // Follows from the tone: 32000 / 16000 = 2.00 s, peak and rms are both 0.2, and the gain is 0.6
  // / 0.2 = 3.00.
  EXPECT_NE(diagnostics.find("dictation: captured 32000 samples (2.00s), max=0.2000, rms=0.2000, gain=3.00\n"),
            std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find("dictation: whisper segments=1\n"), std::string::npos) << diagnostics;

  // A preferred language, known or not, goes through detection and still transcribes.
  for (const char* language : {"en", "de", "xx"}) {
    const auto with_language = dictation::transcribe_audio(tone, 16000, model, language);
    ASSERT_TRUE(with_language) << language << ": " << with_language.error();
    EXPECT_EQ(*with_language, testkit::kTinyModelText) << language;
  }
  // More than one 30 s window gives one segment each, joined as they come.
  const auto long_text = dictation::transcribe_audio(std::vector<float>(16000 * 31, 0.01f), 16000, model, std::nullopt);
  ASSERT_TRUE(long_text) << long_text.error();
  // 31 s fill one window of 30 s and start a second, so the words come twice. The input is a bare
  // offset that conditioning takes out; the generated model gives its words whatever it hears.
  EXPECT_EQ(*long_text, "hello world hello world");
}

TEST(DictationWhisper, ShortEmptyAndSilentAudio) {
  DictationFixture::keep_to_one_processor();
  // The model's one word is a line break, so whisper.cpp still returns a segment but its text is
  // blank. That is how the silent case below reaches "no speech detected" with segments=1.
  const auto model = tiny_model(testkit::TinyWhisperModel{.words = {"\n"}});
  ASSERT_TRUE(model);

  testing::internal::CaptureStderr();
  // The "?" tells a failure apart from a successful empty transcript.
  EXPECT_EQ(dictation::transcribe_audio({}, 16000, model, std::nullopt).value_or("?"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no samples, no diagnostic line";

  testing::internal::CaptureStderr();
  const auto short_audio = dictation::transcribe_audio(std::vector<float>(4410, 0.1f), 44100, model, std::nullopt);
  const std::string short_lines = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(short_audio);
  EXPECT_EQ(short_audio.error(), "Audio too short for transcription.");
  // The line counts samples at the input rate, 4410 / 44100 = 0.10 s, and it is written even
  // though the audio is then refused.
  EXPECT_NE(short_lines.find("dictation: captured 4410 samples (0.10s)"), std::string::npos) << short_lines;

  testing::internal::CaptureStderr();
  // A full second passes the length check, so silence ends as an empty text and not as an error.
  const auto silent = dictation::transcribe_audio(std::vector<float>(16000, 0.0f), 16000, model, std::nullopt);
  const std::string silent_lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_EQ(*silent, "");
  EXPECT_NE(silent_lines.find("gain=1.00"), std::string::npos) << silent_lines;
  EXPECT_NE(silent_lines.find("dictation: no speech detected (rms=0.0000, max=0.0000, duration=1.00s, segments=1)"),
            std::string::npos)
      << silent_lines;
}

// Files whisper.cpp must never be handed: each is refused with a clear text and nothing crashes.
TEST(DictationWhisper, BrokenModelFilesAreRefused) {
  testkit::TempDir dir;
  const fs::path good = dir / "good.bin";
  testkit::write_tiny_whisper_model(good);
  const std::string bytes = testkit::read_file(good);
  // The file starts with a 4-byte magic number and 11 header numbers of 4 bytes each, 48 bytes in
  // all.
  const std::size_t header_end = 4 + 11 * 4;
  // The first tensor record (two dimensions) starts 20 bytes before its name.
  const std::size_t first_tensor = bytes.find("encoder.positional_embedding") - 20;
  struct Case {
    std::string what;
    std::string content;
    std::string error;
  };
  // Every cut keeps the beginning of a good file, so what comes before it is valid and the refusal
  // must come from the lost rest. Ten bytes, for example, hold the magic number, one header number
  // and half of the next.
  std::vector<Case> cases = {
      {"empty", "", "the model file is truncated"},
      {"garbage", std::string(5000, 'x'), "not a whisper model file (bad magic)"},
      {"cut in the header", bytes.substr(0, 10), "the model file is truncated"},
      {"cut after the header", bytes.substr(0, header_end + 2), "the model file is truncated"},
      {"cut in the vocabulary", bytes.substr(0, first_tensor - 100), "the model file is truncated"},
      {"cut before the first tensor", bytes.substr(0, first_tensor), "the model file is truncated"},
      {"cut in a tensor", bytes.substr(0, bytes.size() / 2), "the model file is truncated"},
      {"cut between tensors", bytes.substr(0, bytes.size() - 256), "the model file is truncated"},
  };
  std::string bad_header = bytes;
  // Offset 12 is the lowest byte of the third header number. The file keeps its full length, so
  // the refusal comes from the values and not from truncation.
  bad_header[4 + 2 * 4] = 0x7f;  // an audio state that is not the text state
  cases.push_back({"inconsistent header", bad_header, "the model file's header is invalid"});
  for (const auto& c : cases) {
    const fs::path path = dir / "broken.bin";
    testkit::write_file(path, c.content);
    const auto loaded = whisper_engine::load(path);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error(), c.error) << c.what;
  }
  const fs::path wide = dir / "wide.bin";
  // This file is complete and differs from the good one in its weight format, so the error has to
  // name that.
  testkit::write_tiny_whisper_model(wide, testkit::TinyWhisperModel{.half_weights = false});
  EXPECT_EQ(whisper_engine::load(wide).error(), "the model file's convolution weights are not 16-bit floats");
  EXPECT_EQ(whisper_engine::load(dir / "none.bin").error(), "cannot open the model file");
  // The untouched file still loads, so the refusals above come from the changes made to it and not
  // from the generator.
  ASSERT_TRUE(whisper_engine::load(good));
}

// Speech made with espeak-ng, as 16-bit samples at its own rate.
std::pair<std::vector<std::int16_t>, std::uint32_t> spoken(const std::string& words) {
  testkit::TempDir dir;
  process::Options options;
  options.program = "espeak-ng";
  options.args = {"-w", (dir / "speech.wav").string(), words};
  auto ran = process::run(options);
  EXPECT_TRUE(ran && ran->exit_code == 0) << "espeak-ng is needed (scripts/packages.txt)";
  // The rate is returned with the samples because espeak-ng chooses it; the script below passes it
  // on as the microphone's rate.
  return testkit::read_wav_mono16(testkit::read_file(dir / "speech.wav"));
}

struct SpeechFixture : DictationFixture {
  SpeechFixture() {
    install_model();
    auto [samples, rate] = spoken("hello world");
    // Taken before the samples are moved into the script. There is one channel, so a sample is a
    // frame.
    speech_frames = samples.size();
    source->set_script(AudioScript{.config = {.sample_rate = rate, .channels = 1, .format = SampleFormat::I16},
                                   .samples = std::move(samples),
                                   .frames_per_buffer = 512,
                                   .speed = 4});
  }
  // Waits until the source has played the whole speech.
  bool wait_for_speech() {
    // The 512 must match frames_per_buffer above. A last buffer that is partly filled counts as a
    // whole one: 10300 frames need 21 buffers, since 20 * 512 = 10240 falls short.
    return log->wait_until([&] { return source->buffers_delivered() * 512 >= speech_frames; });
  }
  std::size_t speech_frames = 0;
};

TEST(DictationTranscription, SpokenWordsBecomeATranscriptEvent) {
  SpeechFixture f;
  // Without samples wait_for_speech() would hold at once, as 0 >= 0, and the test would go on with
  // no speech played.
  ASSERT_GT(f.speech_frames, 10000u);
  ASSERT_TRUE(dictation::dictation_start(f.context(), std::nullopt));
  ASSERT_TRUE(f.wait_for_speech());
  ASSERT_TRUE(dictation::dictation_stop(f.context()));
  ASSERT_TRUE(f.log->wait_for_idle());

  // Levels are left out because their number depends on timing; the other events must match
  // exactly and in order.
  EXPECT_EQ(f.log->dictation_words(), (std::vector<std::string>{"state:listening", "state:processing",
                                                                "transcript:hello world", "state:idle"}));
  // Levels flow while listening, and at most one follows the stop.
  const auto all = f.log->dictation_words(true);
  const auto listening = std::find(all.begin(), all.end(), "state:listening");
  const auto processing = std::find(all.begin(), all.end(), "state:processing");
  EXPECT_GT(std::count(listening, processing, "level"), 1);
  EXPECT_LE(std::count(processing, all.end(), "level"), 1);
  EXPECT_EQ(f.source->open_streams(), 0);
  // Background work shares this state, so it is read under its mutex, and only after the idle
  // event.
  std::lock_guard lock(dictation::runtime(*f.state).mutex);
  EXPECT_EQ(dictation::runtime(*f.state).dictation.phase, dictation::DictationPhase::Idle);
  EXPECT_FALSE(dictation::runtime(*f.state).dictation.processing_cancel);
  // The loaded model outlives the dictation, stored with its id so that a later one can use it
  // again.
  ASSERT_TRUE(dictation::runtime(*f.state).dictation.cached_context);
  EXPECT_EQ(dictation::runtime(*f.state).dictation.cached_context->model_id, "base");
}

TEST(DictationTranscription, CancelWhileProcessingEndsIdleWithNothingFurther) {
  SpeechFixture f;
  // A whole dictation first, to learn how long a transcription takes here (the model is then loaded, so the
  // canceled one below runs as long or shorter).
  ASSERT_TRUE(dictation::dictation_start(f.context(), std::nullopt));
  ASSERT_TRUE(f.wait_for_speech());
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(dictation::dictation_stop(f.context()));
  ASSERT_TRUE(f.log->wait_for_idle());
  const auto transcription = std::chrono::steady_clock::now() - stopped;
  // Marks where the first dictation's words end, so that the comparison below sees just those of
  // the second.
  const std::size_t first = f.log->dictation_words().size();

  // The source's count runs on across dictations. wait_for_speech() would therefore return at once
  // the second time, so the buffers played so far are subtracted.
  const std::size_t played = f.source->buffers_delivered();
  ASSERT_TRUE(dictation::dictation_start(f.context(), std::nullopt));
  ASSERT_TRUE(f.log->wait_until([&] { return (f.source->buffers_delivered() - played) * 512 >= f.speech_frames; }));
  ASSERT_TRUE(dictation::dictation_stop(f.context()));
  // Follows the stop directly, to arrive while the transcription is still running.
  ASSERT_TRUE(dictation::dictation_cancel(f.context()));
  // No event can announce that nothing more comes, so the test waits longer than a transcription
  // takes: if the first took 400 ms, this sleeps 1300 ms, enough for a stray transcript to show up
  // in the words below.
  std::this_thread::sleep_for(2 * transcription + std::chrono::milliseconds(500));
  const auto words = f.log->dictation_words();
  // Idle is sent before "canceled", and no transcript or error may stand among them.
  EXPECT_EQ(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(first), words.end()),
            (std::vector<std::string>{"state:listening", "state:processing", "state:idle", "canceled"}));
  std::lock_guard lock(dictation::runtime(*f.state).mutex);
  EXPECT_EQ(dictation::runtime(*f.state).dictation.phase, dictation::DictationPhase::Idle);
  EXPECT_FALSE(dictation::runtime(*f.state).dictation.processing_cancel);
}

TEST(DictationTranscription, StopWithoutSamplesEndsIdleQuietly) {
  DictationFixture f;
  f.install_model();
  // The script has no samples and no silence after them, so the stop finds nothing recorded.
  f.source->set_script(AudioScript{.silence_after = false});
  ASSERT_TRUE(dictation::dictation_start(f.context(), std::nullopt));
  ASSERT_TRUE(dictation::dictation_stop(f.context()));
  ASSERT_TRUE(f.log->wait_for_idle());
  // Neither a transcript nor an error is sent. This differs from 0.1 s of audio, which
  // transcribe_audio refuses as too short.
  EXPECT_EQ(f.log->dictation_words(),
            (std::vector<std::string>{"state:listening", "state:processing", "state:idle"}));
}

TEST(DictationTranscription, BrokenModelAnswersAnErrorAndReturnsToIdle) {
  DictationFixture f;
  const auto path = f.install_model();
  const std::string bytes = testkit::read_file(path);
  // A third of the file is still a file at the model path, so it counts as downloaded and the
  // start succeeds; the damage shows when the model is loaded.
  testkit::write_file(path, bytes.substr(0, bytes.size() / 3));
  ASSERT_TRUE(dictation::dictation_start(f.context(), std::nullopt));
  // Gives the source time to deliver audio, since a stop without samples ends quietly, as in the
  // test above, and would not show the load error.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(dictation::dictation_stop(f.context()));
  ASSERT_TRUE(f.log->wait_for_idle());
  EXPECT_EQ(f.log->dictation_words(),
            (std::vector<std::string>{"state:listening", "state:processing",
                                      "error:Failed to load Whisper model: the model file is truncated", "state:idle"}));
  std::lock_guard lock(dictation::runtime(*f.state).mutex);
  // A failed load leaves nothing behind for a later dictation to pick up.
  EXPECT_FALSE(dictation::runtime(*f.state).dictation.cached_context);
}

// The loaded model is kept for the next dictation, until the model is removed.
TEST(DictationTranscription, RemovingTheModelDropsTheLoadedOne) {
  SpeechFixture f;
  ASSERT_TRUE(dictation::dictation_start(f.context(), std::nullopt));
  ASSERT_TRUE(f.wait_for_speech());
  ASSERT_TRUE(dictation::dictation_stop(f.context()));
  ASSERT_TRUE(f.log->wait_for_idle());
  // Counts the raw events, levels included, because wait_for_idle() indexes that list. The size of
  // dictation_words() would be too small and could let the first dictation's idle event end the
  // wait.
  const std::size_t first = f.log->payloads("dictation-event").size();

  ASSERT_TRUE(dictation::dictation_start(f.context(), std::nullopt));
  // Removed while the second dictation is listening: its start still found the file, and its
  // transcription will not.
  ASSERT_TRUE(dictation::dictation_remove_model(f.context(), std::nullopt));
  {
    std::lock_guard lock(dictation::runtime(*f.state).mutex);
    // The loaded model goes with the removal itself, before any later load could replace it.
    EXPECT_FALSE(dictation::runtime(*f.state).dictation.cached_context);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(dictation::dictation_stop(f.context()));
  // Without the offset the idle event of the first dictation would satisfy this wait at once.
  ASSERT_TRUE(f.log->wait_for_idle(first));
  const auto words = f.log->dictation_words();
  // Only the last two words matter. A model still held in memory would have given a transcript in
  // place of this error.
  EXPECT_EQ(std::vector<std::string>(words.end() - 2, words.end()),
            (std::vector<std::string>{"error:Failed to load Whisper model: cannot open the model file", "state:idle"}));
}

}  // namespace
