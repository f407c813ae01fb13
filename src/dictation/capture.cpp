/*
 * Runs one microphone capture from start to cancel. dictation_start claims the single slot under
 * the state mutex, hands the work to a detached capture thread and blocks until that thread
 * answers with a sample rate or an error; only then does it store a session and report listening.
 * Audio callbacks fill the shared sample buffer and the level cell, while a level thread publishes
 * the level. Every way of ending goes through the session's StopChannel: the capture thread wakes,
 * closes the stream and fulfils the end promise that dictation_cancel waits on.
 */
#include "dictation/capture.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "dictation/events.h"
#include "dictation/model_download.h"
#include "dictation/models.h"
#include "dictation/dictation_state.h"

namespace dictation {

namespace {

constexpr std::uint64_t kMaxSeconds = 120;
constexpr auto kLevelInterval = std::chrono::milliseconds(33);
constexpr std::string_view kAlreadyActive = "Dictation is already active.";

// Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
float to_float(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }
// Unsigned samples are centred on 32768, so 0 gives -1, 32768 gives 0 and 65535 gives just under
// 1.
float to_float(std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; }
float to_float(float v) { return v; }

// Needs a non-empty span: with no frames the mean square below would be 0/0. take_buffer keeps
// that rule.
template <class T>
void mix_down(CallbackState& state, std::span<const T> interleaved) {
  const std::size_t channels = std::max<std::size_t>(state.channels, 1);
  state.scratch.clear();
  // Rounded up so that an incomplete last frame counts: 5 samples in 2 channels give (5 + 1) / 2 =
  // 3 frames.
  state.scratch.reserve((interleaved.size() + channels - 1) / channels);
  double sum_squares = 0;
  for (std::size_t start = 0; start < interleaved.size(); start += channels) {
    // A short last frame is averaged over the samples it has, not over the channel count.
    const std::size_t n = std::min(channels, interleaved.size() - start);
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += to_float(interleaved[start + i]);
    const float mono = sum / static_cast<float>(n);
    state.scratch.push_back(mono);
    sum_squares += static_cast<double>(mono) * mono;
  }
  {
    // The mixing is done before the lock is taken, so the callback holds the buffer only while
    // appending.
    std::lock_guard lock(state.buffer->mutex);
    auto& samples = state.buffer->samples;
    if (samples.size() < state.max_samples) {
      // Cuts the last append to fit: with a limit of 10 and 8 samples held, 4 new ones add only 2.
      // Once the buffer is full, further audio is dropped but the level below is still updated.
      const std::size_t room = std::min(state.scratch.size(), state.max_samples - samples.size());
      samples.insert(samples.end(), state.scratch.begin(), state.scratch.begin() + static_cast<std::ptrdiff_t>(room));
    }
  }
  const auto groups = static_cast<double>(state.scratch.size());
  // A root mean square of 0.1 gives a level of 0.6; from 1/6 upwards the level stays at 1.
  const float level = std::clamp(static_cast<float>(6.0 * std::sqrt(sum_squares / groups)), 0.0f, 1.0f);
  state.level->store(std::bit_cast<std::uint32_t>(level));
}

// Refuses a command: the error event first, then the same text as the answer.
Result<void> refuse(const Context& context, std::string_view message) {
  emit_event(context.app, event::Error{std::string(message)});
  return fail(std::string(message));
}

using RateReply = std::promise<Result<std::uint32_t>>;

// Holds its own shared pointers, so it may outlive the capture thread. It looks at the flag once
// per round, so it can sleep up to one interval after the flag falls.
void level_thread(api::AppHandle app, std::shared_ptr<std::atomic<bool>> running,
                  std::shared_ptr<std::atomic<std::uint32_t>> level) {
  while (running->load()) {
    emit_event(app, event::Level{read_level(*level)});
    std::this_thread::sleep_for(kLevelInterval);
  }
}

// After a stream error: back to idle unless the phase already is, or a newer capture is listening.
void reset_after_error(api::AppHandle app, std::shared_ptr<StopChannel> capture) {
  bool was_active = false;
  {
    std::lock_guard lock(dictation::runtime(*app.state).mutex);
    auto& dictation = dictation::runtime(*app.state).dictation;
    // The StopChannel object identifies a capture. If a new session was stored before this ran,
    // its channel differs from the failed one and the new capture is left alone.
    const bool newer_capture = dictation.phase == DictationPhase::Listening && dictation.session &&
                               dictation.session->stop != capture;
    if (dictation.phase != DictationPhase::Idle && !newer_capture) {
      was_active = true;
      dictation.phase = DictationPhase::Idle;
      dictation.session.reset();
    }
  }
  if (was_active) emit_event(app, event::State{DictationPhase::Idle});
}

// The capture thread: opens the default microphone, reports its rate (or why it could not), keeps the stream
// until a stop message, then closes it and answers on the end reply.
void capture_thread(api::AppHandle app, std::shared_ptr<audio_input::Host> host, std::shared_ptr<SampleBuffer> buffer,
                    std::shared_ptr<StopChannel> stop, std::promise<void> end, RateReply rate_reply) {
  // Answers both promises, so neither the waiting start nor a holder of the end future is left
  // blocked. Each promise may be set only once, hence the return at every use.
  auto give_up = [&](std::string message) {
    rate_reply.set_value(fail(std::move(message)));
    end.set_value();
  };
  std::unique_ptr<audio_input::InputDevice> device = host ? host->default_input_device() : nullptr;
  if (!device) return give_up("No microphone input device available.");
  auto config = device->default_input_config();
  if (!config) return give_up(fmt::format("Failed to read microphone config: {}", config.error()));
  if (config->format == audio_input::SampleFormat::Other) return give_up("Unsupported microphone sample format.");

  auto level = std::make_shared<std::atomic<std::uint32_t>>(std::bit_cast<std::uint32_t>(0.0f));
  auto callback_state = std::make_shared<CallbackState>();
  callback_state->channels = config->channels;
  // The product is taken in 64 bits: 48000 Hz x 120 s = 5,760,000 samples. A reported rate of 0
  // still gives a limit of 1.
  callback_state->max_samples = static_cast<std::size_t>(std::max<std::uint64_t>(
      std::uint64_t{config->sample_rate} * kMaxSeconds, 1));
  callback_state->buffer = buffer;
  callback_state->level = level;
  // The callback shares ownership of its state, which therefore lives as long as the stream keeps
  // the callback.
  auto on_data = [callback_state](const audio_input::Samples& samples) { take_buffer(*callback_state, samples); };
  auto on_error = [app, stop](const std::string& description) {
    emit_event(app, event::Error{"Microphone error: " + description});
    // The callback only signals; the capture thread is the one that closes the stream.
    stop->send();
    // The state is reset on a separate thread, so the audio callback does not wait for the state
    // mutex.
    std::thread(reset_after_error, app, stop).detach();
  };
  auto stream = device->build_input_stream(*config, on_data, on_error);
  if (!stream) return give_up(fmt::format("Failed to build microphone stream: {}", stream.error()));
  if (auto played = (*stream)->play(); !played) {
    // Closed before the answer: the failed start has left nothing open once the caller hears of it.
    stream->reset();
    return give_up(fmt::format("Failed to start microphone: {}", played.error()));
  }

  auto running = std::make_shared<std::atomic<bool>>(true);
  try {
    std::thread(level_thread, app, running, level).detach();
  } catch (const std::system_error&) {
    // No level thread: the rate reply stays unanswered, which fails the start.
    stream->reset();
    end.set_value();
    return;
  }
  fmt::print(stderr, "dictation: capture started (rate={}Hz, channels={}, format={})\n", config->sample_rate,
             config->channels, audio_input::format_name(config->format));
  // Releases dictation_start, which is blocked on this answer. By now the stream is playing, so
  // samples may reach the buffer before the session is stored.
  rate_reply.set_value(config->sample_rate);

  stop->wait();
  running->store(false);
  // The stream goes before the end promise is fulfilled, so whoever waits on it finds the
  // microphone closed.
  stream->reset();  // the microphone stops
  end.set_value();
}

}  // namespace

// Sending more than once is harmless: the flag stays set, and a stream error and a cancel may both
// send.
void StopChannel::send() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  sent_.notify_all();
}

// The flag is tested before sleeping, so a message sent before the wait began is not lost. It is
// never lowered, so a channel serves one capture.
void StopChannel::wait() {
  std::unique_lock lock(mutex_);
  sent_.wait(lock, [&] { return stopped_; });
}

void take_buffer(CallbackState& state, const audio_input::Samples& samples) {
  std::visit(
      [&](const auto& span) {
        if (!span.empty()) mix_down(state, span);
      },
      samples);
}

float read_level(const std::atomic<std::uint32_t>& cell) { return std::bit_cast<float>(cell.load()); }

// Returns only after the microphone has opened or failed. The model must be ready first, because
// refresh_status checks that its file exists.
Result<void> dictation_start(const Context& context, const std::optional<std::string>& preferred_language) {
  const std::string model_id = resolve_model_id(context, std::nullopt);
  if (refresh_status(context, model_id).state != types::DictationModelState::Ready) {
    return refuse(context, "Dictation model is not downloaded yet.");
  }
  auto& dictation = dictation::runtime(context.state()).dictation;
  {
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    // The phase stays idle while the microphone opens with the mutex released; `starting` closes
    // that gap against a second start.
    if (dictation.phase != DictationPhase::Idle || dictation.starting) {
      emit_event(context.app, event::Error{std::string(kAlreadyActive)});
      return fail(std::string(kAlreadyActive));
    }
    dictation.starting = true;
  }
  // Each failure after the claim has to call this, or later starts would be refused as already
  // active. It takes the mutex, so it must be called without it.
  auto not_starting = [&] {
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    dictation.starting = false;
  };
  // Linux grants microphone access at once: there is no permission prompt to wait for.

  auto buffer = std::make_shared<SampleBuffer>();
  auto stop = std::make_shared<StopChannel>();
  std::promise<void> end;
  std::future<void> ended = end.get_future();
  RateReply rate_reply;
  std::future<Result<std::uint32_t>> rate_future = rate_reply.get_future();
  try {
    std::thread(capture_thread, context.app, context.services->audio, buffer, stop, std::move(end),
                std::move(rate_reply))
        .detach();
  } catch (const std::system_error&) {
    not_starting();
    return refuse(context, "Failed to start microphone capture.");
  }
  Result<std::uint32_t> rate = fail("Failed to start microphone capture.");
  try {
    // If the capture thread drops its promise unanswered, get() throws a broken-promise
    // future_error and `rate` keeps the general failure text set above.
    rate = rate_future.get();
  } catch (const std::future_error&) {
    // the capture thread ended without answering
  }
  if (!rate) {
    not_starting();
    return refuse(context, rate.error());
  }

  auto handle = std::make_shared<SessionHandle>();
  handle->stop = stop;
  handle->model_id = model_id;
  handle->preferred_language = preferred_language;
  handle->samples = buffer;
  handle->end = std::move(ended);
  handle->sample_rate = *rate;
  {
    // Phase, session and `starting` change under one lock, so no other command sees listening
    // without a session.
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    dictation.phase = DictationPhase::Listening;
    dictation.session = std::move(handle);
    dictation.starting = false;
  }
  emit_event(context.app, event::State{DictationPhase::Listening});
  return {};
}

// Throws away whichever stage is under way. A transcription is only flagged and not waited for; a
// capture is waited for until its stream is closed.
Result<void> dictation_cancel(const Context& context) {
  auto& dictation = dictation::runtime(context.state()).dictation;
  {
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    if (dictation.phase == DictationPhase::Processing) {
      // The transcription holds its own reference to the flag. Dropping the stored one makes a
      // later clear_processing_cancel with that flag return false.
      if (dictation.processing_cancel) dictation.processing_cancel->store(true);
      dictation.processing_cancel.reset();
      dictation.phase = DictationPhase::Idle;
      emit_event(context.app, event::State{DictationPhase::Idle});
      emit_event(context.app, event::Canceled{});
      return {};
    }
  }
  std::shared_ptr<SessionHandle> handle;
  {
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    if (dictation.phase != DictationPhase::Listening) {
      emit_event(context.app, event::Error{std::string(kNotListening)});
      return fail(std::string(kNotListening));
    }
    dictation.phase = DictationPhase::Idle;
    // Moving the session out under the lock makes this call its sole taker; a second cancel finds
    // the phase idle and is refused.
    handle = std::move(dictation.session);
  }
  if (!handle) return fail("Dictation session is unavailable.");
  handle->stop->send();
  // Waits without the state mutex, so other commands are not held up. The samples are cleared only
  // afterwards, when the stream is gone.
  handle->end.wait();
  {
    std::lock_guard lock(handle->samples->mutex);
    handle->samples->samples.clear();
  }
  emit_event(context.app, event::State{DictationPhase::Idle});
  emit_event(context.app, event::Canceled{});
  return {};
}

}  // namespace dictation
