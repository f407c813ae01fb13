// Dictation speed with the generated speech model (tests/support/tiny_whisper_model.h) on 10 s of speech made by
// espeak-ng (22050 Hz, so resampling is part of the path), with production settings: every available processor.
//   BM_TranscribeAudio     dictation::transcribe_audio: conditioning, resampling, decoding state, transcription.
//                          The real-time factor is the counter "rtf" (seconds of work per second of audio).
//   BM_WhisperFullFloor    the floor: whisper.cpp's own full transcription of the same audio, already at 16 kHz,
//                          through the engine's one call.
//   BM_StopToTranscript    the command path: a dictation of the same speech from the scripted microphone,
//                          timed from the dictation_stop call to the "transcript" event (the model is loaded
//                          already, as for every dictation after the first).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "core/storage.h"
#include "dictation/capture.h"
#include "dictation/transcription.h"
#include "dictation/whisper_engine.h"
#include "platform/process.h"
#include "api/app_handle.h"
#include "api/event_sink.h"
#include "support/test_audio_source.h"
#include "support/tiny_whisper_model.h"
#include "dictation/dictation_state.h"

namespace {

namespace fs = std::filesystem;
constexpr double kSeconds = 10.0;

struct Speech {
  std::vector<std::int16_t> samples;  // exactly 10 s
  std::uint32_t rate = 0;
};

// espeak-ng reading a text long enough, cut (or padded with silence) to 10 s.
const Speech& speech() {
  static const Speech made = [] {
    auto dir = bench_support::make_temp_dir("korvanth-bench-speech-");
    process::Options options;
    options.program = "espeak-ng";
    options.args = {"-w", (dir.path / "speech.wav").string(),
                    "Dictation turns speech from the microphone into text for the composer. The model stays loaded "
                    "between dictations, so only the first one pays for loading it from the disk."};
    auto ran = process::run(options);
    if (!ran || ran->exit_code != 0) {
      fmt::print(stderr, "espeak-ng is needed for this benchmark\n");
      std::exit(1);
    }
    std::ifstream in(dir.path / "speech.wav", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto [samples, rate] = testkit::read_wav_mono16(bytes);
    samples.resize(static_cast<std::size_t>(rate * kSeconds), 0);
    return Speech{std::move(samples), rate};
  }();
  return made;
}

std::vector<float> as_floats(const std::vector<std::int16_t>& samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

const fs::path& model_file() {
  static auto dir = bench_support::make_temp_dir("korvanth-bench-model-");
  static const fs::path path = [] {
    fs::path p = dir.path / "models" / "whisper" / "ggml-base.bin";
    fs::create_directories(p.parent_path());
    testkit::write_tiny_whisper_model(p);
    return p;
  }();
  return path;
}

std::shared_ptr<whisper_engine::Model> model() {
  static const auto loaded = whisper_engine::load(model_file());
  if (!loaded) {
    fmt::print(stderr, "cannot load the generated model: {}\n", loaded.error());
    std::exit(1);
  }
  return *loaded;
}

// Standard error is where the transcription writes its diagnostic lines; they would drown the table.
struct QuietStderr {
  QuietStderr() : saved(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
  int saved;
};

void BM_TranscribeAudio(benchmark::State& state) {
  const auto audio = as_floats(speech().samples);
  const auto loaded = model();
  QuietStderr quiet;
  for (auto _ : state) {
    auto text = dictation::transcribe_audio(audio, speech().rate, loaded, std::nullopt);
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["threads"] = dictation::available_processors();
}

void BM_WhisperFullFloor(benchmark::State& state) {
  auto audio = dictation::resample_to_16k(as_floats(speech().samples), speech().rate);
  dictation::condition_audio(audio);
  const auto loaded = model();
  const int threads = dictation::available_processors();
  for (auto _ : state) {
    auto decoding = whisper_engine::Decoding::create(loaded);
    auto done = decoding->transcribe(audio, "auto", threads);
    if (!done) state.SkipWithError(done.error().c_str());
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Waits for the transcript event of each dictation.
class TranscriptWaiter {
 public:
  void on_event(std::string_view name, std::string_view payload) {
    if (name != "dictation-event" || payload.find(R"("type":"transcript")") == std::string_view::npos) return;
    std::lock_guard lock(mutex_);
    ++transcripts_;
    at_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  std::chrono::steady_clock::time_point wait(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return transcripts_ >= count; });
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int transcripts_ = 0;
  std::chrono::steady_clock::time_point at_;
};

void BM_StopToTranscript(benchmark::State& state) {
  auto data = bench_support::make_temp_dir("korvanth-bench-dictation-");
  fs::create_directories(data.path / "models" / "whisper");
  fs::copy_file(model_file(), data.path / "models" / "whisper" / "ggml-base.bin");
  auto app_state = std::make_shared<AppState>(data.path, storage::WorkspaceMap{}, types::AppSettings{}, types::AppKeys{});
  auto waiter = std::make_shared<TranscriptWaiter>();
  auto sink = std::make_shared<event_sink::WebviewEventSink>(
      [waiter](std::string_view name, const event_sink::WritePayload& write_payload) {
        std::string payload;
        write_payload(payload);
        waiter->on_event(name, payload);
      });
  auto source = std::make_shared<testkit::TestAudioSource>(testkit::AudioScript{
      .config = {.sample_rate = speech().rate, .channels = 1, .format = audio_input::SampleFormat::I16},
      .samples = speech().samples,
      .frames_per_buffer = 1024,
      .speed = 50});
  dictation::Context context{api::AppHandle{app_state, sink},
                             std::make_shared<dictation::Services>(dictation::Services{.audio = source})};
  const std::size_t buffers_per_dictation = (speech().samples.size() + 1023) / 1024;
  QuietStderr quiet;
  int dictations = 0;
  // One dictation of the whole speech; the seconds from the stop to the transcript event.
  auto dictate = [&]() -> double {
    const std::size_t before = source->buffers_delivered();
    if (!dictation::dictation_start(context, std::nullopt)) {
      state.SkipWithError("dictation_start failed");
      return 0;
    }
    while (source->buffers_delivered() < before + buffers_per_dictation) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ++dictations;
    const auto stopped_at = std::chrono::steady_clock::now();
    if (!dictation::dictation_stop(context)) state.SkipWithError("dictation_stop failed");
    const auto transcript_at = waiter->wait(dictations);
    // The next dictation starts once this one is idle again.
    while (true) {
      {
        std::lock_guard lock(dictation::runtime(*app_state).mutex);
        if (dictation::runtime(*app_state).dictation.phase == dictation::DictationPhase::Idle) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::chrono::duration<double>(transcript_at - stopped_at).count();
  };
  state.counters["first_stop_ms"] = dictate() * 1000;  // the model is loaded by this first one
  for (auto _ : state) state.SetIterationTime(dictate());
}

}  // namespace

BENCHMARK(BM_TranscribeAudio)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_WhisperFullFloor)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_StopToTranscript)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK_MAIN();
