// A microphone for tests, behind the same interface as PortAudio: it plays scripted samples in real time (or
// faster), then silence as a live microphone would, and can fail its stream the way a device that is
// unplugged does. Header-only, so that the benchmarks use it too.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/audio_input.h"

namespace testkit {

struct AudioScript {
  bool has_device = true;
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  audio_input::StreamConfig config{.sample_rate = 16000, .channels = 1, .format = audio_input::SampleFormat::F32};
  // Interleaved samples in the configured format, played once from the start of the stream.
  std::variant<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>> samples;
  std::size_t frames_per_buffer = 480;
  double speed = 1.0;          // 4.0 plays four times faster than real time
  bool silence_after = true;   // after the samples: silent buffers (true) or nothing at all (false)
  std::chrono::milliseconds open_delay{0};  // how long finding the device takes
};

class TestAudioSource final : public audio_input::Host {
 public:
  explicit TestAudioSource(AudioScript script = {}) : script_(std::move(script)) {}

  // The script of the captures that start from now on.
  void set_script(AudioScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // The running stream reports `description` as a stream error and delivers nothing more.
  void fail_stream(std::string description = std::string(audio_input::kDeviceGone)) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(description);
    changed_.notify_all();
  }
  // Streams that exist now (built and not yet released).
  int open_streams() const { return open_streams_.load(); }
  int devices_opened() const { return devices_opened_.load(); }
  // Buffers delivered by all streams so far.
  std::size_t buffers_delivered() const { return buffers_.load(); }

  std::unique_ptr<audio_input::InputDevice> default_input_device() override {
    std::unique_lock lock(mutex_);
    if (script_.open_delay.count() > 0) {
      const auto delay = script_.open_delay;
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
    }
    if (!script_.has_device) return nullptr;
    ++devices_opened_;
    return std::make_unique<Device>(*this, script_);
  }

 private:
  class Stream final : public audio_input::InputStream {
   public:
    Stream(TestAudioSource& source, AudioScript script, audio_input::DataCallback on_data,
           audio_input::ErrorCallback on_error)
        : source_(source), script_(std::move(script)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {
      ++source_.open_streams_;
    }
    ~Stream() override {
      {
        std::lock_guard lock(source_.mutex_);
        closing_ = true;
        source_.changed_.notify_all();
      }
      if (thread_.joinable()) thread_.join();
      --source_.open_streams_;
    }
    Result<void> play() override {
      if (script_.play_error) return fail(*script_.play_error);
      thread_ = std::thread([this] { deliver(); });
      return {};
    }

   private:
    template <class T>
    void deliver_from(const std::vector<T>& samples, T silence) {
      const std::size_t channels = std::max<std::size_t>(script_.config.channels, 1);
      const std::size_t per_buffer = script_.frames_per_buffer * channels;
      const auto period = std::chrono::duration<double>(static_cast<double>(script_.frames_per_buffer) /
                                                        script_.config.sample_rate / script_.speed);
      const std::vector<T> quiet(per_buffer, silence);
      auto next = std::chrono::steady_clock::now();
      std::size_t offset = 0;
      while (true) {
        std::span<const T> buffer;
        if (offset < samples.size()) {
          buffer = std::span<const T>(samples).subspan(offset, std::min(per_buffer, samples.size() - offset));
          offset += buffer.size();
        } else if (script_.silence_after) {
          buffer = quiet;
        }
        {
          std::unique_lock lock(source_.mutex_);
          if (source_.changed_.wait_until(lock, next, [&] { return closing_ || source_.failure_.has_value(); })) {
            if (closing_) return;
            std::string failure = std::move(*source_.failure_);
            source_.failure_.reset();
            lock.unlock();
            on_error_(failure);
            return;  // a failed stream delivers nothing more
          }
        }
        if (!buffer.empty()) {
          on_data_(buffer);
          ++source_.buffers_;
        }
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      }
    }
    void deliver() {
      std::visit(
          [&](const auto& samples) {
            using T = typename std::decay_t<decltype(samples)>::value_type;
            deliver_from<T>(samples, std::is_same_v<T, std::uint16_t> ? T(32768) : T(0));
          },
          script_.samples);
    }

    TestAudioSource& source_;
    AudioScript script_;
    audio_input::DataCallback on_data_;
    audio_input::ErrorCallback on_error_;
    bool closing_ = false;  // guarded by the source's mutex
    std::thread thread_;
  };

  class Device final : public audio_input::InputDevice {
   public:
    Device(TestAudioSource& source, AudioScript script) : source_(source), script_(std::move(script)) {}
    Result<audio_input::StreamConfig> default_input_config() override {
      if (script_.config_error) return fail(*script_.config_error);
      return script_.config;
    }
    Result<std::unique_ptr<audio_input::InputStream>> build_input_stream(const audio_input::StreamConfig&,
                                                                         audio_input::DataCallback on_data,
                                                                         audio_input::ErrorCallback on_error) override {
      if (script_.build_error) return fail(*script_.build_error);
      return std::make_unique<Stream>(source_, script_, std::move(on_data), std::move(on_error));
    }

   private:
    TestAudioSource& source_;
    AudioScript script_;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  AudioScript script_;
  std::optional<std::string> failure_;
  std::atomic<int> open_streams_ = 0;
  std::atomic<int> devices_opened_ = 0;
  std::atomic<std::size_t> buffers_ = 0;
};

// The samples of a 16-bit mono WAV file (as espeak-ng writes it) and its rate; empty when it is not one.
inline std::pair<std::vector<std::int16_t>, std::uint32_t> read_wav_mono16(const std::string& bytes) {
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return {};
  std::uint32_t rate = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    std::size_t size = u32(at + 4);
    if (id == "fmt " && at + 16 <= bytes.size()) rate = u32(at + 12);
    if (id == "data") {
      size = std::min(size, bytes.size() - at - 8);  // espeak-ng streams leave the size open
      std::vector<std::int16_t> samples(size / 2);
      std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
      return {std::move(samples), rate};
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace testkit
