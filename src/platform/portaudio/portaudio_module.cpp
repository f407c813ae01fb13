// The PortAudio module's one exported entry (audio_input::kHostEntry): the program loads this shared object when a
// capture first asks for a device. Nothing else of the module is visible outside it.
#include <type_traits>

#include "platform/audio_input.h"
#include "platform/portaudio/portaudio_input.h"
#include "core/shared_module.h"

extern "C" __attribute__((visibility("default"))) audio_input::Host* korvanth_audio_host_open(unsigned abi, char* error,
                                                                                           std::size_t error_size) {
  static_assert(std::is_same_v<decltype(korvanth_audio_host_open), audio_input::HostEntry>);
  return shared_module::answer(abi, audio_input::kHostAbi, error, error_size, [] {
    return Result<std::unique_ptr<audio_input::Host>>(portaudio_input::host());
  });
}
