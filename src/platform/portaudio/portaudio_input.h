// The system's default microphone through PortAudio (ALSA, or JACK where it runs), in place of CoreAudio.
// PortAudio is initialised while a device or a stream is held, so each capture sees the devices present at
// its start; its calls are serialised, since PortAudio itself is not thread-safe. It is built into the PortAudio
// module (portaudio_module.cpp), which the program loads through audio_input::module_host.
#pragma once
#include <memory>

#include "platform/audio_input.h"

namespace portaudio_input {

std::unique_ptr<audio_input::Host> host();

}  // namespace portaudio_input
