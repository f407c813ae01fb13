// What dictation keeps between commands, as its part of the application state: the model status, the running
// capture, the loaded speech model, the download and transcription in progress. One mutex guards all of it.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "api/state.h"
#include "core/types.h"

namespace dictation {

struct SessionHandle;
struct CachedWhisperContext;

// Where a dictation stands.
enum class DictationPhase { Idle = 0, Listening = 1, Processing = 2 };

// A cancel flag shared by the state and one background task. Two flags are the same flag only when they are
// the same object.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Everything dictation keeps between commands. Starts idle, with the "base" model missing.
struct DictationState {
  // The model most recently asked about, or most recently reported by a download.
  types::DictationModelStatus status{.state = types::DictationModelState::Missing, .model_id = "base"};
  // The running capture: present exactly while the phase is listening.
  std::shared_ptr<SessionHandle> session;
  // The last loaded speech model, kept for later dictations of the same model.
  std::shared_ptr<CachedWhisperContext> cached_context;
  // The most recently started model download: its cancel flag and what stops its thread.
  CancelFlag download_cancel;
  std::optional<std::stop_source> download_task;
  // The flag of the running transcription.
  CancelFlag processing_cancel;
  DictationPhase phase = DictationPhase::Idle;
  // A dictation_start is between its phase check and storing its capture; a second start is refused.
  bool starting = false;
};

// Dictation's part of the application state.
struct Runtime {
  std::mutex mutex;  // guards `dictation`
  DictationState dictation;
};

inline Runtime& runtime(AppState& state) { return state.part<Runtime>(); }

}  // namespace dictation
