/*
 * Runs whisper.cpp on the CPU behind types that own its objects and return its failures as text.
 * load checks a file's structure before whisper.cpp sees it and wraps the context in a shared
 * Model; a Decoding adds a working state and keeps that Model alive. Segments live in the state,
 * so they are read after transcribe. whisper.cpp explains errors only in its log, so a call that
 * wants the explanation runs begin_call first and error_text afterwards, on the same thread.
 */
#include "dictation/whisper_engine.h"

#include <whisper.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace whisper_engine {

namespace {

// whisper.cpp reports through its log; keep the first error line of the current call on this thread and drop
// the rest (its progress chatter would flood standard error).
thread_local std::string first_error;

// Error lines after the first are ignored until begin_call clears the text. A line "init: no
// memory\n" is kept as "no memory": the line end goes, and so does the part up to the first ": ".
void on_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || !first_error.empty() || text == nullptr) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (const auto colon = line.find(": "); colon != std::string_view::npos) line.remove_prefix(colon + 2);
  first_error = line;
}

void install_log() {
  static std::once_flag once;
  // The log callback is global to the process, so it is set once; the text it fills is per thread,
  // so calls on different threads do not mix their errors.
  std::call_once(once, [] { whisper_log_set(on_log, nullptr); });
}

// Starts collecting the error text of one call.
void begin_call() {
  install_log();
  first_error.clear();
}

// The collected error text, or `fallback` when whisper.cpp logged none.
std::string error_text(std::string fallback) { return first_error.empty() ? std::move(fallback) : first_error; }

// Reads the file's structure without trusting it: every count is checked against what is left of the file.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (ec) size_ = 0;
  }
  bool opened() const { return static_cast<bool>(in_); }
  // Cannot wrap below zero: position_ advances only after read or skip has compared the step with
  // this value.
  std::uint64_t left() const { return size_ - position_; }
  bool read(void* out, std::uint64_t n) {
    if (n > left()) return false;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    position_ += n;
    return static_cast<bool>(in_);
  }
  template <class T>
  bool value(T& out) {
    return read(&out, sizeof out);
  }
  bool skip(std::uint64_t n) {
    // Needed because seeking beyond the end of a file does not fail by itself.
    if (n > left()) return false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    position_ += n;
    return static_cast<bool>(in_);
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace

Model::~Model() { whisper_free(context_); }

// Walks the file in its stored order: magic, header, filter values, words, tensors. Bulk data is
// skipped rather than loaded, so the check needs little memory even for a large model.
Result<void> check_model_file(const std::filesystem::path& path) {
  Reader in(path);
  if (!in.opened()) return fail("cannot open the model file");
  const auto truncated = fail("the model file is truncated");
  std::uint32_t magic = 0;
  if (!in.value(magic)) return truncated;
  if (magic != 0x67676d6c) return fail("not a whisper model file (bad magic)");

  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
  // n_text_layer, n_mels, ftype
  std::int32_t h[11];
  if (!in.read(h, sizeof h)) return truncated;
  // The order matters: each head count is known to be above zero before it divides a width. A
  // width of 512 passes with 8 heads but not with 6, which leave a remainder.
  const bool sizes_plausible = h[0] > 0 && h[0] <= (1 << 20) && h[1] > 0 && h[1] <= (1 << 16) && h[2] > 0 &&
                               h[2] <= (1 << 14) && h[3] > 0 && h[4] > 0 && h[4] <= 256 && h[5] > 0 &&
                               h[5] <= (1 << 16) && h[6] == h[2] && h[7] > 0 && h[8] > 0 && h[8] <= 256 && h[9] > 0 &&
                               h[9] <= 1024 && h[2] % h[3] == 0 && h[6] % h[7] == 0 && h[10] >= 0;
  if (!sizes_plausible) return fail("the model file's header is invalid");

  std::int32_t n_mel = 0, n_fft = 0;
  if (!in.value(n_mel) || !in.value(n_fft)) return truncated;
  if (n_mel < 0 || n_fft < 0) return fail("the model file's header is invalid");
  // Widened to 64 bits before multiplying: even two counts of 2^31 - 1 times 4 bytes stay below
  // 2^64. For 80 by 201 values the step is 64320 bytes.
  if (!in.skip(std::uint64_t{4} * static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft))) {
    return truncated;
  }

  std::int32_t n_words = 0;
  if (!in.value(n_words)) return truncated;
  if (n_words < 0) return fail("the model file's header is invalid");
  // A false word count cannot loop past the file: each word needs at least its 4 length bytes, so
  // the data runs out first.
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::uint32_t length = 0;
    if (!in.value(length) || !in.skip(length)) return truncated;
  }

  // Tensor records: dimensions, name length, type, the dimensions' sizes, the name, the data.
  int tensors = 0;
  while (in.left() > 0) {
    std::int32_t n_dims = 0, name_length = 0, type = 0;
    if (!in.value(n_dims) || !in.value(name_length) || !in.value(type)) return truncated;
    // The type's range is tested before ggml is asked about it, as those functions look it up in a
    // table; a block size of 0 would be a division by zero below.
    if (n_dims < 1 || n_dims > 4 || name_length < 1 || name_length > 1024 || type < 0 || type >= GGML_TYPE_COUNT ||
        ggml_blck_size(static_cast<ggml_type>(type)) <= 0 || ggml_type_size(static_cast<ggml_type>(type)) == 0) {
      return fail("the model file holds an invalid tensor record");
    }
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t n = 0;
      if (!in.value(n)) return truncated;
      if (n <= 0 || n > (1 << 24)) return fail("the model file holds an invalid tensor record");
      elements *= static_cast<std::uint64_t>(n);
      // Tested after each factor, so the product cannot overflow: at most 2^34 times 2^24 is 2^58.
      if (elements > (std::uint64_t{1} << 34)) return fail("the model file holds an invalid tensor record");
    }
    const auto block = static_cast<std::uint64_t>(ggml_blck_size(static_cast<ggml_type>(type)));
    // Quantised types pack a block of elements into a fixed number of bytes. With 32 elements in
    // 18 bytes, 6400 elements are 200 blocks and 3600 bytes; 16-bit floats have blocks of 1
    // element and 2 bytes.
    const std::uint64_t bytes = elements / block * ggml_type_size(static_cast<ggml_type>(type));
    std::string name(static_cast<std::size_t>(name_length), '\0');
    if (!in.read(name.data(), name.size())) return truncated;
    // whisper.cpp's CPU convolution takes 16-bit kernels only, and stops the program on any other.
    if (name.starts_with("encoder.conv") && name.ends_with(".weight") && type != GGML_TYPE_F16) {
      return fail("the model file's convolution weights are not 16-bit floats");
    }
    if (!in.skip(bytes)) return truncated;
    ++tensors;
  }
  if (tensors == 0) return truncated;
  return {};
}

Result<std::shared_ptr<Model>> load(const std::filesystem::path& path) {
  if (auto checked = check_model_file(path); !checked) return fail(checked.error());
  begin_call();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  // Loaded without a state, because each Decoding makes its own; one Model can so serve several
  // dictations.
  whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (context == nullptr) return fail(error_text("failed to load the model"));
  return std::make_shared<Model>(context);
}

std::optional<int> language_id(const std::string& code) {
  const int id = whisper_lang_id(code.c_str());
  if (id < 0) return std::nullopt;
  return id;
}

Result<Decoding> Decoding::create(const std::shared_ptr<Model>& model) {
  begin_call();
  whisper_state* state = whisper_init_state(model->get());
  if (state == nullptr) return fail(error_text("failed to create the decoding state"));
  return Decoding(model, state);
}

Decoding::Decoding(Decoding&& other) noexcept : model_(std::move(other.model_)), state_(other.state_) {
  // Without this, both destructors would free the same state.
  other.state_ = nullptr;
}

Decoding::~Decoding() {
  // This body runs before the members are destroyed, so the state is freed while model_ still
  // holds its context.
  if (state_ != nullptr) whisper_free_state(state_);
}

Result<std::vector<float>> Decoding::language_probabilities(std::span<const float> samples, int threads) {
  begin_call();
  if (int rc = whisper_pcm_to_mel_with_state(model_->get(), state_, samples.data(), static_cast<int>(samples.size()),
                                             threads);
      rc != 0) {
    return fail(error_text(fmt::format("failed to compute the mel spectrogram (code {})", rc)));
  }
  // Ids start at 0, so the highest id plus one is the size. The detection below reads the mel data
  // that the step above left in state_, and returns a language id of 0 or more on success.
  std::vector<float> probabilities(static_cast<std::size_t>(whisper_lang_max_id() + 1), 0.0f);
  if (int rc = whisper_lang_auto_detect_with_state(model_->get(), state_, 0, threads, probabilities.data()); rc < 0) {
    return fail(error_text(fmt::format("failed to detect the language (code {})", rc)));
  }
  return probabilities;
}

Result<void> Decoding::transcribe(std::span<const float> samples, const std::string& language, int threads) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = threads;
  params.translate = false;
  params.no_context = true;
  params.no_timestamps = true;
  params.single_segment = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // Borrowed, not copied: `language` has to outlive the whisper.cpp call below. "auto" makes
  // whisper.cpp detect the language itself.
  params.language = language.c_str();
  begin_call();
  if (int rc = whisper_full_with_state(model_->get(), state_, params, samples.data(), static_cast<int>(samples.size()));
      rc != 0) {
    return fail(error_text(fmt::format("whisper.cpp failed with code {}", rc)));
  }
  return {};
}

int Decoding::segment_count() const { return whisper_full_n_segments_from_state(state_); }

Result<std::string> Decoding::segment_text(int index) const {
  const char* text = whisper_full_get_segment_text_from_state(state_, index);
  if (text == nullptr) return fail(fmt::format("segment {} has no text", index));
  // Copied, because the text belongs to the state and is freed with it.
  return std::string(text);
}

}  // namespace whisper_engine
