/*
 * Writes a minimal whisper model in the ggml format for tests: a header of hyperparameters, the
 * mel filters, a vocabulary, and then each tensor filled with seeded random values. ModelWriter
 * owns the output stream and the random engine. MakeTinyWhisper drives it in a fixed order, and
 * errors from any write show up only at the final stream check.
 */
#include "tests/models/tiny_whisper.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"

namespace velkara::testing {
namespace {

constexpr std::int32_t kMagic = 0x67676d6c;  // "ggml"
constexpr int kAudioContext = 1500;
constexpr int kState = 64;
constexpr int kHeads = 2;
constexpr int kLayers = 1;
constexpr int kMels = 80;
constexpr int kFftBins = 201;

class ModelWriter {
 public:
  // Opening with trunc replaces any earlier file. The seeded engine makes the values reproducible,
  // so the same seed and options give the same file with a given standard library.
  ModelWriter(const std::string& path, unsigned seed)
      : out_(path, std::ios::binary | std::ios::trunc), random_(seed) {}

  bool ok() const { return static_cast<bool>(out_); }

  void Int(std::int32_t value) { Bytes(&value, sizeof(value)); }

  void Bytes(const void* data, std::size_t size) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  // A tensor of small normal random values, half precision for the matrices whisper.cpp expects so.
  void Tensor(const std::string& name, const std::vector<std::int32_t>& dims, bool half) {
    // Each tensor record is its dimension count, name length and type flag (1 for half), then the
    // dimensions, the name and the values. For example, {3, kMels, kState} holds 3*80*64 = 15360
    // values, which is 30720 bytes in half precision.
    Int(static_cast<std::int32_t>(dims.size()));
    Int(static_cast<std::int32_t>(name.size()));
    Int(half ? 1 : 0);
    std::size_t count = 1;
    for (std::int32_t dim : dims) {
      Int(dim);
      count *= static_cast<std::size_t>(dim);
    }
    Bytes(name.data(), name.size());
    std::normal_distribution<float> normal(0.0f, 0.02f);
    if (half) {
      std::vector<ggml_fp16_t> values(count);
      for (ggml_fp16_t& value : values) value = ggml_fp32_to_fp16(normal(random_));
      Bytes(values.data(), values.size() * sizeof(ggml_fp16_t));
    } else {
      std::vector<float> values(count);
      for (float& value : values) value = normal(random_);
      Bytes(values.data(), values.size() * sizeof(float));
    }
  }

  // One transformer block; decoder blocks also attend to the audio.
  void Block(const std::string& prefix, bool cross_attention) {
    Tensor(prefix + "mlp_ln.weight", {kState}, false);
    Tensor(prefix + "mlp_ln.bias", {kState}, false);
    Tensor(prefix + "mlp.0.weight", {kState, 4 * kState}, true);
    Tensor(prefix + "mlp.0.bias", {4 * kState}, false);
    Tensor(prefix + "mlp.2.weight", {4 * kState, kState}, true);
    Tensor(prefix + "mlp.2.bias", {kState}, false);
    // Decoder blocks repeat the nine attention tensors under a cross_attn prefix, so a decoder
    // block writes 6 + 2*9 = 24 tensors and an encoder block writes 15.
    std::vector<std::string> attentions = {"attn"};
    if (cross_attention) attentions.push_back("cross_attn");
    for (const std::string& attention : attentions) {
      const std::string name = prefix + attention;
      Tensor(name + "_ln.weight", {kState}, false);
      Tensor(name + "_ln.bias", {kState}, false);
      Tensor(name + ".query.weight", {kState, kState}, true);
      Tensor(name + ".query.bias", {kState}, false);
      Tensor(name + ".key.weight", {kState, kState}, true);
      Tensor(name + ".value.weight", {kState, kState}, true);
      Tensor(name + ".value.bias", {kState}, false);
      Tensor(name + ".out.weight", {kState, kState}, true);
      Tensor(name + ".out.bias", {kState}, false);
    }
  }

 private:
  std::ofstream out_;
  std::mt19937 random_;
};

}  // namespace

absl::Status MakeTinyWhisper(const std::string& path, const TinyWhisperOptions& options) {
  // This check runs before the writer opens, and so truncates, the file, which leaves an existing
  // file untouched on this error.
  if (options.text_context < 8) {
    return absl::InvalidArgumentError("The text context must hold at least 8 tokens.");
  }
  const int vocabulary = options.multilingual ? 51865 : 51864;
  // Ordinary text tokens come before end-of-transcript, whose id shifts by one in multilingual
  // models; whisper.cpp names the special tokens after them itself.
  const int text_tokens = options.multilingual ? 50257 : 50256;

  ModelWriter writer(path, options.seed);
  writer.Int(kMagic);
  // State, heads and layers appear twice: once after the audio context and once after the text
  // context.
  for (int value : {vocabulary, kAudioContext, kState, kHeads, kLayers, options.text_context,
                    kState, kHeads, kLayers, kMels, /*ftype f16=*/1}) {
    writer.Int(value);
  }
  // Mel filters: each band takes one frequency bin.
  writer.Int(kMels);
  writer.Int(kFftBins);
  std::vector<float> filters(kMels * kFftBins, 0.0f);
  // Mel m sets bin 2m, so mel 0 takes bin 0 and mel 79 takes bin 158; the modulo never wraps at
  // these sizes.
  for (int mel = 0; mel < kMels; ++mel) filters[mel * kFftBins + (mel * 2) % kFftBins] = 1.0f;
  writer.Bytes(filters.data(), filters.size() * sizeof(float));
  // Printable ASCII first (id 0 is " ", which whisper.cpp requires), then made-up words.
  writer.Int(text_tokens);
  for (int id = 0; id < text_tokens; ++id) {
    // Id 0 is character 32 (" ") and id 94 is "~"; from id 95 on, each word is " w" plus its id,
    // for example " w95".
    const std::string word =
        id < 95 ? std::string(1, static_cast<char>(32 + id)) : " w" + std::to_string(id);
    writer.Int(static_cast<std::int32_t>(word.size()));
    writer.Bytes(word.data(), word.size());
  }
  writer.Tensor("encoder.positional_embedding", {kState, kAudioContext}, false);
  writer.Tensor("encoder.conv1.weight", {3, kMels, kState}, true);
  writer.Tensor("encoder.conv1.bias", {1, kState}, false);
  writer.Tensor("encoder.conv2.weight", {3, kState, kState}, true);
  writer.Tensor("encoder.conv2.bias", {1, kState}, false);
  writer.Tensor("encoder.ln_post.weight", {kState}, false);
  writer.Tensor("encoder.ln_post.bias", {kState}, false);
  writer.Tensor("decoder.positional_embedding", {kState, options.text_context}, false);
  writer.Tensor("decoder.token_embedding.weight", {kState, vocabulary}, true);
  writer.Tensor("decoder.ln.weight", {kState}, false);
  writer.Tensor("decoder.ln.bias", {kState}, false);
  writer.Block("encoder.blocks.0.", /*cross_attention=*/false);
  writer.Block("decoder.blocks.0.", /*cross_attention=*/true);
  // A failed open or any failed write leaves the stream failed, and later writes then do nothing,
  // so this one check catches them all.
  if (!writer.ok()) return absl::InternalError("Failed to write the tiny whisper model to " + path);
  return absl::OkStatus();
}

}  // namespace velkara::testing
