/*
 * Takes a dictation from the end of its capture to its text. dictation_stop moves the phase from
 * listening to processing, waits for the capture to end and starts a detached transcription_task,
 * which finds or loads the model, calls transcribe_audio and reports through events. The cancel
 * flag made for each stop is shared by the task and the dictation state: it tells the task to drop
 * its result and shows finish whether the phase is still this task's. The dictation mutex is not
 * held while waiting, loading or transcribing.
 */
#include "dictation/transcription.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "dictation/capture.h"
#include "dictation/events.h"
#include "dictation/models.h"
#include "dictation/dictation_state.h"

namespace dictation {

namespace {

constexpr std::uint32_t kWhisperRate = 16000;
constexpr float kMinimumSeconds = 0.2f;

// The end of a transcription that was not canceled: idle and "state idle", unless a newer dictation has taken
// over the phase since (a capture listening, or another transcription processing).
void finish(const api::AppHandle& app, const CancelFlag& flag) {
  std::lock_guard lock(dictation::runtime(*app.state).mutex);
  auto& dictation = dictation::runtime(*app.state).dictation;
  // Compares the pointers, not the values: each stop makes a flag of its own, so two tasks whose
  // flags both read false are still told apart.
  const bool own = dictation.processing_cancel == flag;
  if (own) dictation.processing_cancel.reset();
  if (dictation.phase == DictationPhase::Listening || (dictation.phase == DictationPhase::Processing && !own)) return;
  dictation.phase = DictationPhase::Idle;
  emit_event(app, event::State{DictationPhase::Idle});
}

void report_failure(const api::AppHandle& app, const CancelFlag& flag, std::string message) {
  emit_event(app, event::Error{std::move(message)});
  finish(app, flag);
}

struct Recording {
  std::shared_ptr<SampleBuffer> buffer;
  std::string model_id;
  std::optional<std::string> preferred_language;
  std::uint32_t sample_rate = 0;
};

void transcription_task(Context context, Recording recording, CancelFlag flag) {
  std::vector<float> samples;
  {
    std::lock_guard lock(recording.buffer->mutex);
    // Takes the samples without copying them and leaves the shared buffer empty, so the lock is
    // held only briefly.
    samples.swap(recording.buffer->samples);
  }
  if (flag->load()) {
    clear_processing_cancel(context.app, flag);
    return;
  }
  std::shared_ptr<whisper_engine::Model> model;
  {
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    const auto& cached = dictation::runtime(context.state()).dictation.cached_context;
    // The copied pointer keeps the model alive for this task even if another task replaces the
    // cache entry meanwhile.
    if (cached && cached->model_id == recording.model_id) model = cached->context;
  }
  if (!model) {
    auto path = model_path(context, recording.model_id);
    if (!path) return report_failure(context.app, flag, path.error());
    Result<std::shared_ptr<whisper_engine::Model>> loaded = fail("the load did not finish");
    // An exception leaving this detached thread would end the whole program, so the load and the
    // transcription each turn it into a failure text.
    try {
      loaded = whisper_engine::load(text::path_text(*path));
    } catch (const std::exception& e) {
      loaded = fail(e.what());
    }
    if (!loaded) return report_failure(context.app, flag, "Failed to load Whisper model: " + loaded.error());
    model = *loaded;
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    dictation::runtime(context.state()).dictation.cached_context =
        std::make_shared<CachedWhisperContext>(CachedWhisperContext{recording.model_id, model});
  }

  Result<std::string> text = fail("");
  try {
    text = transcribe_audio(std::move(samples), recording.sample_rate, model, recording.preferred_language);
  } catch (const std::exception& e) {
    text = fail(fmt::format("Transcription task failed: {}", e.what()));
  }
  // Checked again because a cancel may have come during the load or the transcription; the text or
  // failure is then dropped.
  if (flag->load()) {
    clear_processing_cancel(context.app, flag);
    return;
  }
  if (!text) {
    emit_event(context.app, event::Error{text.error()});
  } else if (!text::is_blank(*text)) {
    emit_event(context.app, event::Transcript{*text});
  }
  finish(context.app, flag);
}

}  // namespace

int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may use, which can be fewer than the
  // machine has.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 4;
}

// Works in place: one pass for the mean, one for the centred peak and the square sum, and a last
// one for the gain. Samples 0.5 and 0.1 have mean 0.3, become 0.2 and -0.2, get gain 0.6 / 0.2 = 3
// and end at 0.6 and -0.6.
Conditioning condition_audio(std::vector<float>& samples) {
  Conditioning out;
  if (samples.empty()) return out;
  const auto n = static_cast<double>(samples.size());
  double sum = 0;
  for (float s : samples) sum += s;
  const auto mean = static_cast<float>(sum / n);
  double squares = 0;
  for (float& s : samples) {
    s -= mean;
    out.peak = std::max(out.peak, std::fabs(s));
    squares += static_cast<double>(s) * s;
  }
  out.rms = static_cast<float>(std::sqrt(squares / n));
  // Loud audio is turned down as well: peak 0.8 gets gain 0.75. Peak 0.03 would need 20, is held
  // to 10 and ends at 0.3. A peak of 0 keeps gain 1 and avoids the division.
  if (out.peak > 0) out.gain = std::min(0.6f / out.peak, 10.0f);
  if (out.gain != 1.0f) {
    for (float& s : samples) s = std::clamp(s * out.gain, -1.0f, 1.0f);
  }
  return out;
}

std::vector<float> resample_to_16k(std::vector<float> samples, std::uint32_t sample_rate) {
  if (sample_rate == kWhisperRate || sample_rate == 0) return samples;
  const double ratio = static_cast<double>(kWhisperRate) / sample_rate;
  const std::size_t n = samples.size();
  const auto m = static_cast<std::size_t>(std::llround(ratio * static_cast<double>(n)));
  std::vector<float> out(m);
  for (std::size_t k = 0; k < m; ++k) {
    // The place of output sample k in the input. From 48000 Hz the ratio is 1/3 and k = 2 reads
    // input 6; from 44100 Hz k = 1 lies at 2.75625, about 0.24 of sample 2 and 0.76 of sample 3.
    const double p = static_cast<double>(k) / ratio;
    const auto i = static_cast<std::size_t>(p);
    const double a = i < n ? samples[i] : 0.0;
    // After the last sample its value is held: 4 samples at 8000 Hz make 8, and k = 7 at place 3.5
    // repeats sample 3.
    const double b = i + 1 < n ? samples[i + 1] : a;
    out[k] = static_cast<float>(a + (p - static_cast<double>(i)) * (b - a));
  }
  return out;
}

bool keep_preferred_language(std::span<const float> probabilities, int preferred) {
  const float p = preferred >= 0 && static_cast<std::size_t>(preferred) < probabilities.size()
                      ? probabilities[static_cast<std::size_t>(preferred)]
                      : 0.0f;
  float best = 0;
  for (float q : probabilities) best = std::max(best, q);
  // With a best of 0.6, a preferred 0.35 is kept (0.25 behind) and 0.2 is not (0.4 behind). An
  // empty or all-zero list gives false.
  return best > 0 && best - p <= 0.3f;
}

Result<std::string> transcribe_audio(std::vector<float> samples, std::uint32_t sample_rate,
                                     const std::shared_ptr<whisper_engine::Model>& model,
                                     const std::optional<std::string>& preferred_language) {
  if (samples.empty()) return std::string();
  const std::size_t n = samples.size();
  const Conditioning measured = condition_audio(samples);
  const float duration = static_cast<float>(n) / static_cast<float>(sample_rate);
  fmt::print(stderr, "dictation: captured {} samples ({:.2f}s), max={:.4f}, rms={:.4f}, gain={:.2f}\n", n, duration,
             measured.peak, measured.rms, measured.gain);
  // Measured at the capture rate: at 48000 Hz, 9600 samples just pass and 9599 fail.
  if (duration < kMinimumSeconds) return fail("Audio too short for transcription.");
  const std::vector<float> audio = resample_to_16k(std::move(samples), sample_rate);

  auto decoding = whisper_engine::Decoding::create(model);
  if (!decoding) return fail("Failed to initialize Whisper: " + decoding.error());
  const int threads = available_processors();

  // Detection stays in force when there is no preference, its code is unknown or the probabilities
  // cannot be computed; none of these fails the transcription.
  std::string language = "auto";
  if (preferred_language) {
    if (auto id = whisper_engine::language_id(*preferred_language)) {
      auto probabilities = decoding->language_probabilities(audio, threads);
      if (probabilities && !probabilities->empty() && keep_preferred_language(*probabilities, *id)) {
        language = *preferred_language;
      }
    }
  }
  if (auto done = decoding->transcribe(audio, language, threads); !done) {
    return fail("Transcription failed: " + done.error());
  }
  const int segments = decoding->segment_count();
  fmt::print(stderr, "dictation: whisper segments={}\n", segments);
  std::string joined;
  for (int i = 0; i < segments; ++i) {
    auto segment = decoding->segment_text(i);
    if (!segment) return fail("Failed to read segment: " + segment.error());
    // Joined as raw bytes and made valid UTF-8 only afterwards, so a character split between two
    // segments is not damaged.
    joined += *segment;
  }
  const std::string trimmed(text::trim(text::to_utf8_lossy(joined)));
  if (trimmed.empty()) {
    fmt::print(stderr, "dictation: no speech detected (rms={:.4f}, max={:.4f}, duration={:.2f}s, segments={})\n",
               measured.rms, measured.peak, duration, segments);
  }
  return trimmed;
}

Result<void> dictation_stop(const Context& context) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SessionHandle> handle;
  {
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    auto& dictation = dictation::runtime(context.state()).dictation;
    if (dictation.phase != DictationPhase::Listening) {
      emit_event(context.app, event::Error{std::string(kNotListening)});
      return fail(std::string(kNotListening));
    }
    handle = std::move(dictation.session);
    if (!handle) {
      dictation.phase = DictationPhase::Idle;
      return fail("Dictation session is unavailable.");
    }
    dictation.phase = DictationPhase::Processing;
    // Stored under the same lock as the phase and before the task exists, so whoever sees the
    // processing phase under the mutex also finds the flag to cancel it.
    dictation.processing_cancel = flag;
  }
  emit_event(context.app, event::State{DictationPhase::Processing});
  handle->stop->send();
  // The samples are handed over only after the capture has signalled its end; starting the task
  // earlier could cut off the last of them.
  handle->end.wait();
  Recording recording{handle->samples, handle->model_id, handle->preferred_language, handle->sample_rate};
  std::thread(transcription_task, context, std::move(recording), flag).detach();
  return {};
}

}  // namespace dictation
