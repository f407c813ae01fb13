// What every dictation operation works with: the application handle (state and events) and the services that
// stand in for the outside world, the speech-model catalogue and the microphone. The program gives them the
// built-in catalogue and PortAudio; tests give a catalogue pointing at a loopback server and a scripted source.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_input.h"
#include "api/app_handle.h"

namespace dictation {

// One speech model of the catalogue.
struct DictationModelInfo {
  std::string id;         // used everywhere: settings, commands, events
  std::string file_name;  // "ggml-<id>.bin"
  std::string url;        // where the file is downloaded from
  std::string sha256;     // digest of the published file, 64 lower-case hexadecimal characters
};

using Catalogue = std::vector<DictationModelInfo>;

// The five models the program knows: tiny, base, small, medium and large-v3.
const Catalogue& built_in_catalogue();

struct Services {
  Catalogue catalogue = built_in_catalogue();
  std::shared_ptr<audio_input::Host> audio;
};

struct Context {
  api::AppHandle app;
  std::shared_ptr<const Services> services;

  AppState& state() const { return *app.state; }
};

}  // namespace dictation
