// Transcription: dictation_stop ends the capture and hands its samples to a background task that loads the
// speech model (or reuses the loaded one), conditions the audio (offset removed, loudness normalised, resampled
// to 16 kHz), chooses the language, transcribes with whisper.cpp and sends the text or the failure as a
// "dictation-event" before returning to idle. A cancel does not interrupt a load or a transcription; it only
// makes the task discard its result.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "dictation/context.h"
#include "dictation/whisper_engine.h"

namespace dictation {

// The last loaded model, kept in the dictation state for later dictations of the same model.
struct CachedWhisperContext {
  std::string model_id;
  std::shared_ptr<whisper_engine::Model> context;
};

Result<void> dictation_stop(const Context& context);

// The recognised text (possibly empty) of mono samples at `sample_rate`, or a failure text. Blocks for the
// length of the transcription.
Result<std::string> transcribe_audio(std::vector<float> samples, std::uint32_t sample_rate,
                                     const std::shared_ptr<whisper_engine::Model>& model,
                                     const std::optional<std::string>& preferred_language);

// The audio as measured before the gain: centred peak and root mean square, and the gain applied.
struct Conditioning {
  float peak = 0;
  float rms = 0;
  float gain = 1;
};
// Removes the constant offset and scales the loudest sample towards 0.6 (at most 10 times), within -1..1.
Conditioning condition_audio(std::vector<float>& samples);

// Linear interpolation to 16 kHz, without filtering; samples at 16 kHz are returned as they are.
std::vector<float> resample_to_16k(std::vector<float> samples, std::uint32_t sample_rate);

// True when the preferred language (its index in `probabilities`) is within 0.3 of the most probable one, so
// that it is forced rather than left to detection.
bool keep_preferred_language(std::span<const float> probabilities, int preferred);

// The processors this program may run on; 4 when the system cannot tell.
int available_processors();

}  // namespace dictation
