// Microphone capture: dictation_start opens the default microphone on a capture thread of its own, which keeps
// the stream until one stop message arrives; the audio callback turns each delivered buffer into mono 32-bit
// float samples in a shared buffer (at most 120 s) and stores the input level, which a level thread sends every
// 33 ms. A stream error stops the capture and returns the dictation to idle. dictation_cancel throws a capture,
// or a running transcription, away.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "dictation/context.h"
#include "platform/audio_input.h"

namespace dictation {

// The recorded samples of one capture, mono, at the capture's rate.
struct SampleBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};

// A channel of empty messages; any holder may send, the capture thread waits for one.
class StopChannel {
 public:
  void send();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable sent_;
  bool stopped_ = false;
};

// The running capture, as the dictation state holds it while listening.
struct SessionHandle {
  std::shared_ptr<StopChannel> stop;
  std::string model_id;                           // resolved when the capture started
  std::optional<std::string> preferred_language;  // as dictation_start was given it
  std::shared_ptr<SampleBuffer> samples;
  std::future<void> end;  // ready once the capture thread has closed the stream
  std::uint32_t sample_rate = 0;
};

Result<void> dictation_start(const Context& context, const std::optional<std::string>& preferred_language);
Result<void> dictation_cancel(const Context& context);

// What the audio callback of one stream keeps.
struct CallbackState {
  std::vector<float> scratch = std::vector<float>(2048);
  std::uint16_t channels = 1;
  std::size_t max_samples = 1;
  std::shared_ptr<SampleBuffer> buffer;
  std::shared_ptr<std::atomic<std::uint32_t>> level;  // the bits of a float
};

// One delivered buffer: mixed down to mono (the mean of each frame's channels; 16-bit samples scaled to -1..1),
// appended while the buffer holds fewer than max_samples, and the level (6 x the root mean square, limited to
// 0..1) stored.
void take_buffer(CallbackState& state, const audio_input::Samples& samples);

// The level stored in a level cell.
float read_level(const std::atomic<std::uint32_t>& cell);

}  // namespace dictation
