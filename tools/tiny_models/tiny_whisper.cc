#include "tools/tiny_models/tiny_whisper.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <utility>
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
  ModelWriter(const std::string& path, unsigned seed)
      : out_(path, std::ios::binary | std::ios::trunc), random_(seed) {}

  bool ok() const { return static_cast<bool>(out_); }

  void Int(std::int32_t value) { Bytes(&value, sizeof(value)); }

  void Bytes(const void* data, std::size_t size) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  // A tensor of small normal random values, half precision for the matrices whisper.cpp expects so.
  void Tensor(const std::string& name, const std::vector<std::int32_t>& dims, bool half) {
    std::size_t count = 1;
    for (std::int32_t dim : dims) count *= static_cast<std::size_t>(dim);
    Tensor(name, dims, half, Random(count));
  }

  // A tensor with the given values, innermost dimension first.
  void Tensor(const std::string& name, const std::vector<std::int32_t>& dims, bool half,
              const std::vector<float>& values) {
    Int(static_cast<std::int32_t>(dims.size()));
    Int(static_cast<std::int32_t>(name.size()));
    Int(half ? 1 : 0);
    for (std::int32_t dim : dims) Int(dim);
    Bytes(name.data(), name.size());
    if (half) {
      std::vector<ggml_fp16_t> halves(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) halves[i] = ggml_fp32_to_fp16(values[i]);
      Bytes(halves.data(), halves.size() * sizeof(ggml_fp16_t));
    } else {
      Bytes(values.data(), values.size() * sizeof(float));
    }
  }

  // One transformer block; decoder blocks also attend to the audio. With `mlp` given (the two
  // weight matrices) the attention outputs are zero, so that the block adds only the MLP's output.
  void Block(const std::string& prefix, bool cross_attention,
             const std::vector<std::vector<float>>* mlp = nullptr) {
    const std::vector<float> ones(kState, 1.0f);
    const std::vector<float> zeros(4 * kState, 0.0f);
    const std::vector<float> zero_matrix(kState * kState, 0.0f);
    if (mlp == nullptr) {
      Tensor(prefix + "mlp_ln.weight", {kState}, false);
      Tensor(prefix + "mlp_ln.bias", {kState}, false);
      Tensor(prefix + "mlp.0.weight", {kState, 4 * kState}, true);
      Tensor(prefix + "mlp.0.bias", {4 * kState}, false);
      Tensor(prefix + "mlp.2.weight", {4 * kState, kState}, true);
      Tensor(prefix + "mlp.2.bias", {kState}, false);
    } else {
      Tensor(prefix + "mlp_ln.weight", {kState}, false, ones);
      Tensor(prefix + "mlp_ln.bias", {kState}, false, std::vector<float>(kState, 0.0f));
      Tensor(prefix + "mlp.0.weight", {kState, 4 * kState}, true, (*mlp)[0]);
      Tensor(prefix + "mlp.0.bias", {4 * kState}, false, zeros);
      Tensor(prefix + "mlp.2.weight", {4 * kState, kState}, true, (*mlp)[1]);
      Tensor(prefix + "mlp.2.bias", {kState}, false, std::vector<float>(kState, 0.0f));
    }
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
      if (mlp == nullptr) {
        Tensor(name + ".out.weight", {kState, kState}, true);
        Tensor(name + ".out.bias", {kState}, false);
      } else {
        Tensor(name + ".out.weight", {kState, kState}, true, zero_matrix);
        Tensor(name + ".out.bias", {kState}, false, std::vector<float>(kState, 0.0f));
      }
    }
  }

  std::vector<float> Random(std::size_t count) {
    std::normal_distribution<float> normal(0.0f, 0.02f);
    std::vector<float> values(count);
    for (float& value : values) value = normal(random_);
    return values;
  }

 private:
  std::ofstream out_;
  std::mt19937 random_;
};

// The decoder of a model that transcribes every window as the same tokens. The embedding of each
// transcript token is a scaled unit vector: token k of the transcript points along dimension k,
// end-of-transcript along the last dimension, and the tokens a prompt can end with along dimension
// 0. Attention adds nothing, and the MLP turns direction k into direction k + 1 (the last
// transcript token into end-of-transcript); the output projection, tied to the embedding, then
// scores the next token of the chain far above every random one.
struct TranscribingDecoder {
  std::vector<float> token_embedding;
  std::vector<std::vector<float>> mlp;
};

TranscribingDecoder MakeTranscribingDecoder(std::vector<float> token_embedding, int tokens,
                                            const std::vector<int>& prompt_ends, int eot) {
  constexpr float kScale = 4.0f;
  // Layer norm of a one-hot vector: sqrt(63) at the hot dimension, GELU keeps it.
  const float peak = std::sqrt(static_cast<float>(kState - 1));
  auto embed = [&](int token, int dimension) {
    for (int i = 0; i < kState; ++i) token_embedding[token * kState + i] = 0.0f;
    token_embedding[token * kState + dimension] = kScale;
  };
  for (int token : prompt_ends) embed(token, 0);
  for (int k = 1; k <= tokens; ++k) embed(kTinyTranscriptFirstToken + k - 1, k);
  embed(eot, kState - 1);

  std::vector<float> up(4 * kState * kState, 0.0f);  // [hidden][input]
  for (int i = 0; i < kState; ++i) up[i * kState + i] = 1.0f;
  std::vector<float> down(kState * 4 * kState, 0.0f);  // [output][hidden]
  for (int k = 0; k <= tokens; ++k) {
    const int next = k < tokens ? k + 1 : kState - 1;
    down[next * 4 * kState + k] += kScale / peak;
    down[k * 4 * kState + k] -= kScale / peak;
  }
  return {std::move(token_embedding), {std::move(up), std::move(down)}};
}

}  // namespace

absl::Status MakeTinyWhisper(const std::string& path, const TinyWhisperOptions& options) {
  if (options.text_context < 8) {
    return absl::InvalidArgumentError("The text context must hold at least 8 tokens.");
  }
  if (options.transcript_tokens < 0 || options.transcript_tokens > kMaxTinyTranscriptTokens) {
    return absl::InvalidArgumentError("The transcript must have 0 to 62 tokens.");
  }
  const int vocabulary = options.multilingual ? 51865 : 51864;
  // Ordinary text tokens come before end-of-transcript, whose id shifts by one in multilingual
  // models; whisper.cpp names the special tokens after them itself.
  const int text_tokens = options.multilingual ? 50257 : 50256;

  ModelWriter writer(path, options.seed);
  writer.Int(kMagic);
  for (int value : {vocabulary, kAudioContext, kState, kHeads, kLayers, options.text_context,
                    kState, kHeads, kLayers, kMels, /*ftype f16=*/1}) {
    writer.Int(value);
  }
  // Mel filters: each band takes one frequency bin.
  writer.Int(kMels);
  writer.Int(kFftBins);
  std::vector<float> filters(kMels * kFftBins, 0.0f);
  for (int mel = 0; mel < kMels; ++mel) filters[mel * kFftBins + (mel * 2) % kFftBins] = 1.0f;
  writer.Bytes(filters.data(), filters.size() * sizeof(float));
  // Printable ASCII first (id 0 is " ", which whisper.cpp requires), then made-up words.
  writer.Int(text_tokens);
  for (int id = 0; id < text_tokens; ++id) {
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
  if (options.transcript_tokens == 0) {
    writer.Tensor("decoder.positional_embedding", {kState, options.text_context}, false);
    writer.Tensor("decoder.token_embedding.weight", {kState, vocabulary}, true);
    writer.Tensor("decoder.ln.weight", {kState}, false);
    writer.Tensor("decoder.ln.bias", {kState}, false);
    writer.Block("encoder.blocks.0.", /*cross_attention=*/false);
    writer.Block("decoder.blocks.0.", /*cross_attention=*/true);
  } else {
    // Special token ids as whisper.cpp assigns them: start-of-transcript right after
    // end-of-transcript; the task and no-timestamps tokens after the languages.
    const int eot = text_tokens;
    const int shift = options.multilingual ? 1 : 0;
    const int transcribe = 50358 + shift;
    const int no_timestamps = 50362 + shift;
    const TranscribingDecoder decoder = MakeTranscribingDecoder(
        writer.Random(static_cast<std::size_t>(kState) * vocabulary), options.transcript_tokens,
        {eot + 1, transcribe, no_timestamps}, eot);
    writer.Tensor("decoder.positional_embedding", {kState, options.text_context}, false,
                  std::vector<float>(kState * options.text_context, 0.0f));
    writer.Tensor("decoder.token_embedding.weight", {kState, vocabulary}, true,
                  decoder.token_embedding);
    writer.Tensor("decoder.ln.weight", {kState}, false, std::vector<float>(kState, 1.0f));
    writer.Tensor("decoder.ln.bias", {kState}, false, std::vector<float>(kState, 0.0f));
    writer.Block("encoder.blocks.0.", /*cross_attention=*/false);
    writer.Block("decoder.blocks.0.", /*cross_attention=*/true, &decoder.mlp);
  }
  if (!writer.ok()) return absl::InternalError("Failed to write the tiny whisper model to " + path);
  return absl::OkStatus();
}

}  // namespace velkara::testing
