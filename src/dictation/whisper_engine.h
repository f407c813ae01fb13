// The speech model through whisper.cpp's C API, CPU only: loading a model file (checked first, since
// whisper.cpp trusts the file's structure), decoding states, language detection, full transcription with
// greedy sampling, and segment texts. Every failure carries whisper.cpp's own error text where it gave one.
// Nothing else in the program includes whisper.h.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

struct whisper_context;
struct whisper_state;

namespace whisper_engine {

// A loaded model; one model serves several transcriptions at once, each with its own decoding state.
class Model {
 public:
  explicit Model(whisper_context* context) : context_(context) {}
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  whisper_context* get() const { return context_; }

 private:
  whisper_context* context_;
};

// Loads a model file with GPU use, flash attention and token-level timing off. A file that is not a complete
// whisper.cpp model (wrong magic, implausible header, cut short) is refused before whisper.cpp reads it.
Result<std::shared_ptr<Model>> load(const std::filesystem::path& path);

// The structural check that load() makes first: header, mel filters, vocabulary and every tensor record must
// be whole within the file.
Result<void> check_model_file(const std::filesystem::path& path);

// whisper.cpp's id of a language code ("en", "de"), or none.
std::optional<int> language_id(const std::string& code);

// One transcription's decoding state.
class Decoding {
 public:
  static Result<Decoding> create(const std::shared_ptr<Model>& model);
  Decoding(Decoding&&) noexcept;
  ~Decoding();

  // The mel spectrogram of `samples` (16 kHz mono), then one probability per language, detected from the start.
  Result<std::vector<float>> language_probabilities(std::span<const float> samples, int threads);
  // Full transcription of `samples` (16 kHz mono); `language` is a code or "auto".
  Result<void> transcribe(std::span<const float> samples, const std::string& language, int threads);
  int segment_count() const;
  Result<std::string> segment_text(int index) const;

 private:
  Decoding(std::shared_ptr<Model> model, whisper_state* state) : model_(std::move(model)), state_(state) {}
  std::shared_ptr<Model> model_;
  whisper_state* state_;
};

}  // namespace whisper_engine
