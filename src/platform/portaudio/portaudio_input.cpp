/*
 * Hands the default input device's sound to the caller as spans of interleaved float samples. The
 * host yields a device, the device opens a stream, and sound flows once the stream is told to
 * play; from then on PortAudio calls on_audio and on_finished, which reach the caller's functions
 * through a heap-held Callbacks. Device and stream share one Library, so PortAudio stays
 * initialised until the last holder is gone, even when the device is dropped before its stream.
 */
#include "platform/portaudio/portaudio_input.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace portaudio_input {
namespace {

using audio_input::StreamConfig;

// Not recursive: code that holds this mutex must not create a Library or drop the last reference
// to one, since both its constructor and its destructor take it.
std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

// One reference to the initialised library; PortAudio counts them itself.
class Library {
 public:
  Library() {
    std::lock_guard lock(library_mutex());
    initialised_ = Pa_Initialize() == paNoError;
  }
  ~Library() {
    std::lock_guard lock(library_mutex());
    // Pa_Terminate has to match a successful Pa_Initialize; calling it after a failed one would
    // upset PortAudio's count.
    if (initialised_) Pa_Terminate();
  }
  // A copy would terminate twice for one initialisation.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool initialised() const { return initialised_; }

 private:
  bool initialised_ = false;
};

// What the audio thread reaches of a stream.
struct Callbacks {
  audio_input::DataCallback on_data;
  audio_input::ErrorCallback on_error;
  int channels = 1;
  // Atomic because the thread that destroys the stream writes it while PortAudio's thread may read
  // it.
  std::atomic<bool> closing = false;
};

// PortAudio counts frames, one sample per channel, while the span counts floats: 480 stereo frames
// make 960 samples. The span points into PortAudio's buffer, so on_data must copy what it wants to
// keep.
int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
             void* user) {
  auto& callbacks = *static_cast<Callbacks*>(user);
  if (input != nullptr) {
    callbacks.on_data(std::span<const float>(static_cast<const float*>(input),
                                             frames * static_cast<unsigned long>(callbacks.channels)));
  }
  return paContinue;
}

// A stream that ends without being closed by us lost its device.
void on_finished(void* user) {
  auto& callbacks = *static_cast<Callbacks*>(user);
  if (!callbacks.closing.load()) callbacks.on_error(std::string(audio_input::kDeviceGone));
}

class Stream final : public audio_input::InputStream {
 public:
  Stream(std::shared_ptr<Library> library, PaStream* stream, std::unique_ptr<Callbacks> callbacks)
      : library_(std::move(library)), stream_(stream), callbacks_(std::move(callbacks)) {}
  ~Stream() override {
    // Set before the abort: ending the stream makes PortAudio call on_finished, which would
    // otherwise report a lost device on an ordinary close.
    callbacks_->closing = true;
    std::lock_guard lock(library_mutex());
    // Abort drops pending buffers instead of waiting for them. After the close PortAudio no longer
    // uses callbacks_, so the members can be destroyed; the lock ends with this body, before
    // library_ is released and may need the same mutex.
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

  Result<void> play() override {
    std::lock_guard lock(library_mutex());
    if (PaError error = Pa_StartStream(stream_); error != paNoError) return fail(Pa_GetErrorText(error));
    return {};
  }

 private:
  std::shared_ptr<Library> library_;
  PaStream* stream_;
  std::unique_ptr<Callbacks> callbacks_;
};

class Device final : public audio_input::InputDevice {
 public:
  Device(std::shared_ptr<Library> library, PaDeviceIndex index) : library_(std::move(library)), index_(index) {}

  // The device's own rate; mono or stereo (more channels are not asked for); samples as 32-bit floats, which
  // PortAudio converts to from whatever the device delivers.
  Result<StreamConfig> default_input_config() override {
    std::lock_guard lock(library_mutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr) return fail("the device is not available");
    if (info->maxInputChannels < 1) return fail("the device has no input channels");
    StreamConfig config;
    config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
    // A device with 8 inputs is asked for 2 channels, a mono one for 1.
    config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
    config.format = audio_input::SampleFormat::F32;
    return config;
  }

  Result<std::unique_ptr<audio_input::InputStream>> build_input_stream(const StreamConfig& config,
                                                                       audio_input::DataCallback on_data,
                                                                       audio_input::ErrorCallback on_error) override {
    if (config.format != audio_input::SampleFormat::F32) return fail("only 32-bit float samples are offered");
    // On the heap because PortAudio keeps this address as its user pointer; it stays the same when
    // ownership moves to the Stream.
    auto callbacks = std::make_unique<Callbacks>();
    callbacks->on_data = std::move(on_data);
    callbacks->on_error = std::move(on_error);
    callbacks->channels = config.channels;
    std::lock_guard lock(library_mutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr) return fail("the device is not available");
    PaStreamParameters input{};
    input.device = index_;
    input.channelCount = config.channels;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = info->defaultLowInputLatency;
    PaStream* stream = nullptr;
    // No output parameters makes this a capture-only stream. With the buffer size left unspecified
    // PortAudio chooses it, and the frame count may differ from one callback to the next.
    PaError error = Pa_OpenStream(&stream, &input, nullptr, config.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                                  on_audio, callbacks.get());
    if (error != paNoError) return fail(Pa_GetErrorText(error));
    // Has to be set while the stream is not running; it is started later, by play().
    Pa_SetStreamFinishedCallback(stream, on_finished);
    return std::make_unique<Stream>(library_, stream, std::move(callbacks));
  }

 private:
  std::shared_ptr<Library> library_;
  PaDeviceIndex index_;
};

class PortAudioHost final : public audio_input::Host {
 public:
  std::unique_ptr<audio_input::InputDevice> default_input_device() override {
    auto library = std::make_shared<Library>();
    // A library that cannot start and a system without a default input give the same answer: no
    // device.
    if (!library->initialised()) return nullptr;
    PaDeviceIndex index = paNoDevice;
    {
      std::lock_guard lock(library_mutex());
      index = Pa_GetDefaultInputDevice();
    }
    if (index == paNoDevice) return nullptr;
    return std::make_unique<Device>(std::move(library), index);
  }
};

}  // namespace

std::unique_ptr<audio_input::Host> host() { return std::make_unique<PortAudioHost>(); }

}  // namespace portaudio_input
