// Microphone capture: the mono sample buffer and level, start, cancel and the phase machine, stream failures.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <future>
#include <thread>

#include "dictation/capture.h"
#include "dictation/transcription.h"
#include "fixture.h"
#include "dictation/dictation_state.h"

namespace {

using dictation_test::DictationFixture;
using dictation_test::json;
using testkit::AudioScript;
using audio_input::SampleFormat;

// Builds the state an audio callback works on, with no device or stream behind it, so that
// take_buffer can be called directly. `max_samples` limits the mono samples kept, counted after
// the channels are merged. The level is shared as a 32-bit integer, which read_level turns into a
// float.
dictation::CallbackState callback_state(std::uint16_t channels, std::size_t max_samples) {
  dictation::CallbackState state;
  state.channels = channels;
  state.max_samples = max_samples;
  state.buffer = std::make_shared<dictation::SampleBuffer>();
  state.level = std::make_shared<std::atomic<std::uint32_t>>(0);
  return state;
}

TEST(DictationCapture, BuffersBecomeMonoSamplesAndALevel) {
  struct Case {
    std::string what;
    std::uint16_t channels;
    audio_input::Samples samples;
    std::vector<float> expected;
    float level;
  };
  // The cases refer to these vectors through spans, which own nothing, so the vectors are named
  // here and live until the loop is over.
  const std::vector<float> stereo = {0.2f, 0.4f, -0.2f, 0.0f};
  const std::vector<float> odd = {0.5f, 0.5f, 0.2f};
  const std::vector<std::uint16_t> midpoint(4, 32768);
  const std::vector<std::int16_t> extremes = {-32768, 16384};
  const std::vector<float> quiet = {0.01f, -0.01f};
  // Each frame becomes one sample: (0.2 + 0.4) / 2 = 0.3. In the short frame the lone 0.2 is
  // divided by one, not by the two channels, and stays 0.2. Signed samples are divided by 32768,
  // so 16384 gives 0.5. The levels fit six times the signal's strength, capped at 1: 0.01 gives
  // 0.06, while the louder signals reach the cap.
  for (const auto& c : std::vector<Case>{
           {"stereo frames average their channels", 2, std::span<const float>(stereo), {0.3f, -0.1f}, 1.0f},
           {"a short last frame averages what it has", 2, std::span<const float>(odd), {0.5f, 0.2f}, 1.0f},
           {"unsigned midpoint is silence", 1, std::span<const std::uint16_t>(midpoint), {0, 0, 0, 0}, 0.0f},
           {"signed extremes scale to -1..1", 1, std::span<const std::int16_t>(extremes), {-1.0f, 0.5f}, 1.0f},
           {"a quiet signal has a small level", 1, std::span<const float>(quiet), {0.01f, -0.01f}, 0.06f},
       }) {
    auto state = callback_state(c.channels, 100);
    dictation::take_buffer(state, c.samples);
    ASSERT_EQ(state.buffer->samples.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(state.buffer->samples[i], c.expected[i], 1e-6) << c.what;
    EXPECT_NEAR(dictation::read_level(*state.level), c.level, 1e-5) << c.what;
  }
}

TEST(DictationCapture, BufferStopsGrowingAtItsLimitWhileTheLevelGoesOn) {
  auto state = callback_state(1, 3);
  const std::vector<float> first = {0.1f, 0.1f};
  const std::vector<float> loud = {0.9f, 0.9f, 0.9f, 0.9f};
  dictation::take_buffer(state, std::span<const float>(first));
  // Two of the three places are taken, so only the first of these four samples is kept; a buffer
  // that does not fit is cut, not refused whole.
  dictation::take_buffer(state, std::span<const float>(loud));
  EXPECT_EQ(state.buffer->samples, (std::vector<float>{0.1f, 0.1f, 0.9f}));
  dictation::take_buffer(state, std::span<const float>(first));
  EXPECT_EQ(state.buffer->samples.size(), 3u);
  // Nothing of the third buffer was stored, yet the level is its own: 0.1 times six, no longer the
  // 1.0 of the loud one. The level is taken from the incoming samples, not from the stored ones.
  EXPECT_NEAR(dictation::read_level(*state.level), 0.6f, 1e-5);
}

TEST(DictationCapture, StartNeedsTheModelOnDisk) {
  DictationFixture f;
  const auto started = dictation::dictation_start(f.context(), std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Dictation model is not downloaded yet.");
  EXPECT_EQ(f.log->dictation_words(), std::vector<std::string>{"error:Dictation model is not downloaded yet."});
  // The model is checked before the microphone, so a start that cannot succeed never touches the
  // device.
  EXPECT_EQ(f.source->devices_opened(), 0);
}

// A failed start answers and sends the same text, leaves the phase idle and nothing open.
TEST(DictationCapture, FailedStartsLeaveNothingBehind) {
  struct Case {
    AudioScript script;
    std::string message;
  };
  // The scripts fail at successive stages of opening: finding the device, reading its config,
  // accepting its format, building the stream and playing it. In the last one the stream has
  // already been built, so it has to be closed again.
  std::vector<Case> cases;
  cases.push_back({AudioScript{.has_device = false}, "No microphone input device available."});
  cases.push_back({AudioScript{.config_error = "no config"}, "Failed to read microphone config: no config"});
  cases.push_back({AudioScript{.config = {.sample_rate = 48000, .channels = 1, .format = SampleFormat::Other}},
                   "Unsupported microphone sample format."});
  cases.push_back({AudioScript{.build_error = "busy"}, "Failed to build microphone stream: busy"});
  cases.push_back({AudioScript{.play_error = "stuck"}, "Failed to start microphone: stuck"});
  for (const auto& c : cases) {
    DictationFixture f;
    // Without the model the start would be refused before it reached the scripted failure.
    f.install_model();
    f.source->set_script(c.script);
    const auto started = dictation::dictation_start(f.context(), std::nullopt);
    ASSERT_FALSE(started) << c.message;
    EXPECT_EQ(started.error(), c.message);
    EXPECT_EQ(f.log->dictation_words(), std::vector<std::string>{"error:" + c.message});
    EXPECT_EQ(f.source->open_streams(), 0) << c.message;
    // The runtime is shared with other threads, so its fields are read under its mutex.
    std::lock_guard lock(dictation::runtime(*f.state).mutex);
    EXPECT_EQ(dictation::runtime(*f.state).dictation.phase, dictation::DictationPhase::Idle);
    // Both a finished session and the mark of a start in progress must be gone, or the next start
    // would find a dictation already active.
    EXPECT_FALSE(dictation::runtime(*f.state).dictation.session || dictation::runtime(*f.state).dictation.starting);
  }
}

TEST(DictationCapture, StopAndCancelOutsideADictationAreRefused) {
  DictationFixture f;
  const auto stopped = dictation::dictation_stop(f.context());
  const auto canceled = dictation::dictation_cancel(f.context());
  ASSERT_FALSE(stopped);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(stopped.error(), "Dictation is not currently listening.");
  EXPECT_EQ(canceled.error(), "Dictation is not currently listening.");
  // A refusal sends its error but no state event, since the phase has not changed.
  EXPECT_EQ(f.log->dictation_words(), (std::vector<std::string>{"error:Dictation is not currently listening.",
                                                                "error:Dictation is not currently listening."}));
}

TEST(DictationCapture, CancelWhileListeningClosesTheMicrophoneAndDiscardsTheSamples) {
  DictationFixture f;
  f.install_model();
  f.source->set_script(AudioScript{.config = {.sample_rate = 44100, .channels = 2, .format = SampleFormat::I16},
                                   .samples = std::vector<std::int16_t>(44100, 1000)});
  ASSERT_TRUE(dictation::dictation_start(f.context(), "en"));
  std::shared_ptr<dictation::SampleBuffer> buffer;
  {
    std::lock_guard lock(dictation::runtime(*f.state).mutex);
    ASSERT_EQ(dictation::runtime(*f.state).dictation.phase, dictation::DictationPhase::Listening);
    ASSERT_TRUE(dictation::runtime(*f.state).dictation.session);
    EXPECT_EQ(dictation::runtime(*f.state).dictation.session->sample_rate, 44100u);
    EXPECT_EQ(dictation::runtime(*f.state).dictation.session->preferred_language, "en");
    EXPECT_EQ(dictation::runtime(*f.state).dictation.session->model_id, "base");
    // This second reference keeps the buffer alive after the session is gone, so its contents can
    // be examined after the cancel.
    buffer = dictation::runtime(*f.state).dictation.session->samples;
  }
  // The flag adds the level events to the list. Only "state:listening" has been sent besides them,
  // so four words mean that at least three levels have arrived.
  ASSERT_TRUE(f.log->wait_until([&] { return f.log->dictation_words(true).size() >= 4; }));

  // The refused start must leave the running session alone: the cancel below still finds it, and
  // no second "state:listening" is sent.
  const auto again = dictation::dictation_start(f.context(), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Dictation is already active.");

  ASSERT_TRUE(dictation::dictation_cancel(f.context()));
  EXPECT_EQ(f.source->open_streams(), 0);
  // Cancel empties the shared buffer itself instead of only dropping its own reference, so the
  // samples are gone for this holder too.
  EXPECT_TRUE(buffer->samples.empty());
  // The idle state is sent before "canceled", and the levels are left out because their number
  // depends on timing.
  EXPECT_EQ(f.log->dictation_words(), (std::vector<std::string>{"state:listening", "error:Dictation is already active.",
                                                                "state:idle", "canceled"}));
  for (const auto& e : f.log->payloads("dictation-event")) {
    if (e["type"] != "level") continue;
    EXPECT_TRUE(e["value"].get<double>() >= 0 && e["value"].get<double>() <= 1) << e;
  }
  const json canceled = f.log->payloads("dictation-event").back();
  EXPECT_EQ(canceled, json::parse(R"({"type":"canceled","message":"Canceled"})"));
}

TEST(DictationCapture, MicrophoneErrorEndsTheDictation) {
  DictationFixture f;
  f.install_model();
  ASSERT_TRUE(dictation::dictation_start(f.context(), std::nullopt));
  f.source->fail_stream();
  // The failure may be handled on another thread, so the events are compared only once the idle
  // state has been sent.
  ASSERT_TRUE(f.log->wait_for_idle());
  EXPECT_EQ(f.log->dictation_words(),
            (std::vector<std::string>{"state:listening",
                                      "error:Microphone error: The requested device is no longer available. For "
                                      "example, it has been unplugged.",
                                      "state:idle"}));
  // The stream may close after the idle event has gone out, so this is waited for and not checked
  // at once.
  ASSERT_TRUE(f.log->wait_until([&] { return f.source->open_streams() == 0; }));
  const auto stopped = dictation::dictation_stop(f.context());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Dictation is not currently listening.");
  // The microphone can be used again.
  ASSERT_TRUE(dictation::dictation_start(f.context(), std::nullopt));
  ASSERT_TRUE(dictation::dictation_cancel(f.context()));
}

TEST(DictationCapture, OverlappingStartsOpenOneMicrophone) {
  DictationFixture f;
  f.install_model();
  // The slow opening keeps the first start unfinished while the other arrives, so the loser meets
  // a dictation that is starting, not yet one that is listening.
  f.source->set_script(AudioScript{.open_delay = std::chrono::milliseconds(200)});
  auto first = std::async(std::launch::async, [&] { return dictation::dictation_start(f.context(), std::nullopt); });
  auto second = std::async(std::launch::async, [&] { return dictation::dictation_start(f.context(), std::nullopt); });
  const auto a = first.get();
  const auto b = second.get();
  // Exactly one start succeeds, but which one is left to the scheduler, so the error is read from
  // whichever failed.
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_EQ((a ? b : a).error(), "Dictation is already active.");
  // The loser is turned away before it opens a device; it does not open one and close it again.
  EXPECT_EQ(f.source->devices_opened(), 1);
  ASSERT_TRUE(dictation::dictation_cancel(f.context()));
  EXPECT_EQ(f.source->open_streams(), 0);
}

TEST(DictationCapture, BufferHoldsAtMost120SecondsOfAudio) {
  DictationFixture f;
  f.install_model();
  // 130 s of a 100 Hz microphone, played 200 times faster than real time.
  f.source->set_script(AudioScript{.config = {.sample_rate = 100, .channels = 1, .format = SampleFormat::F32},
                                   .samples = std::vector<float>(13000, 0.25f),
                                   .frames_per_buffer = 100,
                                   .speed = 200});
  ASSERT_TRUE(dictation::dictation_start(f.context(), std::nullopt));
  // The 13000 samples fill 130 buffers of 100 frames, so by the 131st the whole recording has been
  // delivered.
  ASSERT_TRUE(f.log->wait_until([&] { return f.source->buffers_delivered() >= 131; }));
  std::shared_ptr<dictation::SampleBuffer> buffer;
  {
    std::lock_guard lock(dictation::runtime(*f.state).mutex);
    buffer = dictation::runtime(*f.state).dictation.session->samples;
  }
  {
    // The stream is still running and may be adding samples, so the buffer's own mutex is needed.
    // The runtime's mutex has been released by now, so the two are not held together.
    std::lock_guard lock(buffer->mutex);
    // The limit follows the sample rate: 120 s at 100 Hz is 12000 samples, and the last 1000 of
    // the 13000 are dropped.
    EXPECT_EQ(buffer->samples.size(), 12000u);
  }
  ASSERT_TRUE(dictation::dictation_cancel(f.context()));
}

}  // namespace
