// The "dictation-event" that the web interface follows a dictation by, and the two small operations on the
// dictation state that capture and transcription share.
#pragma once
#include <string>
#include <string_view>
#include <variant>

#include "core/json_read.h"
#include "api/app_handle.h"
#include "dictation/dictation_state.h"

namespace dictation {

// The refusal of stop and cancel outside a dictation.
inline constexpr std::string_view kNotListening = "Dictation is not currently listening.";

namespace event {
struct State {
  DictationPhase state;
};
struct Level {
  float value;  // the input level, 0 to 1
};
struct Transcript {
  std::string text;
};
struct Error {
  std::string message;
};
struct Canceled {};  // its message is always "Canceled"
}  // namespace event

using DictationEvent = std::variant<event::State, event::Level, event::Transcript, event::Error, event::Canceled>;

// {"type": ..., then the variant's member}; a level that is not finite is written null, a finite one in the
// shortest form of its 32-bit value.
json_read::ordered_json to_json(const DictationEvent& event);

// Sends "dictation-event" to every page; a failure to send is ignored.
void emit_event(const api::AppHandle& app, const DictationEvent& event);

// Removes `flag` from processing_cancel when it is that very flag (never raising it); true when it did.
bool clear_processing_cancel(const api::AppHandle& app, const CancelFlag& flag);

}  // namespace dictation
