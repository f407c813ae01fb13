// A speech model small enough to make in a test: a whisper.cpp model file in the ggml format with the real
// file layout (header, mel filters, vocabulary, every encoder and decoder tensor) but small dimensions and
// random weights, so that whisper.cpp loads it, detects a language and transcribes with it in milliseconds.
//
// Its decoder is steered so that a transcription has a known outcome whatever the audio: the positional
// embeddings of the positions after the prompt (start, language, task, no-timestamps) point at the embeddings
// of the chosen words and then end-of-text, so greedy decoding writes " hello world" (by default) and stops.
// Header-only, so that the benchmarks (which are built without the test support library) use it too.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testkit {

struct TinyWhisperModel {
  std::int32_t n_vocab = 51865;  // the multilingual vocabulary size, so that language detection runs
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_state = 64;
  std::int32_t n_head = 2;
  std::int32_t n_audio_layer = 2;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_layer = 2;
  std::int32_t n_mels = 80;
  std::uint64_t seed = 20240611;
  // The tokens the decoder is steered to write, in order, before end-of-text (at most 8).
  std::vector<std::string> words = {" hello", " world"};
  // false: every weight a 32-bit float, which whisper.cpp's CPU convolution cannot take.
  bool half_weights = true;
};

// The text the default model writes for any audio.
inline constexpr const char* kTinyModelText = "hello world";

namespace tiny_model_detail {

// IEEE half precision of a float of normal size (the weights here), rounded to nearest.
inline std::uint16_t to_half(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xff) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7fffffu;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);  // too small: zero
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  std::uint32_t half = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  if (mantissa & 0x1000u) ++half;  // round; a carry into the exponent is still the right value
  return static_cast<std::uint16_t>(half);
}

class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  void i32(std::int32_t value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
  void u32(std::uint32_t value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
  void bytes(const std::string& text) { out_.write(text.data(), static_cast<std::streamsize>(text.size())); }
  void floats(const std::vector<float>& values) {
    out_.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  }
  // One tensor record: dimensions (fastest first), name, then the data as 32-bit floats, or as 16-bit floats
  // for the weight matrices and convolution kernels (whisper.cpp's "f16" model type).
  void tensor(const std::string& name, const std::vector<std::int32_t>& ne, const std::vector<float>& data,
              bool half = false) {
    half = half && half_weights;
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? 1 : 0);  // GGML_TYPE_F16 or GGML_TYPE_F32
    for (std::int32_t n : ne) i32(n);
    bytes(name);
    if (!half) {
      floats(data);
      return;
    }
    std::vector<std::uint16_t> halves(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) halves[i] = to_half(data[i]);
    out_.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
  }
  bool ok() const { return static_cast<bool>(out_); }
  bool half_weights = true;

 private:
  std::ofstream out_;
};

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed ? seed : 1) {}
  // Uniform in [-scale, scale).
  float uniform(float scale) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return scale * (static_cast<float>(state_ >> 40) / static_cast<float>(1ull << 23) - 1.0f);
  }
  std::vector<float> fill(std::size_t n, float scale) {
    std::vector<float> out(n);
    for (float& v : out) v = uniform(scale);
    return out;
  }

 private:
  std::uint64_t state_;
};

inline std::size_t product(const std::vector<std::int32_t>& ne) {
  std::size_t n = 1;
  for (std::int32_t d : ne) n *= static_cast<std::size_t>(d);
  return n;
}

}  // namespace tiny_model_detail

// Writes the model to `path`; false when the file cannot be written.
inline bool write_tiny_whisper_model(const std::filesystem::path& path, const TinyWhisperModel& m = {}) {
  using tiny_model_detail::product;
  tiny_model_detail::Writer w(path);
  w.half_weights = m.half_weights;
  tiny_model_detail::Random rnd(m.seed);
  constexpr float kWeight = 0.02f;

  w.u32(0x67676d6c);  // "ggml"
  for (std::int32_t v : {m.n_vocab, m.n_audio_ctx, m.n_state, m.n_head, m.n_audio_layer, m.n_text_ctx, m.n_state,
                         m.n_head, m.n_text_layer, m.n_mels, std::int32_t{1} /* "f16" weights */}) {
    w.i32(v);
  }

  // Mel filter bank: 201 frequency bins of a 400-point FFT per mel band.
  constexpr std::int32_t kFftBins = 201;
  w.i32(m.n_mels);
  w.i32(kFftBins);
  std::vector<float> filters(static_cast<std::size_t>(m.n_mels) * kFftBins);
  for (float& f : filters) f = 0.01f + rnd.uniform(0.01f);
  w.floats(filters);

  // Vocabulary: the first tokens by name; whisper.cpp names the rest itself. Its decoder needs the blank token.
  // The steered words are tokens 100, 101, ...
  constexpr std::int32_t kFirstWord = 100, kBlank = 220, kNamedTokens = 1000;
  const auto n_words = static_cast<std::int32_t>(std::min<std::size_t>(m.words.size(), 8));
  w.i32(kNamedTokens);
  for (std::int32_t i = 0; i < kNamedTokens; ++i) {
    std::string word = " t" + std::to_string(i);
    if (i >= kFirstWord && i < kFirstWord + n_words) word = m.words[static_cast<std::size_t>(i - kFirstWord)];
    if (i == kBlank) word = " ";
    w.u32(static_cast<std::uint32_t>(word.size()));
    w.bytes(word);
  }

  const std::int32_t d = m.n_state;
  auto ones = [&](std::int32_t n) { return std::vector<float>(static_cast<std::size_t>(n), 1.0f); };
  auto zeros = [&](std::int32_t n) { return std::vector<float>(static_cast<std::size_t>(n), 0.0f); };
  auto random = [&](const std::vector<std::int32_t>& ne) { return rnd.fill(product(ne), kWeight); };
  auto matrix = [&](const std::string& name, const std::vector<std::int32_t>& ne) { w.tensor(name, ne, random(ne), true); };
  auto block = [&](const std::string& prefix, bool cross) {
    const std::string attn = prefix + (cross ? "cross_attn" : "attn");
    w.tensor(attn + "_ln.weight", {d}, ones(d));
    w.tensor(attn + "_ln.bias", {d}, zeros(d));
    matrix(attn + ".query.weight", {d, d});
    w.tensor(attn + ".query.bias", {d}, zeros(d));
    matrix(attn + ".key.weight", {d, d});
    matrix(attn + ".value.weight", {d, d});
    w.tensor(attn + ".value.bias", {d}, zeros(d));
    matrix(attn + ".out.weight", {d, d});
    w.tensor(attn + ".out.bias", {d}, zeros(d));
  };
  auto mlp = [&](const std::string& prefix) {
    w.tensor(prefix + "mlp_ln.weight", {d}, ones(d));
    w.tensor(prefix + "mlp_ln.bias", {d}, zeros(d));
    matrix(prefix + "mlp.0.weight", {d, 4 * d});
    w.tensor(prefix + "mlp.0.bias", {4 * d}, zeros(4 * d));
    matrix(prefix + "mlp.2.weight", {4 * d, d});
    w.tensor(prefix + "mlp.2.bias", {d}, zeros(d));
  };

  // Encoder.
  w.tensor("encoder.positional_embedding", {d, m.n_audio_ctx}, random({d, m.n_audio_ctx}));
  matrix("encoder.conv1.weight", {3, m.n_mels, d});
  w.tensor("encoder.conv1.bias", {1, d}, zeros(d));
  matrix("encoder.conv2.weight", {3, d, d});
  w.tensor("encoder.conv2.bias", {1, d}, zeros(d));
  w.tensor("encoder.ln_post.weight", {d}, ones(d));
  w.tensor("encoder.ln_post.bias", {d}, zeros(d));
  for (std::int32_t i = 0; i < m.n_audio_layer; ++i) {
    const std::string prefix = "encoder.blocks." + std::to_string(i) + ".";
    mlp(prefix);
    block(prefix, false);
  }

  // Decoder, steered: position p (3, 4, 5) carries a large copy of a direction u_p whose token embedding is a
  // smaller copy of the same direction, so the logits at p favour that token by a wide margin.
  std::vector<float> token_embedding = random({d, m.n_vocab});
  std::vector<float> positional = random({d, m.n_text_ctx});
  {
    // A multilingual vocabulary puts end-of-text at 50257.
    std::vector<std::int32_t> targets;
    for (std::int32_t k = 0; k < n_words; ++k) targets.push_back(kFirstWord + k);
    targets.push_back(50257);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      std::vector<float> u = rnd.fill(static_cast<std::size_t>(d), 1.0f);
      double mean = 0, norm = 0;
      for (float v : u) mean += v;
      mean /= d;
      for (float& v : u) v -= static_cast<float>(mean);
      for (float v : u) norm += static_cast<double>(v) * v;
      for (float& v : u) v /= static_cast<float>(std::sqrt(norm));
      const auto position = static_cast<std::int32_t>(3 + k);
      for (std::int32_t j = 0; j < d; ++j) {
        token_embedding[static_cast<std::size_t>(targets[k]) * d + j] = 2.5f * u[j];
        positional[static_cast<std::size_t>(position) * d + j] = 50.0f * u[j];
      }
    }
  }
  w.tensor("decoder.positional_embedding", {d, m.n_text_ctx}, positional);
  w.tensor("decoder.token_embedding.weight", {d, m.n_vocab}, token_embedding, true);
  w.tensor("decoder.ln.weight", {d}, ones(d));
  w.tensor("decoder.ln.bias", {d}, zeros(d));
  for (std::int32_t i = 0; i < m.n_text_layer; ++i) {
    const std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
    mlp(prefix);
    block(prefix, false);
    block(prefix, true);
  }
  return w.ok();
}

}  // namespace testkit
