// Audio input: the default microphone of the system, as an interface with two implementations, PortAudio
// (src/platform/portaudio/, a module) for the program and a scripted source for the tests. A host gives the
// default input device; a device gives its default configuration and builds input streams; a stream delivers
// interleaved samples to its data callback on the audio library's thread until it is destroyed, which closes the
// device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace audio_input {

enum class SampleFormat { I16, U16, F32, Other };

// "I16", "U16", "F32", or "other".
std::string_view format_name(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// One delivered buffer: interleaved samples in the stream's format.
using Samples = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;
using DataCallback = std::function<void(const Samples& samples)>;
// A stream error, with the library's description; the stream delivers nothing more after it.
using ErrorCallback = std::function<void(const std::string& description)>;

// The description of the stream error of a device that went away.
inline constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";

class InputStream {
 public:
  virtual ~InputStream() = default;  // stops the stream and releases the device
  virtual Result<void> play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<StreamConfig> default_input_config() = 0;
  // A stream with the device's default buffer size; the callbacks run on the library's threads.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                                  ErrorCallback on_error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The default input device, or null when the system has none.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// ---- The PortAudio module ----
// The PortAudio host (platform/portaudio/) is a module beside the program (core/shared_module.h), so that the
// program maps the audio libraries only once a capture starts. Its entry, kHostEntry, is a HostEntry; kHostAbi
// changes with this header.
inline constexpr const char* kPortAudioModule = "korvanth-audio-portaudio.so";
inline constexpr const char* kHostEntry = "korvanth_audio_host_open";
inline constexpr unsigned kHostAbi = 1;
extern "C" {
using HostEntry = Host*(unsigned abi, char* error, std::size_t error_size);
}

// A host that loads the module `file` (a relative name is taken beside the program) when a device is first asked
// for and passes the calls to the host the module opens. While the module cannot be loaded there is no device,
// and the loader's text is printed on standard error.
std::shared_ptr<Host> module_host(std::string file = kPortAudioModule);

}  // namespace audio_input
