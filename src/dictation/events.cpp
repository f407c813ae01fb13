/*
 * Turns dictation events into JSON and sends them to the pages, and lets a finishing transcription
 * give up its cancel flag. Sending takes no lock of its own, so callers may emit with or without
 * the state mutex held; clear_processing_cancel locks that mutex itself and must be called without
 * it.
 */
#include "dictation/events.h"
#include "dictation/dictation_state.h"

#include <charconv>
#include <cmath>

namespace dictation {

namespace {

std::string_view phase_name(DictationPhase phase) {
  switch (phase) {
    case DictationPhase::Idle: return "idle";
    case DictationPhase::Listening: return "listening";
    case DictationPhase::Processing: return "processing";
  }
  return "idle";
}

// The 32-bit value as the double whose shortest form has the same digits (0.1f is written 0.1).
json_read::ordered_json level_value(float value) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) return nullptr;
  char buffer[32];
  // Widening 0.1f directly would give 0.10000000149...; its shortest text is "0.1", which read
  // back as a double prints as 0.1.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  std::from_chars(buffer, written.ptr, shortest);
  return shortest;
}

}  // namespace

json_read::ordered_json to_json(const DictationEvent& event) {
  json_read::ordered_json out = json_read::ordered_json::object();
  struct Writer {
    json_read::ordered_json& out;
    void operator()(const event::State& e) const {
      out["type"] = "state";
      out["state"] = phase_name(e.state);
    }
    void operator()(const event::Level& e) const {
      out["type"] = "level";
      out["value"] = level_value(e.value);
    }
    void operator()(const event::Transcript& e) const {
      out["type"] = "transcript";
      out["text"] = e.text;
    }
    void operator()(const event::Error& e) const {
      out["type"] = "error";
      out["message"] = e.message;
    }
    void operator()(const event::Canceled&) const {
      out["type"] = "canceled";
      out["message"] = "Canceled";
    }
  };
  // The visitor needs an overload for each variant member, so a new event type without one does
  // not compile.
  std::visit(Writer{out}, event);
  return out;
}

void emit_event(const api::AppHandle& app, const DictationEvent& event) {
  if (app.events) app.events->emit("dictation-event", to_json(event));
}

bool clear_processing_cancel(const api::AppHandle& app, const CancelFlag& flag) {
  std::lock_guard lock(dictation::runtime(*app.state).mutex);
  auto& stored = dictation::runtime(*app.state).dictation.processing_cancel;
  // Pointers are compared, not values: after a cancel the stored flag is gone or belongs to a
  // newer transcription, and this returns false.
  if (!stored || stored != flag) return false;
  stored.reset();
  return true;
}

}  // namespace dictation
