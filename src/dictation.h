// Dictation: the speech-to-text service's state. This module holds only what start-up needs, the state the
// setup step creates; the dictation commands (model catalogue, download, capture, transcription) build on it.
#pragma once
#include <string>

namespace dictation {

inline constexpr const char* kDefaultModelId = "base";

// Kept in the application state behind its own lock. At start: model "base", nothing under way (no model
// download, capture session or transcription), no model loaded.
struct DictationState {
  std::string model_id = kDefaultModelId;
};

// The state the setup step starts with.
DictationState initial_state();

}  // namespace dictation
